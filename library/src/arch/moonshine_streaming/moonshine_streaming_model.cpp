/*
 * Loads a model of this family in two stages, metadata first and weights second, and gives
 * sessions checked access to the result. The weight stage builds its tensors from the
 * hyper-parameters that the header stage stored in the model. Both the weight stage and the
 * session accessor compare the arch pointer before casting down to the family's class.
 */
#include "arch/moonshine_streaming/moonshine_streaming_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "gguf.h"
#include "metadata.h"
#include "result_builder.h"

namespace velora {
namespace moonshine_streaming {
namespace {

constexpr const char *k_caller = "moonshine_streaming";
// Feature bit 3: the family decodes on a key/value cache, as the other recognition families.
constexpr uint32_t k_kv_cache_feature_bit = 1u << 3;

// Properties fixed by the family rather than read from the file. The feature bit is OR-ed in, so
// bits already set stay.
void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = k_sample_rate;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.features |= k_kv_cache_feature_bit;
}

} // namespace

MoonshineStreamingModel::MoonshineStreamingModel() { this->arch = &velora::moonshine_streaming::arch; }

MoonshineStreamingModel::~MoonshineStreamingModel() { release_planned_weights(*this); }

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    auto read = [&](MoonshineStreamingModel &m) {
        const velora_status st = read_moonshine_streaming_hparams(loader.gguf, m.hparams);
        // Runs whether or not the read succeeded; the returned status still carries the failure.
        m.caps.max_audio_ms = max_audio_ms(m.hparams);
        return st;
    };
    return load_asr_header<MoonshineStreamingModel>(loader, out, "moonshine-streaming", apply_family_invariants, read);
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &m = static_cast<MoonshineStreamingModel &>(*base);
    return load_planned_weights(m, loader, params, k_caller,
                                [&] { return build_moonshine_streaming_weights(m.weight_ctx, m.hparams, m.weights); });
}

const MoonshineStreamingModel *loaded_model(const velora_session *s) {
    // The arch comparison must come before the static_cast, which performs no check of its own.
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    const auto *m = static_cast<const MoonshineStreamingModel *>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

} // namespace moonshine_streaming
} // namespace velora
