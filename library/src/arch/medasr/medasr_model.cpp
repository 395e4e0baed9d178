/*
 * Builds a medasr model in two stages and releases it again. load_header creates the object from
 * metadata alone: header keys, vocabulary, hyperparameters and the audio limit derived from them.
 * load_weights then completes that same object: it loads the planned weights, folds the batch
 * norms into extra tensors and builds the mel front end from the loaded window and filter bank.
 * The stages cannot be swapped, because the weight catalog is built from the hyperparameters and
 * the front end reads tensor data. The run hooks refuse a model whose front end or backend list is
 * still empty.
 */
#include "arch/medasr/medasr_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "gguf.h"
#include "graph_exec.h"
#include "log.h"
#include "metadata.h"
#include "teardown.h"

namespace velora {
namespace medasr {
namespace {

constexpr const char *k_caller = "medasr";
constexpr uint32_t k_family_features = 0x08;

// The fold gets the last backend of the plan, or null when the plan is empty. Its context and
// buffer are stored in the model, which keeps them until its destructor runs.
velora_status fold_batch_norms(MedAsrModel &m, const RawBatchNorms &norms) {
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(norms, m.hparams.hidden, backend, k_batch_norm_eps, k_caller,
                                                 m.bn_fold_ctx, m.bn_fold_buffer);
}

void install_mel(MedAsrModel &m) {
    std::vector<float> window, filterbank;
    graph_exec::read_f32(m.weights.window, 0, ggml_nelements(m.weights.window), window);
    graph_exec::read_f32(m.weights.mel_filterbank, 0, ggml_nelements(m.weights.mel_filterbank), filterbank);
    m.mel.reset();
    m.mel.emplace(medasr_mel_config(m.hparams, window, filterbank));
}

} // namespace

MedAsrModel::MedAsrModel() { this->arch = &velora::medasr::arch; }

MedAsrModel::~MedAsrModel() {
    // The fold was made with a backend of the plan, so its tensors are released while that plan is
    // still intact.
    release_derived_tensors(bn_fold_ctx, bn_fold_buffer);
    // Weight buffers go before the backends that own them.
    release_planned_weights(*this);
    mel.reset();
}

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.lang_detect = false;
    model.caps.translate = false;
    model.caps.streaming = false;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_TOKEN;
    model.features |= k_family_features;
}

MelConfig medasr_mel_config(const MedAsrHParams &hp, const std::vector<float> &window,
                            const std::vector<float> &filterbank_bin_major) {
    MelConfig c = mel_config(hp.fe);
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    c.global_log_mel_max = 1.5f;
    c.top_db = 0.0f;
    c.ceil_frames = false;
    c.window_coeffs = window;
    const size_t mels = static_cast<size_t>(hp.fe.num_mels), bins = static_cast<size_t>(hp.fe.n_fft / 2 + 1);
    c.filterbank.assign(mels * bins, 0.0f);
    // A bank of another size leaves the zeros in place. With 128 mels and 257 bins, the weight of
    // bin 2 for mel 5 moves from 2 * 128 + 5 = 261 to 5 * 257 + 2 = 1287.
    if (filterbank_bin_major.size() == mels * bins)
        for (size_t b = 0; b < bins; ++b)
            for (size_t m = 0; m < mels; ++m)
                c.filterbank[m * bins + b] = filterbank_bin_major[b * mels + m];
    return c;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<MedAsrModel>();
    velora_status st = read_model_header_keys(*model, loader, "medasr", apply_family_invariants);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_medasr_hparams(loader.gguf, model->hparams);
    // On failure the unique_ptr destroys the partly read model and *out is left as it was.
    if (st != VELORA_OK) return st;
    model->caps.max_audio_ms = medasr_max_audio_ms(model->hparams);
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The constructor sets arch to this family's table, so comparing the pointer is what makes the
    // downcast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    MedAsrModel &m = static_cast<MedAsrModel &>(*base);
    // The raw batch-norm statistics belong to this load alone: concurrent loads share nothing.
    RawBatchNorms norms;
    velora_status st = load_planned_weights(
        m, loader, params, k_caller, [&] { return build_medasr_weights(m.weight_ctx, m.hparams, m.weights, norms); });
    // The fold computes from the raw statistics, so it has to wait until the weights are loaded.
    if (st == VELORA_OK) st = fold_batch_norms(m, norms);
    if (st != VELORA_OK) return st;
    install_mel(m);
    return VELORA_OK;
}

} // namespace medasr
} // namespace velora
