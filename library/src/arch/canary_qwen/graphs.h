// The canary_qwen graphs: the FastConformer encoder with its perception projection, and the decoder's
// prefill, step and batched graphs (the audio-LLM kit's, behind the family's argument checks).
#pragma once

#include <cstdint>

#include "arch/canary_qwen/catalog.h"
#include "arch/canary_qwen/hparams.h"
#include "common/fastconformer/encoder_graph.h"
#include "common/llm/decoder.h"
#include "common/nn/causal_lm.h"
#include "ggml.h"

namespace velora {
namespace canary_qwen {

struct CanaryQwenEncoderGraph {
    ggml_tensor *mel_in = nullptr;  // "mel.in" F32 [n_mel_frames, 128]
    ggml_tensor *pos_emb = nullptr; // "pos_emb.in" F32 [d, 2T - 1]
    ggml_tensor *output = nullptr;  // "perception.proj.out" [P, T]
    ggml_tensor *pre_encode = nullptr;
    ggml_tensor *block_first = nullptr;
    ggml_tensor *block_mid = nullptr;
    ggml_tensor *block_last = nullptr;
    int32_t block_mid_index = -1;
    int32_t block_last_index = -1;
    ggml_tensor *enc_final = nullptr; // "enc.final" [T, d]
    ggml_cgraph *graph = nullptr;
    int32_t n_frames = 0; // T
};

// The encoder over n_mel_frames log-mel frames; attention_type F32, F16 or GGML_TYPE_COUNT (the
// blocks' own choice). A refused build logs and returns NULL handles.
CanaryQwenEncoderGraph build_encoder_graph(ggml_context *ctx, const CanaryQwenWeights &w, const CanaryQwenHParams &hp,
                                           int n_mel_frames, ggml_type attention_type, const char *backend_name);

// The prompt of a prefill: the prefix, the audio rows and the suffix make up the T_prompt tokens,
// and the cache holds them. False after the decoder's error line.
bool prefill_arguments_ok(const causal_lm::KvCache &cache, int32_t t_prompt, int32_t t_audio, int32_t prefix_len,
                          int32_t suffix_len);

// The whole prompt in one pass: the audio rows replace the embeddings of positions prefix_len ..
// prefix_len + T_audio - 1 (no audio input at all when T_audio is 0); with last_only only the last
// position reaches the head. An empty result after the error line.
llm::PrefillChunkGraph build_prefill_graph(ggml_context *ctx, const llm::DecoderView &view, causal_lm::KvCache &cache,
                                           const llm::SplicedPrompt &prompt, int32_t prefix_len, int32_t suffix_len,
                                           bool flash, bool last_only);

// One token over the first n_kv cache positions.
llm::StepGraph build_step_graph(ggml_context *ctx, const llm::DecoderView &view, causal_lm::KvCache &cache,
                                int32_t n_kv, bool flash);

// The batched prefill and step: refused without flash attention, or when the cache was not made for
// B sequences of enough positions.
llm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context *ctx, const llm::DecoderView &view,
                                                     causal_lm::KvCache &cache, int32_t T, int32_t T_audio_max,
                                                     int32_t B, bool flash);
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context *ctx, const llm::DecoderView &view,
                                                  causal_lm::KvCache &cache, int32_t n_kv, int32_t B, bool flash);

} // namespace canary_qwen
} // namespace velora
