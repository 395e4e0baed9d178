#include "arch/canary/canary_model.h"

#include <memory>
#include <string>
#include <vector>

#include "common/fastconformer/batch_norm_fold.h"
#include "common/load/conformer_model_load.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "teardown.h"

namespace velora {
namespace canary {
namespace {

constexpr const char *k_caller = "canary";
// Feature bit 3: the family decodes on a key/value cache.
constexpr uint32_t k_kv_cache_feature_bit = 1u << 3;
// Tokens kept free for generation in the published token-context block.
constexpr int32_t k_generation_reserve = 512;

void publish_token_context(CanaryModel &m) {
    const CanaryHParams &hp = m.hparams;
    LmContextBlock &c = m.lm_context;
    c.valid = true;
    c.fixed_max_audio = true;
    c.max_positions = hp.dec_max_position;
    c.prompt_overhead_tokens = 0;
    c.generation_reserve_tokens = k_generation_reserve;
    c.ms_per_audio_token = hp.ms_per_frame();
    c.kv_elements_per_position = 2LL * hp.dec_d_model * hp.dec_n_layers;
}

// A transcript prefix is encoded only by the second prompt format, with a vocabulary to encode it.
void publish_prefix_feature(CanaryModel &m) {
    const CanaryHParams &hp = m.hparams;
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
        m.features |= VELORA_FEATURE_TRANSCRIPT_PREFIX;
    else
        m.features &= ~static_cast<uint32_t>(VELORA_FEATURE_TRANSCRIPT_PREFIX);
}

velora_status finish_header(CanaryModel &m) {
    CanaryHParams &hp = m.hparams;
    publish_prefix_feature(m);
    m.caps.max_audio_ms = canary_max_audio_ms(hp);
    publish_token_context(m);
    const int32_t n_pieces = static_cast<int32_t>(m.vocab.size());
    if (n_pieces != hp.vocab_size)
        return refuse_load(k_caller, "tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_pieces,
                           hp.vocab_size);
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id >= 0 ? m.vocab.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0)
        return refuse_load(k_caller, "GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
                                     "regenerate GGUF");
    if (velora_status st = check_token_id(k_caller, "tokenizer.ggml.eos_token_id", hp.eos_id, n_pieces)) return st;
    return check_canary_token_ids(hp, n_pieces);
}

} // namespace

CanaryModel::CanaryModel() { this->arch = &velora::canary::arch; }

CanaryModel::~CanaryModel() {
    release_tensors(bn_fold_ctx, bn_fold_buffer);
    release_tensors(pw_f32_ctx, pw_f32_buffer);
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.features |= k_kv_cache_feature_bit | VELORA_FEATURE_PNC;
}

velora_status fuse_batch_norm(CanaryModel &m) {
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(m.weights.encoder.blocks, m.hparams.enc.d_model, backend,
                                                 fastconformer::k_batch_norm_eps, k_caller, m.bn_fold_ctx,
                                                 m.bn_fold_buffer);
}

velora_status promote_conv_pw_to_f32_on_cpu(CanaryModel &m) {
    return fastconformer::promote_pointwise_to_f32(m.weights.encoder.blocks, m.plan, k_caller, m.pw_f32_ctx,
                                                   m.pw_f32_buffer);
}

velora_status canary_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<CanaryModel>();
    model->variant = loader.variant.empty() ? "canary" : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->set_languages({});

    velora_status st = read_capability_kv(loader.gguf, model->caps);
    if (st == VELORA_OK) st = read_languages_kv(loader.gguf, *model);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_canary_hparams(loader.gguf, model->hparams);
    if (st == VELORA_OK) st = finish_header(*model);
    if (st != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status canary_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    CanaryModel &m = static_cast<CanaryModel &>(*base);
    velora_status st = fastconformer::install_nemo_mel(m.hparams.frontend(), loader.gguf, loader.path, k_caller, m.mel);
    if (st != VELORA_OK) return st;
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, k_caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    st = build_canary_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) st = load_common::init_model_backends(m, m.plan, params, k_caller);
    if (st == VELORA_OK)
        st = load_common::load_weights(loader.path, gguf, m.weight_ctx, m.plan, params, k_caller, m.storage);
    gguf_free(gguf);
    if (st == VELORA_OK) st = fuse_batch_norm(m);
    if (st == VELORA_OK) st = promote_conv_pw_to_f32_on_cpu(m);
    return st;
}

} // namespace canary
} // namespace velora
