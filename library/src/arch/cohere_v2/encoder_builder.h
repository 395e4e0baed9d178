// The encoder graph builder's small state and the steps its parts share (family-internal).
#pragma once

#include <string>

#include "arch/cohere_v2/encoder_graph.h"

namespace velora {
namespace cohere_v2 {

struct FfnSlots {
    ggml_tensor *gate, *gate_bias, *up, *up_bias, *down, *down_bias, *gate_up, *gate_up_bias;
};

struct Builder {
    ggml_context *ctx;
    const HParams &hp;
    const EncoderConfig &cfg;
    EncoderGraph &g;

    // RMS norm over dimension 0 with the encoder's epsilon, times w.
    ggml_tensor *norm(ggml_tensor *x, ggml_tensor *w) const;
    // The SwiGLU feed-forward (packed gate+up when present); with `dump` its SwiGLU output and
    // result are marked under `name`.
    ggml_tensor *ffn(ggml_tensor *x, const FfnSlots &s, bool dump, const std::string &name);
    ggml_tensor *rope(ggml_tensor *x) const;
    // Marks t for the debug dump under `name` and lists it.
    ggml_tensor *mark(ggml_tensor *t, const std::string &name);
};

// The stem: mel input [T, M] to [d, Te]; sets the stage masks and the frame counts.
ggml_tensor *build_stem(Builder &b, const Weights &w);
// The CTC and word-boundary heads over their taps.
void build_heads(Builder &b, const Weights &w, ggml_tensor *ctc_tap, ggml_tensor *boundary_tap);

} // namespace cohere_v2
} // namespace velora
