// Binding the sortformer catalog, in table order, block by block.
#include "common/sortformer_core/catalog.h"

#include <cstdio>
#include <string>

#include "catalog_binder.h"
#include "common/fastconformer/batch_norm_fold.h"
#include "log.h"

namespace velora {
namespace sortformer {
namespace {

constexpr const char *k_caller = "sortformer";

// Looks up tensors by prefixed name and fills a slot only after shape and type have passed. The
// first failure is logged and turns ok_ off, after which every bind returns at once, so a run of
// calls needs one check at the end and logs one line.
class HeadBinder {
  public:
    // ctx is borrowed and must outlive the binder; a NULL prefix counts as none, since a
    // std::string cannot be made from NULL.
    HeadBinder(ggml_context *ctx, const char *prefix) : ctx_(ctx), prefix_(prefix != nullptr ? prefix : "") {}

    bool ok() const { return ok_; }

    // A matrix [a, b].
    void matrix(ggml_tensor *&slot, const std::string &name, int64_t a, int64_t b) {
        bind(slot, name, catalog::k_matrix, a, b);
    }
    // A vector [n]; its further dimensions must be 1 so that it broadcasts over frames.
    void vector(ggml_tensor *&slot, const std::string &name, int64_t n) { bind(slot, name, catalog::k_f32, n, 1); }

  private:
    void bind(ggml_tensor *&slot, const std::string &name, const std::vector<ggml_type> &types, int64_t a, int64_t b) {
        if (!ok_) return;
        const std::string full = prefix_ + name;
        ggml_tensor *t = ggml_get_tensor(ctx_, full.c_str());
        if (t == nullptr) {
            log_msg(VELORA_LOG_ERROR, "sortformer: missing tensor %s", full.c_str());
            ok_ = false;
            return;
        }
        // ggml sets unused dimensions to 1, so all four are compared: a vector of 192 must be
        // [192, 1, 1, 1].
        if (t->ne[0] != a || t->ne[1] != b || t->ne[2] != 1 || t->ne[3] != 1) {
            log_msg(VELORA_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                    full.c_str(), static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                    static_cast<long long>(a), static_cast<long long>(b));
            ok_ = false;
            return;
        }
        bool allowed = false;
        for (ggml_type ty : types)
            allowed = allowed || t->type == ty;
        if (!allowed) {
            log_msg(VELORA_LOG_ERROR, "sortformer: tensor %s has unsupported type %s", full.c_str(),
                    ggml_type_name(t->type));
            ok_ = false;
            return;
        }
        slot = t;
    }

