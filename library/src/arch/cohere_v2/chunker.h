// The long-form splitter: pieces of at most max_audio_clip_s seconds, each cut at the quietest energy
// window of the overlap zone before its longest allowed end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/cohere_v2/hparams.h"

namespace velora {
namespace cohere_v2 {

struct ChunkSpan {
    uint64_t start = 0; // half-open sample range
    uint64_t end = 0;
};

// Whether n samples fit one pass: n / rate <= max(max_audio_clip_s - overlap_s, 0).
bool fits_single_pass(size_t n, const ChunkerParams &p);

std::vector<ChunkSpan> split_audio_chunks_energy(const float *pcm, size_t n, const ChunkerParams &p);

} // namespace cohere_v2
} // namespace velora
