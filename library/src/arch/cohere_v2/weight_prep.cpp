/*
 * Replaces or joins weight tensors after loading by changing which tensor each slot of Weights
 * points at. Promotion and batch-norm folding create new data in a buffer handed out through
 * PreparedTensors, whereas packing only lays extra tensor headers over memory that exists already.
 * The packed views cover whatever the slots hold at that moment, so promotion belongs before
 * packing. The contexts and buffers must outlive the use of the weights, since the slots point
 * into them.
 */
#include "arch/cohere_v2/weight_prep.h"

#include <cstdint>

#include "backend_kind.h"
#include "common/fastconformer/batch_norm_fold.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";

// A null tensor counts as not quantized, so blocks may leave matrices unset.
bool quantized(const ggml_tensor *t) { return t != nullptr && ggml_is_quantized(t->type); }

bool promotes(int kind) {
    return kind == backend_kind_cpu || kind == backend_kind_accel || kind == backend_kind_unknown;
}

} // namespace

// Both pointers are cleared after freeing, so a second call finds neither the old context nor the
// old buffer.
void PreparedTensors::release() {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_buffer_free(buffer);
    buffer = nullptr;
}

bool weights_are_quantized(const std::vector<EncBlock> &blocks) {
    for (const EncBlock &e : blocks)
        for (const ggml_tensor *t : {e.ff1_gate, e.ff1_up, e.ff1_down, e.attn_q, e.attn_k, e.attn_v, e.attn_out,
                                     e.conv_pw1, e.conv_pw2, e.ff2_gate, e.ff2_up, e.ff2_down})
            if (quantized(t)) return true;
    return false;
}

// Works in two phases: all F32 tensors are created and allocated first, then filled and swapped
// in. A failed allocation therefore returns with every slot still on its original. When the
// backend kind does not promote or no slot matches, out stays untouched.
velora_status promote_weights_to_f32(Weights &w, ggml_backend_t primary, int primary_kind, PreparedTensors &out,
                                     const load_common::WeightStorage *storage) {
    if (!promotes(primary_kind)) return VELORA_OK;
    std::vector<ggml_tensor **> slots;
    for (ggml_tensor **s : w.all_slots())
        if ((*s)->type == GGML_TYPE_BF16 || (*s)->type == GGML_TYPE_F16) slots.push_back(s);
    if (slots.empty()) return VELORA_OK;
    // Room for one tensor header per slot, with some to spare. The last field is no_alloc: the
    // context holds only headers, and the data comes from the backend buffer below.
    ggml_init_params ip{(slots.size() + 1) * ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (out.ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> made;
    for (ggml_tensor **s : slots) {
        const ggml_tensor *src = *s;
        ggml_tensor *t = ggml_new_tensor(out.ctx, GGML_TYPE_F32, ggml_n_dims(src), src->ne);
        // The copy keeps the name of its source, so lookups and logs by name still recognise it.
        ggml_set_name(t, ggml_get_name(src));
        made.push_back(t);
    }
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, primary);
    if (out.buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: F32 weight buffer allocation failed", k_caller);
        out.release();
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    int64_t params = 0;
    std::vector<uint8_t> raw;
    std::vector<float> wide;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor *src = *slots[i];
        const int64_t n = ggml_nelements(src);
        // Both scratch vectors are reused between weights, so host memory peaks at the largest
        // single weight and not at the sum.
        raw.resize(ggml_nbytes(src));
        wide.resize(static_cast<size_t>(n));
        // The data is fetched through the backend interface, which also works where tensor memory
        // cannot be read directly by the host.
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        if (src->type == GGML_TYPE_BF16)
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t *>(raw.data()), wide.data(), n);
        else
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t *>(raw.data()), wide.data(), n);
        ggml_backend_tensor_set(made[i], wide.data(), 0, wide.size() * sizeof(float));
        // This comes after the bytes have been read into raw, because reading the original again
        // would bring its pages back in.
        if (storage != nullptr) storage->release_resident_pages(src);
        *slots[i] = made[i];
        params += n;
    }
    log_msg(VELORA_LOG_INFO, "%s: promoted %zu BF16/F16 weights (%.1f M params) to F32", k_caller, slots.size(),
            static_cast<double>(params) / 1e6);
    return VELORA_OK;
}

