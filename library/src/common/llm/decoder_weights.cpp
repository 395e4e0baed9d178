/*
 * Takes a decoder's weights from named tensors in a ggml context to the view its graphs are built
 * from. Binding checks names, types and dimensions and fills one block per layer; packing then
 * joins each layer's gate and up matrices; the view last copies the resulting handles. That order
 * matters, because the view takes each block's packed tensor by value. The chat token lookup
 * stands apart and needs just the tokenizer.
 */
#include "common/llm/decoder_weights.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "catalog_binder.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace llm {
namespace {

using catalog::k_f32;
using catalog::k_matrix;

velora_status bind_token_embd(ggml_context *ctx, const char *caller, const DecoderShape &s, ggml_tensor *&out) {
    out = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (out == nullptr) return refuse_load(caller, "missing tensor \"dec.token_embd.weight\"");
    // The embedding rows are gathered and the tied head multiplies by it: a float or quantised matrix.
    if (std::find(k_matrix.begin(), k_matrix.end(), out->type) == k_matrix.end())
        return refuse_load(caller, "dec.token_embd.weight has type %s (expected a float or quantised matrix type)",
                           ggml_type_name(out->type));
    // ggml puts the row length in ne[0], so one embedding row is `hidden` wide and ne[1] counts
    // the vocabulary entries.
    if (out->ne[0] != s.hidden)
        return refuse_load(caller, "dec.token_embd.weight ne[0]=%lld, expected %lld",
                           static_cast<long long>(out->ne[0]), static_cast<long long>(s.hidden));
    if (out->ne[1] != s.vocab)
        return refuse_load(caller, "dec.token_embd.weight ne[1]=%lld, expected %lld",
                           static_cast<long long>(out->ne[1]), static_cast<long long>(s.vocab));
    return VELORA_OK;
}

void bind_block(catalog::Binder &b, const char *layer_prefix, int layer, const DecoderShape &s, DecoderBlock &k) {
    char prefix[128];
    // The layer prefix is itself a printf format that must consume exactly one int, the layer
    // index. A result longer than 127 characters would be cut and the tensor names built from it
    // would not match.
    std::snprintf(prefix, sizeof prefix, layer_prefix, layer);
    const std::string p = prefix;
    // Projection widths come from the heads, not from `hidden`: with hidden 1024, 16 heads, 8
    // key/value heads and head_dim 128, q is 2048 and kv is 1024, so attn.q is {1024, 2048} and
    // attn.o is {2048, 1024}.
    const int64_t H = s.hidden, I = s.intermediate, q = s.n_heads * s.head_dim, kv = s.n_kv_heads * s.head_dim;
    b.bind(k.norm_attn_w, (p + "norm_attn.weight").c_str(), k_f32, {H});
    b.bind(k.norm_ffn_w, (p + "norm_ffn.weight").c_str(), k_f32, {H});
    b.bind(k.q_w, (p + "attn.q.weight").c_str(), k_matrix, {H, q});
    b.bind(k.k_w, (p + "attn.k.weight").c_str(), k_matrix, {H, kv});
    b.bind(k.v_w, (p + "attn.v.weight").c_str(), k_matrix, {H, kv});
    b.bind(k.o_w, (p + "attn.o.weight").c_str(), k_matrix, {q, H});
    // These norms act on a single head, hence the head_dim length. Without them the two fields
    // keep the values of a default-constructed block, and the view passes those on.
    if (s.qk_norm) {
        b.bind(k.q_norm_w, (p + "attn.q_norm.weight").c_str(), k_f32, {s.head_dim});
        b.bind(k.k_norm_w, (p + "attn.k_norm.weight").c_str(), k_f32, {s.head_dim});
    }
    b.bind(k.gate_w, (p + "ffn.gate.weight").c_str(), k_matrix, {H, I});
    b.bind(k.up_w, (p + "ffn.up.weight").c_str(), k_matrix, {H, I});
    b.bind(k.down_w, (p + "ffn.down.weight").c_str(), k_matrix, {I, H});
}

} // namespace

velora_status bind_decoder(ggml_context *ctx, const char *caller, const char *layers_key, const char *layer_prefix,
                           const DecoderShape &shape, ggml_tensor *&token_embd, std::vector<DecoderBlock> &blocks,
                           ggml_tensor *&output_norm) {
    return bind_decoder(ctx, caller, layers_key, layer_prefix, shape, DecoderBindOptions{}, token_embd, blocks,
                        output_norm);
}

