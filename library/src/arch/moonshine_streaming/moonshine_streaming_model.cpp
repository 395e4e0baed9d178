#include "arch/moonshine_streaming/moonshine_streaming_model.h"

#include <memory>

#include "gguf.h"
#include "metadata.h"
#include "result_builder.h"

namespace velora {
namespace moonshine_streaming {
namespace {

constexpr const char *k_caller = "moonshine_streaming";
// Feature bit 3: the family decodes on a key/value cache, as the other recognition families.
constexpr uint32_t k_kv_cache_feature_bit = 1u << 3;

} // namespace

MoonshineStreamingModel::MoonshineStreamingModel() { this->arch = &velora::moonshine_streaming::arch; }

MoonshineStreamingModel::~MoonshineStreamingModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    plan.release();
    primary_backend = nullptr;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<MoonshineStreamingModel>();
    model->variant = loader.variant.empty() ? "moonshine-streaming" : loader.variant;
    model->caps.sample_rate = k_sample_rate;
    model->caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model->caps.translate = false;
    model->caps.streaming = true;
    model->features |= k_kv_cache_feature_bit;
    model->set_languages({});

    velora_status st = read_capability_kv(loader.gguf, model->caps);
    if (st == VELORA_OK) st = read_languages_kv(loader.gguf, *model);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_moonshine_streaming_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    model->caps.max_audio_ms = max_audio_ms(model->hparams);
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &m = static_cast<MoonshineStreamingModel &>(*base);
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, k_caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    velora_status st = build_moonshine_streaming_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) st = load_common::init_model_backends(m, m.plan, params, k_caller);
    if (st == VELORA_OK)
        st = load_common::load_weights(loader.path, gguf, m.weight_ctx, m.plan, params, k_caller, m.storage);
    gguf_free(gguf);
    return st;
}

const MoonshineStreamingModel *loaded_model(const velora_session *s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    const auto *m = static_cast<const MoonshineStreamingModel *>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

} // namespace moonshine_streaming
} // namespace velora
