/*
 * Writes token ids as fixed-width bytes and divides that size by zlib's output size, so repetition
 * raises the ratio.
 */
#include "arch/whisper/compression.h"

#include <zlib.h>

namespace velora {
namespace whisper {

float compute_compression_ratio_hf(const std::vector<int32_t> &ids, int32_t vocab_size) {
    if (ids.empty()) return 0.0f;
    int width = 1;
    if (vocab_size >= 2) {
        int floor_log2 = 0;
        for (uint32_t v = static_cast<uint32_t>(vocab_size); v > 1; v >>= 1)
            ++floor_log2;
        // A vocabulary of 51865 halves 15 times before reaching 1, giving 15 / 8 + 1 = 2 bytes;
        // 256 also gives 2, while 255 gives 1.
        width = floor_log2 / 8 + 1;
    }
    std::vector<unsigned char> raw;
    raw.reserve(ids.size() * static_cast<size_t>(width));
    for (int32_t id : ids) {
        const uint32_t u = static_cast<uint32_t>(id);
        for (int b = 0; b < width; ++b)
            raw.push_back(b < 4 ? static_cast<unsigned char>(u >> (8 * b)) : 0);
    }
    // compress reads packed_len as the buffer's capacity and overwrites it with the size written.
    uLongf packed_len = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> packed(packed_len);
    if (compress(packed.data(), &packed_len, raw.data(), static_cast<uLong>(raw.size())) != Z_OK || packed_len == 0)
        return 0.0f;
    return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(packed_len));
}

} // namespace whisper
} // namespace velora
