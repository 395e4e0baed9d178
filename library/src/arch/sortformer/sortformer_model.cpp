/*
 * Loads a sortformer diarizer in two steps and frees what they created. The header step reads the
 * hyperparameters and derives the encoder's from them. The weight step relies on both: it binds
 * the tensors, builds the mel front end and then fuses batch norm into the encoder blocks.
 */
#include "arch/sortformer/sortformer_model.h"

#include <memory>

#include "common/fastconformer/batch_norm_fold.h"
#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "gguf.h"
#include "log.h"
#include "records.h"
#include "teardown.h"

namespace velora {
namespace sortformer {
namespace {

constexpr const char *k_caller = "sortformer";
constexpr const char *k_default_variant = "diar_streaming_sortformer_4spk-v2.1";
constexpr uint32_t k_family_feature = 8;

} // namespace

SortformerModel::SortformerModel() { this->arch = &velora::sortformer::arch; }

SortformerModel::~SortformerModel() {
    // The fused tensors have their own context and buffer, so they are released apart from the
    // planned weights.
    release_derived_tensors(bn_fold_ctx, bn_fold_buffer);
    release_planned_weights(*this);
    mel.reset();
}

velora_status sortformer_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_role_header<SortformerModel>(
        loader, out, k_default_variant, VELORA_ROLE_DIARIZE, k_family_feature, [&](SortformerModel &m) {
            const velora_status st = read_sortformer_hparams(loader.gguf, m.hparams);
            // Derived only after a successful read, so the encoder's settings do not come from
            // half-filled hyperparameters.
            if (st == VELORA_OK) m.encoder = encoder_hparams(m.hparams);
            return st;
        });
}

velora_status sortformer_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast to SortformerModel below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    SortformerModel &m = static_cast<SortformerModel &>(*base);
    const velora_status st = load_planned_weights(m, loader, params, k_caller, [&] {
        velora_status bound = bind_sortformer_encoder(m.weight_ctx, m.encoder, m.encoder_weights, nullptr);
        if (bound == VELORA_OK) bound = build_sortformer_weights(m.weight_ctx, m.hparams, m.weights, nullptr);
        // Every tensor is checked before the front end derives its tables.
        if (bound == VELORA_OK) {
            m.mel.reset();
            m.mel.emplace(diarizer_mel_config(m.hparams));
        }
        return bound;
    });
    // Fusing waits until the whole load has succeeded; the callback above only binds tensors and
    // builds the mel tables.
    if (st != VELORA_OK) return st;
    // The plan's last backend is passed on, or null when the plan is empty.
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(m.encoder_weights.blocks, m.encoder.d_model, backend,
                                                 fastconformer::k_batch_norm_eps, k_caller, m.bn_fold_ctx,
                                                 m.bn_fold_buffer);
}

bool sortformer_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == VELORA_EXT_SLOT_DIARIZE && kind == ext_kind("SFDR");
}

} // namespace sortformer
} // namespace velora
