// Speculative greedy decoding: drafts proposed from the sequence's own history are verified
// several positions at a time; only tokens predicted from committed inputs are kept, so the result
// is that of plain greedy decoding.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "arch/voxtral_realtime/decode.h"

namespace velora {
namespace voxtral_realtime {

// The prompt-lookup drafts for `last`: the tokens that followed its recorded history index, or
// `fallback` where there are none.
std::vector<int32_t> lookup_drafts(const std::unordered_map<int32_t, int32_t> &table,
                                   const std::vector<int32_t> &history, int32_t last, int32_t n_drafts,
                                   int32_t fallback);

// How many leading drafts a pass accepts: draft k is accepted while pred[k] equals it and its position
// cur + 1 + k stays below N (cur + 2 + k <= N).
int32_t accepted_drafts(const std::vector<int32_t> &pred, const std::vector<int32_t> &drafts, int32_t cur,
                        int32_t n_audio);

velora_status decode_speculative(Session &s, const Model &m, const DecodeConfig &cfg, std::vector<int32_t> &generated);

} // namespace voxtral_realtime
} // namespace velora