velora_status bind_decoder(ggml_context *ctx, const char *caller, const char *layers_key, const char *layer_prefix,
                           const DecoderShape &shape, const DecoderBindOptions &opts, ggml_tensor *&token_embd,
                           std::vector<DecoderBlock> &blocks, ggml_tensor *&output_norm) {
    // When the option is off, `token_embd` is left untouched and stays the caller's to set.
    if (opts.bind_token_embd)
        if (velora_status st = bind_token_embd(ctx, caller, shape, token_embd)) return st;
    // Checked before `blocks` is sized from n_layers. The per-block tensor constant includes the
    // query and key norms, so a shape without them expects two fewer.
    if (!catalog::layers_fit(ctx, caller, layers_key, shape.n_layers,
                             shape.qk_norm ? k_decoder_block_tensors : k_decoder_block_tensors - 2))
        return VELORA_ERR_GGUF_LOAD;
    catalog::Binder b(ctx, caller);
    blocks.assign(static_cast<size_t>(shape.n_layers), DecoderBlock{});
    for (int i = 0; i < shape.n_layers && b.ok(); ++i) {
        DecoderBlock &k = blocks[static_cast<size_t>(i)];
        bind_block(b, layer_prefix, i, shape, k);
        if (opts.layer_extras) opts.layer_extras(b, i);
        // b.ok() has to come first, since the types can be read only once both tensors are bound.
        // A family with its own line gets the mismatch reported at its layer, ahead of binding
        // failures in later layers; the line is a format taking the layer index.
        if (b.ok() && opts.gate_up_line != nullptr && k.gate_w->type != k.up_w->type) {
            log_msg(VELORA_LOG_ERROR, opts.gate_up_line, i);
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    b.bind(output_norm, "dec.output_norm.weight", k_f32, {shape.hidden});
    if (!b.ok()) return VELORA_ERR_GGUF_LOAD;
    // Reached with a mismatch only when the family gave no line of its own. Waiting until all
    // tensors are bound means a failed bind is reported before a type mismatch.
    for (int i = 0; i < shape.n_layers; ++i) {
        const DecoderBlock &k = blocks[static_cast<size_t>(i)];
        if (k.gate_w->type != k.up_w->type)
            return refuse_load(caller, "ffn gate/up dtype mismatch at layer %d (%d vs %d)", i,
                               static_cast<int>(k.gate_w->type), static_cast<int>(k.up_w->type));
    }
    return VELORA_OK;
}

velora_status pack_decoder_gate_up(ggml_backend_t backend, const DecoderShape &shape, std::vector<DecoderBlock> &blocks,
                                   causal_lm::PackedGateUpHandles &handles, const char *caller) {
    std::vector<causal_lm::GateUpEntry> entries;
    // Each entry carries the address of its block's gate_up slot, so `blocks` must not be resized
    // until packing returns.
    for (DecoderBlock &b : blocks)
        entries.push_back({b.gate_w, b.up_w, &b.gate_up});
    const velora_status st = causal_lm::pack_gate_up(backend, static_cast<int>(shape.hidden),
                                                     static_cast<int>(shape.intermediate), entries, handles, caller);
    // On failure the handles are released here, leaving the caller no partly built packing to
    // clean up.
    if (st != VELORA_OK) handles.free();
    return st;
}

DecoderView tied_decoder_view(ggml_tensor *token_embd, const std::vector<DecoderBlock> &blocks,
                              ggml_tensor *output_norm, const DecoderShape &shape) {
    DecoderView v;
    v.token_embd = token_embd;
    // The tied head: the output matrix is the same tensor as the embedding, not a copy.
    v.output = token_embd;
    v.output_norm = output_norm;
    for (const DecoderBlock &k : blocks) {
        causal_lm::BlockView b;
        b.attn_norm = k.norm_attn_w;
        b.ffn_norm = k.norm_ffn_w;
        b.wq = k.q_w;
        b.wk = k.k_w;
        b.wv = k.v_w;
        b.wo = k.o_w;
        b.q_norm = k.q_norm_w;
        b.k_norm = k.k_norm_w;
        // Only the packed tensor goes into the view, not the separate gate and up weights, so
        // pack_decoder_gate_up must have run on these blocks beforehand.
        b.gate_up = k.gate_up;
        b.down = k.down_w;
        v.blocks.push_back(b);
    }
    v.params.n_heads = static_cast<int>(shape.n_heads);
    v.params.n_kv_heads = static_cast<int>(shape.n_kv_heads);
    v.params.head_dim = static_cast<int>(shape.head_dim);
    v.params.rope_n_ctx_orig = shape.max_positions;
    v.params.rms_eps = shape.rms_eps;
    v.params.rope_freq_base = shape.rope_theta;
    v.hidden = static_cast<int32_t>(shape.hidden);
    v.vocab = static_cast<int32_t>(shape.vocab);
    return v;
}

velora_status resolve_chat_tokens(const Tokenizer &vocab, const char *caller, ChatTokens &chat) {
    struct Piece {
        const char *text;
        int32_t ChatTokens::*slot;
    };
    static const Piece pieces[] = {
        {"<|im_start|>", &ChatTokens::im_start},
        {"<|im_end|>", &ChatTokens::im_end},
        {"\xC4\x8A", &ChatTokens::newline},
        {"system", &ChatTokens::system},
        {"user", &ChatTokens::user},
        {"assistant", &ChatTokens::assistant},
    };
    for (const Piece &p : pieces) {
        // A negative id means the piece is absent. Slots are filled in table order, so after a
        // refusal the earlier ones are set and the failing one holds the negative id.
        chat.*(p.slot) = vocab.find(p.text);
        if (chat.*(p.slot) < 0) return refuse_load(caller, "chat-template piece \"%s\" not in tokenizer", p.text);
    }
    return VELORA_OK;
}

} // namespace llm
} // namespace velora
