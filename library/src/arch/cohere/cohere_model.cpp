#include "arch/cohere/cohere_model.h"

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
namespace cohere {
namespace {

constexpr const char *k_caller = "cohere";
// Feature bit 3: the family decodes on a key/value cache.
constexpr uint32_t k_kv_cache_feature_bit = 1u << 3;
// Tokens kept free for generation in the published token-context block.
constexpr int32_t k_generation_reserve = 512;

void publish_token_context(CohereModel &m) {
    const CohereHParams &hp = m.hparams;
    if (hp.dec_max_seq_len <= 0 || hp.enc_subsampling_factor <= 0 || hp.frontend.hop_length <= 0 ||
        hp.frontend.sample_rate <= 0)
        return;
    LmContextBlock &c = m.lm_context;
    c.valid = true;
    c.fixed_max_audio = true;
    c.max_positions = hp.dec_max_seq_len;
    c.prompt_overhead_tokens = k_prompt_tokens;
    c.generation_reserve_tokens = k_generation_reserve;
    c.ms_per_audio_token = hp.ms_per_frame();
    c.kv_elements_per_position = 2LL * hp.dec_hidden_size * hp.dec_n_layers;
}

} // namespace

CohereModel::CohereModel() { this->arch = &velora::cohere::arch; }

CohereModel::~CohereModel() {
    release_tensors(q_bias_ctx, q_bias_buffer);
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
    model.caps.translate = false;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.features |= k_kv_cache_feature_bit;
}

velora_status fuse_batch_norm(CohereModel &m) {
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(m.weights.encoder.blocks, m.hparams.enc_d_model, backend,
                                                 fastconformer::k_batch_norm_eps, k_caller, m.bn_fold_ctx,
                                                 m.bn_fold_buffer);
}

velora_status fuse_encoder_q_bias(CohereModel &m) {
    std::vector<CohereBlock> &blocks = m.weights.encoder.blocks;
    if (blocks.empty()) return VELORA_OK;
    ggml_init_params ip{(2 * blocks.size()) * ggml_tensor_overhead() + 256, nullptr, true};
    m.q_bias_ctx = ggml_init(ip);
    if (m.q_bias_ctx == nullptr) return VELORA_ERR_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> made;
    for (CohereBlock &b : blocks) {
        ggml_tensor *u = ggml_dup_tensor(m.q_bias_ctx, b.pos_bias_u);
        ggml_tensor *v = ggml_dup_tensor(m.q_bias_ctx, b.pos_bias_v);
        ggml_set_name(u, ggml_get_name(b.pos_bias_u));
        ggml_set_name(v, ggml_get_name(b.pos_bias_v));
        made.emplace_back(u, v);
    }
    m.q_bias_buffer = ggml_backend_alloc_ctx_tensors(m.q_bias_ctx, m.plan.primary);
    if (m.q_bias_buffer == nullptr) {
        release_tensors(m.q_bias_ctx, m.q_bias_buffer);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.q_bias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t n = static_cast<size_t>(m.hparams.enc_d_model);
    std::vector<float> q(n), u(n), v(n);
    for (size_t i = 0; i < blocks.size(); ++i) {
        CohereBlock &b = blocks[i];
        ggml_backend_tensor_get(b.linear_q_b, q.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, n * sizeof(float));
        for (size_t k = 0; k < n; ++k) {
            u[k] += q[k];
            v[k] += q[k];
        }
        ggml_backend_tensor_set(made[i].first, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(made[i].second, v.data(), 0, n * sizeof(float));
        b.pos_bias_u = made[i].first;
        b.pos_bias_v = made[i].second;
        b.linear_q_b = nullptr;
    }
    log_msg(VELORA_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
    return VELORA_OK;
}

velora_status promote_conv_pw_to_f32_on_cpu(CohereModel &m) {
    return fastconformer::promote_pointwise_to_f32(m.weights.encoder.blocks, m.plan, k_caller, m.pw_f32_ctx,
                                                   m.pw_f32_buffer);
}

velora_status cohere_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<CohereModel>();
    model->variant = loader.variant.empty() ? "cohere-asr" : loader.variant;
    model->backend_name.clear();
    apply_family_invariants(*model);
    model->set_languages({});

    velora_status st = read_capability_kv(loader.gguf, model->caps);
    if (st == VELORA_OK) st = read_languages_kv(loader.gguf, *model);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read_cohere_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    CohereHParams &hp = model->hparams;
    model->caps.max_audio_ms = cohere_max_audio_ms(hp);
    publish_token_context(*model);
    hp.vocab_size = static_cast<int32_t>(model->vocab.size());
    hp.bos_id = model->vocab.bos_id;
    hp.eos_id = model->vocab.eos_id;
    if (hp.eos_id < 0) {
        log_msg(VELORA_LOG_ERROR,
                "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
        return VELORA_ERR_GGUF_LOAD;
    }
    if (velora_status s2 = check_token_id(k_caller, "tokenizer.ggml.eos_token_id", hp.eos_id, hp.vocab_size)) return s2;
    *out = model.release();
    return VELORA_OK;
}

velora_status cohere_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    CohereModel &m = static_cast<CohereModel &>(*base);
    velora_status st = fastconformer::install_nemo_mel(m.hparams.frontend, loader.gguf, loader.path, k_caller, m.mel);
    if (st != VELORA_OK) return st;
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, k_caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    st = build_cohere_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) st = load_common::init_model_backends(m, m.plan, params, k_caller);
    if (st == VELORA_OK)
        st = load_common::load_weights(loader.path, gguf, m.weight_ctx, m.plan, params, k_caller, m.storage);
    gguf_free(gguf);
    if (st == VELORA_OK) st = fuse_batch_norm(m);
    if (st == VELORA_OK) st = fuse_encoder_q_bias(m);
    if (st == VELORA_OK) st = promote_conv_pw_to_f32_on_cpu(m);
    return st;
}

} // namespace cohere
} // namespace velora
