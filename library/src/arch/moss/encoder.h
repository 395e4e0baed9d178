// The moss audio path: fixed-length chunks through the mel front end and the whisper-style encoder,
// the kept frames of every chunk concatenated, then the adaptor that merges neighbouring frames into
// audio tokens of the decoder's width.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"
#include "arch/moss/moss_session.h"
#include "common/whisper_encoder/graph.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace moss {

struct AdaptorGraph {
    ggml_tensor *input = nullptr;  // "enc.merge.in" F32 [d, T_trim]
    ggml_tensor *merged = nullptr; // "enc.merge.out" F32 [merge x d, tokens]
    ggml_tensor *output = nullptr; // "enc.adaptor.out" F32 [H, tokens]
    ggml_cgraph *graph = nullptr;
    int32_t n_tokens = 0;
};

// The encoder over n_mel_frames (at least 1 and even); an empty result after "moss encoder: invalid
// n_mel_frames=%d" or the encoder's own refusal.
whisper_encoder::EncoderGraph build_encoder_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp,
                                                  int32_t n_mel_frames, bool use_flash);

// Empty result after "moss adaptor: invalid T_trim=%d (merge=%d)" unless T_trim is a positive
// multiple of the merge size.
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const MossWeights &w, const MossHParams &hp, int32_t t_trim);

// Samples per encoder chunk: "stt.frontend.n_samples" when set, else 30 s.
int64_t chunk_samples(const MossHParams &hp);

// The audio embeddings of one utterance: n_tokens rows of H floats. Front-end and encode times are
// added to the two counters. 0, or 4, 7, 8 or the front end's status.
velora_status encode_one(MossSession &s, const MossModel &m, const float *pcm, int samples, bool dump,
                         std::vector<float> &embeddings, int32_t &n_tokens, int64_t &frontend_us, int64_t &encode_us);

} // namespace moss
} // namespace velora
