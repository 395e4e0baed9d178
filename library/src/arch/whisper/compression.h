// Compression ratio of a window's decoded ids, the check that catches repetitive output.
#pragma once

#include <cstdint>
#include <vector>

namespace velora {
namespace whisper {

// Raw byte length over zlib-compressed length of the ids written as their low
// floor(log2(vocab_size) / 8) + 1 bytes each (1 byte for a vocabulary below 2), little-endian.
// 0 for no ids or a failed compression.
float compute_compression_ratio_hf(const std::vector<int32_t> &ids, int32_t vocab_size);

} // namespace whisper
} // namespace velora