velora_status prepare_batch_norm(Weights &w, const HParams &hp, ggml_backend_t primary, PreparedTensors &out) {
    std::vector<fastconformer::BatchNormSlots> norms;
    // The addresses of bn_scale and bn_shift are handed over so that the folding can fill them in
    // place. They point into w.enc_blocks, which must not be resized before the call returns.
    for (EncBlock &e : w.enc_blocks)
        norms.push_back({e.bn_weight, e.bn_bias, e.bn_mean, e.bn_var, &e.bn_scale, &e.bn_shift});
    velora_status st = fastconformer::fuse_conformer_bn_core(norms, hp.encoder_d_model, primary, hp.encoder_conv_bn_eps,
                                                             k_caller, out.ctx, out.buffer);
    // Success does not imply a buffer, hence the second test.
    if (st == VELORA_OK && out.buffer != nullptr)
        ggml_backend_buffer_set_usage(out.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return st;
}

// Joins 1-D tensors along ne[0] and others along ne[1], the row count. Three 1024 x 1024 matrices
// become one with ne {1024, 3072}, and two biases of 4096 become one of 8192. The view owns no
// data and is valid only as long as the buffer of the first tensor.
ggml_tensor *alias_concat(ggml_context *ctx, const std::vector<ggml_tensor *> &tensors) {
    if (tensors.empty() || tensors[0] == nullptr || tensors[0]->buffer == nullptr || tensors[0]->data == nullptr)
        return nullptr;
    const ggml_tensor *first = tensors[0];
    const bool flat = ggml_n_dims(first) == 1;
    // The address where the next tensor has to begin. Even a small alignment gap between two
    // tensors breaks the match, and the result is NULL.
    const char *expected = static_cast<const char *>(first->data);
    int64_t total = 0;
    for (const ggml_tensor *t : tensors) {
        if (t == nullptr || t->type != first->type || t->buffer != first->buffer || !ggml_is_contiguous(t) ||
            t->ne[2] != 1 || t->ne[3] != 1 || static_cast<const char *>(t->data) != expected)
            return nullptr;
        // Rows of different length cannot share one matrix, and a vector is not mixed with
        // matrices.
        if (flat ? ggml_n_dims(t) != 1 : t->ne[0] != first->ne[0]) return nullptr;
        total += flat ? t->ne[0] : t->ne[1];
        expected += ggml_nbytes(t);
    }
    ggml_tensor *view =
        flat ? ggml_new_tensor_1d(ctx, first->type, total) : ggml_new_tensor_2d(ctx, first->type, first->ne[0], total);
    if (view == nullptr) return nullptr;
    // The joined tensor must span exactly the bytes of its parts, or it would reach beyond them or
    // fall short.
    if (static_cast<size_t>(expected - static_cast<const char *>(first->data)) != ggml_nbytes(view)) return nullptr;
    if (ggml_backend_tensor_alloc(first->buffer, view, first->data) != GGML_STATUS_SUCCESS) return nullptr;
    return view;
}

velora_status pack_weights(Weights &w, ggml_context *&ctx) {
    const size_t ne = w.enc_blocks.size(), nd = w.dec_blocks.size();
    // An encoder block needs up to five headers, one for q/k/v and a weight and a bias for each of
    // two feed-forwards; a decoder block needs two. A new view must be added to this count.
    ggml_init_params ip{(5 * ne + 2 * nd + 1) * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    if (ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    int enc_qkv = 0, enc_gu = 0, dec_qkv = 0, dec_gu = 0;
    auto pack_ffn = [&](ggml_tensor *g, ggml_tensor *gb, ggml_tensor *u, ggml_tensor *ub, ggml_tensor *&wout,
                        ggml_tensor *&bout) {
        ggml_tensor *W = alias_concat(ctx, {g, u});
        // The weight and bias views are set together or not at all, so code that finds the packed
        // weight can rely on the packed bias.
        ggml_tensor *B = W != nullptr ? alias_concat(ctx, {gb, ub}) : nullptr;
        if (W == nullptr || B == nullptr) return;
        wout = W;
        bout = B;
        // Counts feed-forwards and not blocks, which is why the log compares it with 2 * ne.
        ++enc_gu;
    };
    for (EncBlock &e : w.enc_blocks) {
        e.attn_qkv = alias_concat(ctx, {e.attn_q, e.attn_k, e.attn_v});
        enc_qkv += e.attn_qkv != nullptr;
        pack_ffn(e.ff1_gate, e.ff1_gate_bias, e.ff1_up, e.ff1_up_bias, e.ff1_gate_up, e.ff1_gate_up_bias);
        pack_ffn(e.ff2_gate, e.ff2_gate_bias, e.ff2_up, e.ff2_up_bias, e.ff2_gate_up, e.ff2_gate_up_bias);
    }
    for (DecBlock &d : w.dec_blocks) {
        d.self_qkv = alias_concat(ctx, {d.self_q, d.self_k, d.self_v});
        d.ffn_gate_up = alias_concat(ctx, {d.ffn_gate, d.ffn_up});
        dec_qkv += d.self_qkv != nullptr;
        dec_gu += d.ffn_gate_up != nullptr;
    }
    log_msg(VELORA_LOG_DEBUG,
            "%s: packed (aliased, no copy): encoder qkv %d/%zu, gate+up %d/%zu; decoder qkv %d/%zu, gate+up %d/%zu",
            k_caller, enc_qkv, ne, enc_gu, 2 * ne, dec_qkv, nd, dec_gu, nd);
    return VELORA_OK;
}

} // namespace cohere_v2
} // namespace velora
