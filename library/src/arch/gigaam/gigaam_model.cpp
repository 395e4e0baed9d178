/*
 * Loads a model in two phases that share one GigaamModel: load_header reads the vocabulary,
 * hyper-parameters and capabilities, and load_weights then uses those hyper-parameters to build
 * the tensors, the host decoder copies and the mel front end. The second phase therefore needs a
 * model that the first one has filled.
 */
#include "arch/gigaam/gigaam_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "teardown.h"

namespace velora {
namespace gigaam {
namespace {

constexpr const char *k_caller = "gigaam";
constexpr uint32_t k_family_features = 0xC;
constexpr const char *k_default_variant = "gigaam-v3-e2e-rnnt";

} // namespace

GigaamModel::GigaamModel() { this->arch = &velora::gigaam::arch; }

GigaamModel::~GigaamModel() {
    release_planned_weights(*this);
    // The host decoder uploads the predictor and joint apart from the planned weights, so they
    // need a release of their own.
    host.predictor.release();
    host.joint.release();
}

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_TOKEN, k_family_features);
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<GigaamModel>();
    velora_status st = read_model_header_keys(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_gigaam_hparams(loader.gguf, model->hparams);
    // On failure the unique_ptr frees the half-read model and *out stays untouched; ownership
    // passes to the caller only on success.
    if (st != VELORA_OK) return st;
    if (!model->hparams.language_codes.empty()) {
        model->set_languages(model->hparams.language_codes);
        // "auto" is accepted as a name although the model detects no language; it selects slot 0,
        // the same as giving none.
        model->set_language_aliases({"auto"});
        model->caps.lang_detect = false;
    }
    model->caps.max_audio_ms = 0; // long inputs are encoded in windows
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch pointer serves as the type tag that makes the downcast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    GigaamModel &m = static_cast<GigaamModel &>(*base);
    velora_status st = load_planned_weights(m, loader, params, k_caller,
                                            [&] { return build_gigaam_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    // This step and the mel set-up read tensor contents, so both must follow the weight load.
    if ((st = build_host_decoder_weights(m.weights, m.hparams, m.host)) != VELORA_OK) return st;
    m.mel.init(m.hparams, m.weights);
    return VELORA_OK;
}

} // namespace gigaam
} // namespace velora
