/*
 * Loads a model in two stages and ties its resources to the model object. load_header creates the
 * object from the metadata, tokenizer and hyper-parameters; load_weights then fills the tensors
 * and builds the front end from the CMVN vectors among them. The second stage depends on the sizes
 * set by the first, and running needs both.
 */
#include "arch/sensevoice/sensevoice_model.h"

#include <memory>
#include <vector>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "metadata.h"

namespace velora {
namespace sensevoice {
namespace {

// ITN (0x20) and the bit the recognition families set (0x08).
constexpr uint32_t k_features = 0x28;

// Copies the first n floats of a tensor to host memory, wherever its backend keeps them. The
// tensor must be loaded and hold at least n floats.
std::vector<float> read_back(const ggml_tensor *t, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

} // namespace

// The address stored here is what load_weights compares before it casts the base pointer to this
// type.
SenseVoiceModel::SenseVoiceModel() { this->arch = &velora::sensevoice::arch; }

// The destructor body runs before the members are destroyed, so the plan and storage still exist
// while the weights are released.
SenseVoiceModel::~SenseVoiceModel() { release_planned_weights(*this); }

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_NONE, k_features);
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    // The object stays in a unique_ptr until the end, so an early return frees it and leaves *out
    // unwritten.
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<SenseVoiceModel>();
    velora_status st = read_model_header_keys(*model, loader, k_default_variant, apply_family_invariants);
    if (st != VELORA_OK) return st;
    model->set_language_aliases({"auto"});
    if ((st = model->vocab.load(loader.gguf)) != VELORA_OK) return st;
    if ((st = read_sensevoice_hparams(loader.gguf, model->hparams)) != VELORA_OK) return st;
    // Needs the tokenizer loaded above. The decoder uses this count as the width of a
    // log-probability row.
    model->hparams.vocab_size = static_cast<int32_t>(model->vocab.size());
    model->caps.max_audio_ms = k_max_audio_ms;
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    SenseVoiceModel &m = static_cast<SenseVoiceModel &>(*base);
    velora_status st = load_planned_weights(
        m, loader, params, k_family, [&] { return build_sensevoice_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    const int64_t d = m.hparams.enc.d_input;
    // This family always applies the file's CMVN: every feature x becomes (x + shift) x scale.
    KaldiFbankParams fp = sanm_encoder::frontend_params(
        m.hparams.enc, m.hparams.fe, true, read_back(m.weights.cmvn_shift, d), read_back(m.weights.cmvn_scale, d));
    // Comes last, because the CMVN vectors can be read back only after the weights are loaded.
    return sanm_encoder::install_frontend(k_family, std::move(fp), m.frontend);
}

} // namespace sensevoice
} // namespace velora