    ggml_context *ctx_;
    std::string prefix_;
    bool ok_ = true;
};

} // namespace

// Fills w in three steps: the encoder projection, the transformer blocks, then the speaker heads.
// After a failed bind w holds the slots bound so far and the rest NULL, so it is usable only on
// VELORA_OK.
velora_status build_sortformer_weights(ggml_context *ctx, const SortformerHParams &hp, SortformerWeights &w,
                                       const char *prefix) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t e = hp.enc_d_model, d = hp.tf_d_model, f = hp.tf_d_ff, s = hp.max_speakers;
    // Drops the pointers of any earlier bind, so that a failed one cannot leave a mix of old and
    // new tensors.
    w = SortformerWeights{};
    // Each transformer block holds 16 tensors; a layer count the file cannot back is refused first.
    if (!catalog::layers_fit(ctx, k_caller, "stt.sortformer.transformer.n_layers", hp.tf_n_layers, 16))
        return VELORA_ERR_GGUF_LOAD;
    HeadBinder b(ctx, prefix);
    b.matrix(w.encoder_proj_w, "diar.encoder_proj.weight", e, d);
    b.vector(w.encoder_proj_b, "diar.encoder_proj.bias", d);
    // Sized only after layers_fit has accepted the count. The loop below also stops at the first
    // failure, as the remaining blocks could not bind anything.
    w.blocks.resize(static_cast<size_t>(hp.tf_n_layers));
    for (int i = 0; i < hp.tf_n_layers && b.ok(); ++i) {
        SortformerTfBlock &k = w.blocks[static_cast<size_t>(i)];
        const std::string x = "tf.blocks." + std::to_string(i) + ".";
        b.vector(k.norm_1_w, x + "norm_1.weight", d);
        b.vector(k.norm_1_b, x + "norm_1.bias", d);
        b.matrix(k.q_w, x + "attn.q.weight", d, d);
        b.vector(k.q_b, x + "attn.q.bias", d);
        b.matrix(k.k_w, x + "attn.k.weight", d, d);
        b.vector(k.k_b, x + "attn.k.bias", d);
        b.matrix(k.v_w, x + "attn.v.weight", d, d);
        b.vector(k.v_b, x + "attn.v.bias", d);
        b.matrix(k.out_w, x + "attn.out.weight", d, d);
        b.vector(k.out_b, x + "attn.out.bias", d);
        b.vector(k.norm_2_w, x + "norm_2.weight", d);
        b.vector(k.norm_2_b, x + "norm_2.bias", d);
        // The feed-forward pair widens d to f and narrows it back; shapes are [input, output], so
        // the second matrix swaps them.
        b.matrix(k.ff_in_w, x + "ff.in.weight", d, f);
        b.vector(k.ff_in_b, x + "ff.in.bias", f);
        b.matrix(k.ff_out_w, x + "ff.out.weight", f, d);
        b.vector(k.ff_out_b, x + "ff.out.bias", d);
    }
    b.matrix(w.fc1_w, "diar.fc1.weight", d, d);
    b.vector(w.fc1_b, "diar.fc1.bias", d);
    b.matrix(w.single_spk_head_w, "diar.single_spk_head.weight", d, s);
    b.vector(w.single_spk_head_b, "diar.single_spk_head.bias", s);
    // Takes twice the width, [384, 4] for d = 192 and 4 speakers. A file without it is refused
    // like one lacking any other head tensor.
    b.matrix(w.spk_head_w, "diar.spk_head.weight", 2 * d, s);
    b.vector(w.spk_head_b, "diar.spk_head.bias", s);
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

velora_status bind_sortformer_encoder(ggml_context *ctx, const fastconformer::EncoderHParams &enc,
                                      fastconformer::EncoderWeights &w, const char *prefix) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A conformer block holds at least 39 tensors with biases and batch-norm statistics.
    if (!catalog::layers_fit(ctx, k_caller, "stt.sortformer.encoder.n_layers", enc.n_layers, 39))
        return VELORA_ERR_GGUF_LOAD;
    // Reset after the count check, so a refused count leaves the caller's weights as they were.
    w = fastconformer::EncoderWeights{};
    return fastconformer::bind_encoder_weights(ctx, enc, w, prefix, k_caller,
                                               "sortformer: missing conformer tensor %s");
}

// The order matters: the encoder settings are derived from the hyper-parameters just read, and
// both binders take their shapes from these. prefix applies to tensor names only, as the
// hyper-parameter reader does not get it. On failure out may be partly filled.
velora_status init_embedded_diarizer(const gguf_context *gguf, ggml_context *weights, const char *prefix,
                                     SortformerEmbedded &out) {
    if (gguf == nullptr || weights == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_sortformer_hparams(gguf, out.hparams);
    if (st != VELORA_OK) return st;
    out.encoder = encoder_hparams(out.hparams);
    if ((st = bind_sortformer_encoder(weights, out.encoder, out.encoder_weights, prefix)) != VELORA_OK) return st;
    return build_sortformer_weights(weights, out.hparams, out.weights, prefix);
}

// Needs diar filled by init_embedded_diarizer, whose encoder blocks and width it passes on. The
// two output pointers are checked here because the call dereferences them.
velora_status fuse_embedded_diar_bn(SortformerEmbedded &diar, ggml_backend_t backend, ggml_context **out_ctx,
                                    ggml_backend_buffer_t *out_buf) {
    if (out_ctx == nullptr || out_buf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return fastconformer::fuse_conformer_bn_core(diar.encoder_weights.blocks, diar.encoder.d_model, backend,
                                                 fastconformer::k_batch_norm_eps, k_caller, *out_ctx, *out_buf);
}

} // namespace sortformer
} // namespace velora
