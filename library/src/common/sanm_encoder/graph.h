// The SAN-M encoder stack over embedded input frames: scale and positional table, the projection
// block, the main stack, its norm, the second stack and its norm, every dumped tensor named.
#pragma once

#include "common/nn/san_m.h"
#include "common/sanm_encoder/weights.h"
#include "ggml.h"

namespace velora {
namespace sanm_encoder {

// The named outputs of a stack; a middle or last output is NULL when the stack has no such block
// apart from the ones already named (see build_stack).
struct StackOutputs {
    ggml_tensor *embed = nullptr;      // "enc.embed.out"
    ggml_tensor *first = nullptr;      // "enc.encoders0.0.out"
    ggml_tensor *block0 = nullptr;     // "enc.encoders.0.out"
    ggml_tensor *block_mid = nullptr;  // "enc.encoders.%d.out"
    ggml_tensor *block_last = nullptr; // "enc.encoders.%d.out"
    ggml_tensor *after_norm = nullptr; // "enc.after_norm.out"
    ggml_tensor *tp0 = nullptr;        // "enc.tp_encoders.0.out"
    ggml_tensor *tp_mid = nullptr;
    ggml_tensor *tp_last = nullptr;
    ggml_tensor *out = nullptr; // "enc.tp_norm.out", [d_model, T, B]
};

// Which blocks of a stack of n blocks carry their own output name besides block 0: the middle one
// (index n / 2) and the last one, each only when it is not a block already named; -1 for none.
struct NamedBlocks {
    int mid = -1;
    int last = -1;
};
NamedBlocks named_blocks(int n);

// x [d_input, T, B] times sqrt(d_model) plus pe [d_input, T] (shared by the batch), then the blocks
// with `params` (its name is set per block), the after norm, the second stack and the tp norm.
StackOutputs build_stack(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, ggml_tensor *x,
                         ggml_tensor *pe, sanm::SanmBlockParams params);

// Block parameters of an encoder: its heads, width and kernel, no masks, flash attention on.
sanm::SanmBlockParams block_params(const EncoderHParams &hp);

} // namespace sanm_encoder
} // namespace velora
