// Conversions between the helper's strings and the library's C strings and numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "helper/bindings/error.h"

namespace velora::types {

// A library string, leniently: NULL gives "", invalid UTF-8 is replaced by U+FFFD.
std::string from_c(const char *s);

// Strings going to the library must not hold a NUL byte: the interior-NUL error at the first one.
Status check_c_string(std::string_view s);

// Sample and element counts must fit the library's int32 lengths.
Status check_length(size_t count);

// A timestamp kind as read from the library: 0 to 4, anything else read as 0.
int32_t timestamp_kind(int32_t raw);

} // namespace velora::types
