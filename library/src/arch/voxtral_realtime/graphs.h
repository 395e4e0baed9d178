// The voxtral_realtime graph builders: the whole-clip encoder, the streaming stem chunk and encoder
// chunk over a ring of keys and values, and the decoder's prefill, step and verification graphs.
// Each builds into a no-allocation context of its caller and returns a record whose graph is NULL
// after a refusal (an ERROR line). Shapes are innermost first; masks are F16, 0 open, -inf closed.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/catalog.h"
#include "arch/voxtral_realtime/hparams.h"
#include "common/llm/decoder.h"
#include "common/nn/causal_lm.h"
#include "ggml.h"

namespace velora {
namespace voxtral_realtime {

struct EncoderGraph {
    ggml_tensor *mel_in = nullptr;    // "enc.mel.in" F32 [mel bins, T], frame-major
    ggml_tensor *positions = nullptr; // "enc.positions" I32 [T_enc]
    ggml_tensor *mask = nullptr;      // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor *out = nullptr;       // the projector output
    ggml_tensor *stem_out = nullptr;  // "enc.embedder.out" [d_model, T_enc]
    ggml_tensor *enc_out = nullptr;   // "enc.out"
    ggml_tensor *proj_out = nullptr;  // "proj.out" [hidden, N]
    std::vector<ggml_tensor *> block_outs;
    ggml_cgraph *graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_tokens = 0;
};

// n recordings' mel frames padded to a common T, one mask for all; every output row depends only on
// frames before it, so a recording's first N_i rows are those of its own encoder graph.
struct EncoderGraphBatched {
    ggml_tensor *mel_in = nullptr;    // "enc.mel.in.batched" F32 [mel bins, T, n], frame-major
    ggml_tensor *positions = nullptr; // "enc.positions.batched" I32 [T_enc]
    ggml_tensor *mask = nullptr;      // "enc.attn_mask.batched" F16 [T_enc, T_enc]
    ggml_tensor *proj_out = nullptr;  // "proj.out.batched" [hidden, N, n]
    ggml_cgraph *graph = nullptr;
    int32_t t_enc = 0;
    int32_t n_tokens = 0;
    int32_t n_seq = 0;
};

struct EmbedderChunkGraph {
    ggml_tensor *mel_in = nullptr;      // "enc.mel.chunk.in" F32 [mel bins, n]
    ggml_tensor *conv0_cache = nullptr; // "enc.conv0.cache" F32 [mel bins, 2]
    ggml_tensor *conv1_cache = nullptr; // "enc.conv1.cache" F32 [d_model, 1]
    ggml_tensor *out = nullptr;         // "enc.embedder.chunk.out" [d_model, n / 2]
    ggml_tensor *conv1_next = nullptr;  // "enc.conv1.cache.next" [d_model]
    ggml_cgraph *graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor *embed_in = nullptr;  // "enc.chunk.embed_in" F32 [d_model, n]
    ggml_tensor *positions = nullptr; // "enc.chunk.positions" I32 [n]
    ggml_tensor *mask = nullptr;      // "enc.chunk.mask" F16 [L, n]
    ggml_tensor *proj_out = nullptr;  // "enc.chunk.proj_out" [hidden, n / downsample]
    ggml_tensor *enc_out = nullptr;   // "enc.chunk.enc_out"
    ggml_cgraph *graph = nullptr;
    int32_t n_new = 0;
    int32_t n_attend = 0;
    int32_t n_tokens = 0;
};

EncoderGraph build_encoder_graph(ggml_context *ctx, const Weights &w, const HParams &hp, int32_t n_mel_frames,
                                 bool flash);
EncoderGraphBatched build_encoder_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                int32_t n_mel_frames, int32_t n, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                              int32_t n_new_mel);
// n new frames written at ring slot `write_slot`, attention over ring slots [read_start, read_start + read_len).
EncoderChunkGraph build_encoder_chunk_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                            causal_lm::KvCache &ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);

// Encoder frames of T mel frames (the stride-2 stem), and audio tokens of those.
int32_t encoder_frames(int32_t n_mel_frames);
int32_t audio_tokens(int32_t n_mel_frames, const HParams &hp);

// The decoder graphs; `scales` (may be NULL) replaces the feed-forward norms.
llm::PrefillChunkGraph build_prefill_graph(ggml_context *ctx, const Weights &w, const HParams &hp,
                                           causal_lm::KvCache &cache, ggml_tensor *scales,
                                           const llm::SplicedPrompt &prompt, bool flash, bool all_logits);
llm::StepGraph build_step_graph(ggml_context *ctx, const Weights &w, const HParams &hp, causal_lm::KvCache &cache,
                                ggml_tensor *scales, int32_t n_kv, bool flash);
llm::VerifyGraph build_verify_graph(ggml_context *ctx, const Weights &w, const HParams &hp, causal_lm::KvCache &cache,
                                    ggml_tensor *scales, int32_t n_tokens, int32_t n_kv, bool flash);

// The batched step over n sequences of a batched cache (flash attention only); `audio_rows` gets the
// input "step.audio_in" [hidden, n] added to the tokens' embeddings.
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context *ctx, const Weights &w, const HParams &hp,
                                                  causal_lm::KvCache &cache, ggml_tensor *scales, int32_t n_kv,
                                                  int32_t n, bool flash, ggml_tensor **audio_rows);
// Whether a batched prompt prefill of P positions over n sequences fits the batched cache (flash
// attention only); false after the refusal line.
bool prefill_batched_args_ok(const causal_lm::KvCache &cache, int32_t P, int32_t n, bool flash);

} // namespace voxtral_realtime
} // namespace velora
