/*
 * Loads a granite5_ctc model in two stages that work on one object. The header stage creates it
 * and fills the vocabulary and the hyper-parameters; the weight stage then builds the mel front
 * end, loads the tensors and folds the batch norms. The header must come first, because the table
 * sizes and the tensor shapes are taken from the hyper-parameters. Each stage returns the first
 * failing status.
 */
#include "arch/granite5_ctc/granite5_ctc_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace granite5_ctc {
namespace {

constexpr const char *k_caller = "granite5_ctc";
constexpr uint32_t k_feature_bit3 = 1u << 3;
constexpr float k_bn_eps = 1e-5f;

// `expected` is the element count the tensor must have. Only a missing tensor gets its message
// here; other read failures just become the load error.
velora_status read_host_table(const Loader &loader, const char *name, size_t expected, std::vector<float> &out) {
    const int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, name, expected, k_caller, out);
    if (r == load_common::f32_read_ok) return VELORA_OK;
    if (r == load_common::f32_read_absent) return refuse_load(k_caller, "required tensor \"%s\" missing", name);
    return VELORA_ERR_GGUF_LOAD;
}

velora_status install_mel(Granite5CtcModel &m, const Loader &loader) {
    const Granite5CtcHParams &hp = m.hparams;
    MelConfig cfg = mel_config(frontend_of(hp));
    cfg.pre_emphasis = 0.0f;
    cfg.f_min = 0.0f;
    cfg.f_max = static_cast<float>(hp.frontend.sample_rate) * 0.5f;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: n_fft 512 gives 257, so 80 mel bands need
    // a filterbank of 80 x 257 = 20560 values.
    const size_t bins = static_cast<size_t>(hp.frontend.n_fft) / 2 + 1;
    velora_status st = read_host_table(loader, "frontend.mel_filterbank",
                                       static_cast<size_t>(hp.frontend.num_mels) * bins, cfg.filterbank);
    if (st == VELORA_OK)
        st = read_host_table(loader, "frontend.window", static_cast<size_t>(hp.frontend.win_length), cfg.window_coeffs);
    if (st != VELORA_OK) return st;
    // Reached only once both tables are read, so a failed read leaves m.mel as it was.
    m.mel.reset();
    m.mel.emplace(cfg);
    return VELORA_OK;
}

} // namespace

// load_weights and runnable compare this pointer before they cast to the class.
Granite5CtcModel::Granite5CtcModel() { this->arch = &velora::granite5_ctc::arch; }

Granite5CtcModel::~Granite5CtcModel() {
    // Weight buffers and the folded tensors go before the backends that own them.
    release_file_weights(weight_ctx, storage);
    release_derived_tensors(bn_fold_ctx, bn_fold_buffer);
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_NONE, k_feature_bit3);
    model.caps.max_audio_ms = 0;
}

velora_status fuse_batch_norm(Granite5CtcModel &m) {
    // Without encoder blocks there is nothing to fold, which counts as success.
    if (m.weights.enc.blocks.empty()) return VELORA_OK;
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    const velora_status st = granite_conformer::fold_batch_norms(m.weights.enc, encoder_geometry(m.hparams), backend,
                                                                 k_bn_eps, k_caller, m.bn_fold_ctx, m.bn_fold_buffer);
    if (st == VELORA_ERR_OUT_OF_MEMORY)
        log_msg(VELORA_LOG_ERROR, "granite5_ctc: BatchNorm-fusion %s allocation failed — out of memory.",
                m.bn_fold_ctx == nullptr ? "context" : "buffer");
    return st;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr keeps ownership until the release at the end, so every early return frees the
    // model and leaves *out untouched.
    auto model = std::make_unique<Granite5CtcModel>();
    velora_status st = read_model_header_keys(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_granite5_ctc_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    // Every emitted class is decoded as a piece of the tokenizer.
    const int64_t pieces = static_cast<int64_t>(model->vocab.size());
    // Equal counts pass. With 100 pieces an output_dim of 101 is refused, as class 100 would have
    // no piece to decode to.
    if (model->hparams.output_dim > pieces)
        return refuse_load(k_caller, "encoder.output_dim %d exceeds the tokenizer's %lld pieces",
                           model->hparams.output_dim, static_cast<long long>(pieces));
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Granite5CtcModel &m = static_cast<Granite5CtcModel &>(*base);
    velora_status st = install_mel(m, loader);
    if (st != VELORA_OK) return st;
    st = load_planned_weights(m, loader, params, k_caller,
                              [&] { return build_granite5_ctc_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    // Folding comes last because it works on the batch-norm tensors that the call above loaded.
    return fuse_batch_norm(m);
}

} // namespace granite5_ctc
} // namespace velora
