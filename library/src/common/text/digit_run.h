// Decimal digit runs inside model output (time tags, speaker numbers): one checked scanner, so that a
// run too long for its value is read as text instead of overflowing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velora {
namespace text {

struct DigitRun {
    size_t end = 0;    // position after the last digit (the start when there is none)
    int64_t value = 0; // the run's value when it fits
    bool fits = false; // at least one digit and a value of at most `max`
};

// The run of ASCII digits of `s` starting at `pos`.
DigitRun scan_digit_run(const std::string &s, size_t pos, int64_t max = INT64_MAX);

} // namespace text
} // namespace velora
