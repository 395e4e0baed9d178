// Version gate between the bindings and the loaded library.
#include "helper/bindings/version.h"

#include "helper/bindings/convert.h"
#include "velora.h"

namespace velora::version {

// Shared by the whole process, so the library's version is asked for and compared once.
Once<std::optional<std::string>> GATE;

std::string base(std::string_view version) {
    size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.'))
        ++n;
    // For "0.6.1.dev2" the scan stops at 'd' with n = 6, and this loop drops the trailing dot,
    // giving "0.6.1".
    while (n > 0 && version[n - 1] == '.')
        --n;
    return std::string(version.substr(0, n));
}

std::optional<std::string> compare(std::string_view library, std::string_view bindings) {
    // Only the bases count: "0.6.0-rc1" matches "0.6.0", while "0.6.1" doesn't. The message quotes
    // both full strings.
    if (base(library) == base(bindings)) return std::nullopt;
    return "loaded velora library is " + std::string(library) + ", but these bindings were generated for " +
           std::string(bindings) + " (base versions must match pre-1.0)";
}

Status ensure_compatible() {
    const auto &verdict = GATE.get([] { return compare(types::from_c(velora_version()), k_bindings_version); });
    if (verdict) return error::Error(error::Kind::native_library_version_mismatch, *verdict);
    return std::nullopt;
}

} // namespace velora::version
