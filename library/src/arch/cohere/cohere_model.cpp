/*
 * Loads a cohere model in two stages and rewrites some encoder weights for cheaper inference. The
 * header stage creates the model, reads its metadata and hyperparameters and derives the limits
 * and token ids from them. The weights stage needs that filled model: it binds the tensors, then
 * folds the batch norms, fuses the query biases and promotes the pointwise convolutions, stopping
 * at the first failure. The rewrites change the block records in place, so graphs have to be built
 * after them.
 */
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

} // namespace

CohereModel::CohereModel() { this->arch = &velora::cohere::arch; }

// The fused bias copies live in a context and buffer of their own, apart from the loaded weights,
// so the model releases them itself.
CohereModel::~CohereModel() { release_tensors(q_bias_ctx, q_bias_buffer); }

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.features |= transformer_decoder::k_kv_cache_feature_bit;
}

velora_status fuse_batch_norm(CohereModel &m) {
    return transformer_decoder::fold_encoder_batch_norm(m, m.weights.encoder.blocks, m.hparams.enc_d_model, k_caller);
}

// Attention uses the query twice, as (q + u) with the keys and (q + v) with the positions. The
// constant bias inside q can therefore move into both u and v, which saves one addition per block
// at run time: a bias of 0.5 and a u of 0.25 become a u of 0.75. Call it once per model, after the
// weights are loaded, because it reads linear_q_b and ends by clearing it.
velora_status fuse_encoder_q_bias(CohereModel &m) {
    std::vector<CohereBlock> &blocks = m.weights.encoder.blocks;
    if (blocks.empty()) return VELORA_OK;
    // Room for two tensor headers per block plus a little slack; no_alloc is true, so the data
    // goes to the backend buffer allocated below.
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
    // No block has been touched yet at this point, so a failed allocation leaves the original
    // biases in place.
    if (m.q_bias_buffer == nullptr) {
        release_tensors(m.q_bias_ctx, m.q_bias_buffer);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(m.q_bias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t n = static_cast<size_t>(m.hparams.enc_d_model);
    std::vector<float> q(n), u(n), v(n);
    for (size_t i = 0; i < blocks.size(); ++i) {
        CohereBlock &b = blocks[i];
        // The data goes through host vectors because the tensors may lie in device memory. Each
        // transfer moves n floats, so all three tensors must be F32 with enc_d_model elements.
        ggml_backend_tensor_get(b.linear_q_b, q.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_u, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_v, v.data(), 0, n * sizeof(float));
        for (size_t k = 0; k < n; ++k) {
            u[k] += q[k];
            v[k] += q[k];
        }
        ggml_backend_tensor_set(made[i].first, u.data(), 0, n * sizeof(float));
        ggml_backend_tensor_set(made[i].second, v.data(), 0, n * sizeof(float));
        // The block is switched over only after both sums are stored. The query bias has to go at
        // the same time, or it would be added twice.
        b.pos_bias_u = made[i].first;
        b.pos_bias_v = made[i].second;
        b.linear_q_b = nullptr;
    }
    log_msg(VELORA_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", blocks.size());
    return VELORA_OK;
}

velora_status promote_conv_pw_to_f32_on_cpu(CohereModel &m) {
    return transformer_decoder::promote_encoder_pointwise(m, m.weights.encoder.blocks, k_caller);
}

// On failure the unique_ptr frees the half-built model and *out stays unwritten; on success the
// caller owns the model.
velora_status cohere_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<CohereModel>();
    velora_status st = transformer_decoder::read_model_header(*model, loader, "cohere-asr", apply_family_invariants);
    if (st == VELORA_OK) st = read_cohere_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    CohereHParams &hp = model->hparams;
    model->caps.max_audio_ms = cohere_max_audio_ms(hp);
    transformer_decoder::publish_token_context(
        *model, {hp.dec_max_seq_len, k_prompt_tokens, hp.ms_per_frame(), hp.dec_hidden_size, hp.dec_n_layers});
    // The vocabulary size and special ids come from the tokenizer, and build_cohere_weights later
    // holds the embedding to this size.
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
    // The arch pointer identifies the family, which is what makes the downcast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    CohereModel &m = static_cast<CohereModel &>(*base);
    velora_status st =
        transformer_decoder::load_encoder_decoder_weights(m, loader, params, m.hparams.frontend, k_caller, [&m] {
            return build_cohere_weights(m.weight_ctx, m.hparams, m.weights);
        });
    if (st == VELORA_OK) st = fuse_batch_norm(m);
    if (st == VELORA_OK) st = fuse_encoder_q_bias(m);
    if (st == VELORA_OK) st = promote_conv_pw_to_f32_on_cpu(m);
    return st;
}

} // namespace cohere
} // namespace velora
