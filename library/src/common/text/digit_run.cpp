/*
 * Reads a run of digits to its end even after the value has grown too large, so the caller can
 * skip the whole run.
 */
#include "common/text/digit_run.h"

namespace velora {
namespace text {

DigitRun scan_digit_run(const std::string &s, size_t pos, int64_t max) {
    DigitRun r;
    r.end = pos;
    bool over = false;
    int64_t v = 0;
    while (r.end < s.size() && s[r.end] >= '0' && s[r.end] <= '9') {
        const int64_t d = s[r.end] - '0';
        // Dividing the limit avoids overflowing v * 10. With max 255 and v 25, digit 5 passes (25
        // > 25 is false) and digit 6 does not (25 > 24).
        if (!over && v > (max - d) / 10) over = true;
        if (!over) v = v * 10 + d;
        ++r.end;
    }
    r.fits = r.end > pos && !over;
    r.value = r.fits ? v : 0;
    return r;
}

} // namespace text
} // namespace velora
