// The nemotron3 diarizer's speaker-cache update: the shared FIFO and cache with this family's rules
// (single-precision scores, the ATen top-k selection, the model's silence embedding), and the debug
// path that takes a compression's picks from reference ".npy" files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/nemotron3_diar/stream_params.h"
#include "common/diar/speaker_cache.h"

namespace velora {
namespace nemotron3_diar {

// The shared cache's parameters for these stream parameters.
diar::SpeakerCacheParams cache_params(const StreamParams &p);

// The rules of this family's compression; `sil_emb` must outlive the rules.
diar::CompressionRules compression_rules(const std::vector<float> &sil_emb);

// After one chunk: chunk_embs holds T_enc rows of D (the whole window), preds the frame-rate rows of
// S of cache, FIFO and window; the chunk's own frames are window rows lc to T_enc - rc - 1.
void streaming_update(StreamState &state, const StreamParams &p, int S, int D, const std::vector<float> &chunk_embs,
                      int T_enc, const std::vector<float> &preds, int lc, int rc, const std::vector<float> &sil_emb);

// A one-dimensional NumPy array of '<i8' or '|b1' values; false for another layout, a missing shape
// or a short file.
bool read_npy_1d(const std::string &path, std::vector<int64_t> &out);

} // namespace nemotron3_diar
} // namespace velora
