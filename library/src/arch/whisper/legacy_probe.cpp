// Which files the legacy whisper loader claims.
#include <cstdint>
#include <cstring>

#include "arch/whisper/bin_loader.h"
#include "arch/whisper/legacy_model.h"

namespace velora {
namespace whisper {
namespace {

constexpr uint32_t k_silero_format = 10;
constexpr char k_silero_tag[] = "silero-16k";

uint32_t read_le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

bool claims_legacy_file(const unsigned char *head, size_t n) {
    // The length test runs first because read_le32 takes four bytes without a bound of its own.
    if (n < 4 || read_le32(head) != bin_loader::k_whisper_bin_magic) return false;
    constexpr size_t tag_len = sizeof k_silero_tag - 1;
    // The signature needs 8 + 10 = 18 bytes; a shorter head with the right magic counts as
    // whisper, and && stops memcmp from reading past n.
    const bool silero =
        n >= 8 + tag_len && read_le32(head + 4) == k_silero_format && std::memcmp(head + 8, k_silero_tag, tag_len) == 0;
    return !silero;
}

} // namespace whisper
} // namespace velora
