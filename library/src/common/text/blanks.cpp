/*
 * Cleans up blanks at the ends and inside of strings, returning new strings.
 */
#include "common/text/blanks.h"

namespace velora {
namespace text {

std::string trim_blanks(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a]))
        ++a;
    // Stopping at a leaves an all-blank string with a == b, hence an empty result.
    while (b > a && is_blank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

std::string collapse_space_runs(const std::string &s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Dropping a space while out is empty removes the leading run: "  a  b " becomes "a b "
        // here and loses its last space below.
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out.push_back(c);
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

} // namespace text
} // namespace velora
