// Conversions between helper values and library values.
#include "helper/bindings/convert.h"

#include <cstring>

#include "helper/text.h"

namespace velora::types {

std::string from_c(const char *s) { return vorn::text::lossy_utf8(s); }

Status check_c_string(std::string_view s) {
    // A C string would end silently at this byte. "ab\0c" is refused with position 2.
    const size_t pos = s.find('\0');
    if (pos != std::string_view::npos) return error::interior_nul(pos);
    return std::nullopt;
}

Status check_length(size_t count) {
    // 2147483647 passes and 2147483648 is refused, which keeps later casts to int32_t lossless.
    if (count > static_cast<size_t>(INT32_MAX)) return error::invalid_length(count);
    return std::nullopt;
}

int32_t timestamp_kind(int32_t raw) { return raw >= 0 && raw <= 4 ? raw : 0; }

} // namespace velora::types
