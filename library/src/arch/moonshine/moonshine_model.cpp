/*
 * Loads a moonshine model in two steps: the header step creates the model object and reads its
 * hyper-parameters, and the weights step then sizes and fills the tensors from them. The second
 * step relies on the hparams the first one left in the object.
 */
#include "arch/moonshine/moonshine_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "result_builder.h"

namespace velora {
namespace moonshine {
namespace {

constexpr const char *k_caller = "moonshine";
// Feature bit 3: the family decodes on a key/value cache (a bit the feature list leaves unnamed).
constexpr uint32_t k_kv_cache_feature_bit = 1u << 3;
// Each decoder position covers at most a quarter second of audio.
constexpr int64_t k_ms_per_position = 250;

} // namespace

MoonshineModel::MoonshineModel() { this->arch = &velora::moonshine::arch; }

MoonshineModel::~MoonshineModel() { release_planned_weights(*this); }

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_NONE, k_kv_cache_feature_bit);
}

velora_status moonshine_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_asr_header<MoonshineModel>(loader, out, "moonshine", apply_family_invariants, [&](MoonshineModel &m) {
        const velora_status st = read_moonshine_hparams(loader.gguf, m.hparams);
        const int32_t P = m.hparams.max_positions;
        // Derived even when the read failed, hence the guard on P; st still decides the outcome.
        // With 194 positions the limit is 194 x 250 = 48500 ms.
        m.caps.max_audio_ms = P > 0 ? static_cast<int64_t>(P) * k_ms_per_position : 0;
        return st;
    });
}

velora_status moonshine_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    MoonshineModel &m = static_cast<MoonshineModel &>(*base);
    // The builder runs as a callback and creates its tensors in the model's own weight_ctx.
    return load_planned_weights(m, loader, params, k_caller,
                                [&] { return build_moonshine_weights(m.weight_ctx, m.hparams, m.weights); });
}

} // namespace moonshine
} // namespace velora
