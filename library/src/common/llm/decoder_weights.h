// The tensors of an audio-LLM family's causal-LM decoder: the token embedding (also the tied output
// head), the blocks under a family's layer prefix ("dec.blocks.%d.", "dec.layers.%d.", ...) and the
// output norm, bound with type and shape checks; the packed gate/up weights; the decoder view the
// kit's graphs read; and the chat-template pieces of the prompts.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "catalog_binder.h"
#include "common/llm/decoder.h"
#include "common/nn/causal_lm.h"
#include "common/text/tokenizer.h"
#include "ggml-backend.h"
#include "velora.h"

namespace velora {
namespace llm {

struct DecoderBlock {
    ggml_tensor *norm_attn_w = nullptr;
    ggml_tensor *norm_ffn_w = nullptr;
    ggml_tensor *q_w = nullptr;
    ggml_tensor *k_w = nullptr;
    ggml_tensor *v_w = nullptr;
    ggml_tensor *o_w = nullptr;
    ggml_tensor *q_norm_w = nullptr;
    ggml_tensor *k_norm_w = nullptr;
    ggml_tensor *gate_w = nullptr;
    ggml_tensor *up_w = nullptr;
    ggml_tensor *down_w = nullptr;
    ggml_tensor *gate_up = nullptr; // packed at load
};

// Tensors a block holds in the file (the packed weight is made at load).
constexpr int64_t k_decoder_block_tensors = 11;

struct DecoderShape {
    int64_t hidden = 0;
    int64_t intermediate = 0;
    int64_t n_heads = 0;
    int64_t n_kv_heads = 0;
    int64_t head_dim = 0;
    int64_t vocab = 0;
    int32_t n_layers = 0;
    int32_t max_positions = 0; // the rotary reference length
    float rms_eps = 0.0f;
    float rope_theta = 0.0f;
    bool qk_norm = true; // the blocks hold per-head query and key norms
};

// "dec.token_embd.weight" (a float or quantised matrix of [hidden, vocab]), then, after the layer
// count (named `layers_key` in its refusal) was checked against the tensors the file holds, every
// block under the printf prefix `layer_prefix` ("dec.layers.%d."), then "dec.output_norm.weight";
// gate and up of a layer must share their type. 4 after "<caller>: ..." at the first refusal.
velora_status bind_decoder(ggml_context *ctx, const char *caller, const char *layers_key, const char *layer_prefix,
                           const DecoderShape &shape, ggml_tensor *&token_embd, std::vector<DecoderBlock> &blocks,
                           ggml_tensor *&output_norm);

// What else sets a family's decoder blocks apart (query/key norms are the shape's `qk_norm`): tensors
// of its own bound after each block's (the delay-scale networks), and a gate/up refusal line checked
// after each block.
struct DecoderBindOptions {
    bool bind_token_embd = true;        // false: the family bound the embedding itself
    const char *gate_up_line = nullptr; // printf line taking the layer; NULL: the kit's line after all blocks
    // Called after each block's tensors with the binder and the layer; binds the family's extras.
    std::function<void(catalog::Binder &, int)> layer_extras;
};

// bind_decoder with a family's differences; the defaults are the overload above.
velora_status bind_decoder(ggml_context *ctx, const char *caller, const char *layers_key, const char *layer_prefix,
                           const DecoderShape &shape, const DecoderBindOptions &opts, ggml_tensor *&token_embd,
                           std::vector<DecoderBlock> &blocks, ggml_tensor *&output_norm);

// Packs every block's gate and up weights: 0, or the packer's status with the handles freed.
velora_status pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape &shape, std::vector<DecoderBlock> &blocks,
                                   causal_lm::PackedGateUpHandles &handles, const char *caller);

// The decoder as the kit's graphs see it: tied head, packed gate/up, the block parameters of `shape`
// (heads, head size, rotary reference length and base, norm epsilon), its hidden and vocabulary sizes.
DecoderView tied_decoder_view(ggml_tensor *token_embd, const std::vector<DecoderBlock> &blocks,
                              ggml_tensor *output_norm, const DecoderShape &shape);

// Vocabulary ids of the chat template pieces, -1 until resolved.
struct ChatTokens {
    int32_t im_start = -1;  // "<|im_start|>"
    int32_t im_end = -1;    // "<|im_end|>"
    int32_t newline = -1;   // "Ċ"
    int32_t system = -1;    // "system"
    int32_t user = -1;      // "user"
    int32_t assistant = -1; // "assistant"
};

// Resolves the six pieces in that order: 4 after "<caller>: chat-template piece \"%s\" not in
// tokenizer" for the first one missing.
velora_status resolve_chat_tokens(const Tokenizer &vocab, const char *caller, ChatTokens &chat);

} // namespace llm
} // namespace velora
