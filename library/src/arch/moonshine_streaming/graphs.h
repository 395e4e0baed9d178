// moonshine_streaming compute graphs: the builders only describe graphs (inputs, wiring, outputs);
// the caller allocates them on its scheduler, fills the inputs, computes and reads the outputs. A
// refused build logs and returns a record whose graph is NULL.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/catalog.h"
#include "arch/moonshine_streaming/hparams.h"
#include "arch/moonshine_streaming/moonshine_streaming_session.h"
#include "common/moonshine_decoder/graphs.h"
#include "ggml.h"

namespace velora {
namespace moonshine_streaming {

struct EncoderBuild {
    ggml_tensor *audio_in = nullptr; // F32 (n_samples)
    // F32 (T_enc, T_enc) per layer: "enc.swa_mask.<i>", one tensor for the layers of one window (named
    // after the first of them)
    std::vector<ggml_tensor *> masks;
    ggml_tensor *output = nullptr;            // F32 (D, T_enc): "enc.final"
    std::vector<ggml_tensor *> taps;          // audio in, cmvn, comp, linear, conv1, conv2
    std::vector<ggml_tensor *> block_outputs; // every block's output
    ggml_tensor *final_tap = nullptr;
    ggml_cgraph *graph = nullptr;
    int32_t T_enc = 0;
};

struct AdapterBuild {
    ggml_tensor *encoder_in = nullptr; // F32 (D, T)
    ggml_tensor *pos_ids = nullptr;    // I32 (T)
    ggml_tensor *output = nullptr;     // F32 (U, T): "adapter.out"
    ggml_tensor *pos_emb = nullptr;    // the picked position rows
    ggml_cgraph *graph = nullptr;
};

struct CrossKVBuild {
    ggml_tensor *input = nullptr; // F32 (U, T[, S])
    ggml_cgraph *graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor *input = nullptr; // F32 (U, n)
    std::vector<ggml_tensor *> k_out;
    std::vector<ggml_tensor *> v_out;
    ggml_cgraph *graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor *> k_in; // F32 (U, T) per layer
    std::vector<ggml_tensor *> v_in;
    ggml_cgraph *graph = nullptr;
};

// The decoder graphs are the moonshine decoder kit's.
using DecoderBuild = moonshine_decoder::DecoderGraph;
using StepBuild = moonshine_decoder::StepGraph;
using StepBatchedBuild = moonshine_decoder::BatchStepGraph;

// T x T additive mask, row = query frame q, column = key frame k: 0 when k <= q and q - k < left or
// when k > q and k - q < right, -inf elsewhere.
void build_sliding_window_mask(int T, int left, int right, float *out);

// The first layer whose sliding window (left, right) is layer `layer`'s; `layer` itself for a layer
// outside the table.
int first_layer_of_window(const MoonshineStreamingHParams &hp, int layer);

// Whether block `block` of `n_blocks` is dumped: every block of 8 or fewer; else the first, the
// last and those at (n - 1) x 0.25, 0.5 and 0.75 rounded to the nearest, ties to even.
bool dump_block_index(int block, int n_blocks);

EncoderBuild build_encoder_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int n_samples, bool use_flash);

AdapterBuild build_adapter_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                 const MoonshineStreamingHParams &hp, int T);

// The whole clip's cross keys and values straight into the cache.
CrossKVBuild build_cross_kv_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                  const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache, int T);

// Cross keys and values of n new frames as graph outputs ("xkv.proj.k.<l>", "xkv.proj.v.<l>").
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                                       const MoonshineStreamingHParams &hp, int n_frames);

// Host-held cross keys and values of T frames copied into the cache.
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                               MoonshineStreamingKvCache &cache, int T);

// The decoder for n_tokens new tokens after n_past cached rows over T cross frames.
DecoderBuild build_decoder_graph_kv(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                    const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache, int n_tokens,
                                    int n_past, int T, bool want_argmax, bool use_flash);

// One reusable one-token step over the first n_kv cache rows.
StepBuild build_step_graph(ggml_context *ctx, const MoonshineStreamingWeights &w, const MoonshineStreamingHParams &hp,
                           MoonshineStreamingKvCache &cache, int n_kv, int T, bool use_flash);

// The cross projection of n_seq clips (U x T_max x n_seq) into a batched cache.
CrossKVBuild build_cross_kv_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache,
                                          int T_max, int n_seq);

// One step of n_seq streams in lockstep (fused attention only).
StepBatchedBuild build_step_graph_batched(ggml_context *ctx, const MoonshineStreamingWeights &w,
                                          const MoonshineStreamingHParams &hp, MoonshineStreamingKvCache &cache,
                                          int n_kv, int T_max, int n_seq, bool use_flash);

} // namespace moonshine_streaming
} // namespace velora
