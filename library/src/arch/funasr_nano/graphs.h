// The funasr_nano encoder and adaptor graphs: LFR frames of one utterance into the SAN-M encoder
// output, then into audio embeddings of the decoder's width.
#pragma once

#include <cstdint>

#include "arch/funasr_nano/catalog.h"
#include "arch/funasr_nano/hparams.h"
#include "common/sanm_encoder/graph.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace funasr_nano {

struct EncoderGraph {
    ggml_tensor *features = nullptr; // "frontend.in", F32 [d_input, T]
    ggml_tensor *pe = nullptr;       // "pe.in", F32 [d_input, T]
    sanm_encoder::StackOutputs stack;
    ggml_tensor *out = nullptr; // [d_model, T]
    ggml_cgraph *graph = nullptr;
};

struct AdaptorGraph {
    ggml_tensor *in = nullptr;      // "adaptor.enc_in", F32 [encoder_dim, T]
    ggml_tensor *linear1 = nullptr; // dumped tensors
    ggml_tensor *linear2 = nullptr;
    ggml_tensor *block0 = nullptr;
    ggml_tensor *out = nullptr; // "adaptor.out", [llm_dim, T]
    ggml_cgraph *graph = nullptr;
};

constexpr size_t k_encoder_nodes = 8192;
constexpr size_t k_adaptor_nodes = 2048;

// An empty record (no graph) after an error line on refusal.
EncoderGraph build_encoder_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp,
                                 int n_lfr_frames);
AdaptorGraph build_adaptor_graph(ggml_context *ctx, const FunAsrNanoWeights &w, const FunAsrNanoHParams &hp, int T_in);

} // namespace funasr_nano
} // namespace velora
