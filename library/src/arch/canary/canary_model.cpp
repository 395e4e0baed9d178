/*
 * Loads a canary model in two stages and publishes what it can do. The header stage creates the
 * model, reads the shared header and the hyperparameters, then derives limits and checks token ids
 * against the tokenizer. The weight stage works on that same object: it binds the tensors by the
 * stored hyperparameters and then rewrites some encoder weights. A failing step ends its stage and
 * its status is returned.
 */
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

// A transcript prefix is encoded only by the second prompt format, with a vocabulary to encode it.
void publish_prefix_feature(CanaryModel &m) {
    // The bit is cleared as well as set, so the result depends on the hyperparameters alone:
    // "canary2" without single_sp and without language codes ends with it off.
    const CanaryHParams &hp = m.hparams;
    if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty()))
        m.features |= VELORA_FEATURE_TRANSCRIPT_PREFIX;
    else
        m.features &= ~static_cast<uint32_t>(VELORA_FEATURE_TRANSCRIPT_PREFIX);
}

velora_status finish_header(CanaryModel &m) {
    CanaryHParams &hp = m.hparams;
    publish_prefix_feature(m);
    // The audio limit and the token context are both computed from hp, so read_canary_hparams must
    // have succeeded before this.
    m.caps.max_audio_ms = canary_max_audio_ms(hp);
    transformer_decoder::publish_token_context(
        m, {hp.dec_max_position, 0, hp.ms_per_frame(), hp.dec_d_model, hp.dec_n_layers});
    // The embedding and the head are bound with vocab_size entries while token ids come from the
    // tokenizer, so the two counts must agree exactly.
    const int32_t n_pieces = static_cast<int32_t>(m.vocab.size());
    if (n_pieces != hp.vocab_size)
        return refuse_load(k_caller, "tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", n_pieces,
                           hp.vocab_size);
    hp.bos_id = m.vocab.bos_id;
    // The tokenizer's own end token wins; with eos_id -1 and endoftext_id 3, decoding ends on 3.
    hp.eos_id = m.vocab.eos_id >= 0 ? m.vocab.eos_id : hp.endoftext_id;
    if (hp.eos_id < 0)
        return refuse_load(k_caller, "GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
                                     "regenerate GGUF");
    if (velora_status st = check_token_id(k_caller, "tokenizer.ggml.eos_token_id", hp.eos_id, n_pieces)) return st;
    return check_canary_token_ids(hp, n_pieces);
}

} // namespace

CanaryModel::CanaryModel() { this->arch = &velora::canary::arch; }

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = true;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.features |= transformer_decoder::k_kv_cache_feature_bit | VELORA_FEATURE_PNC;
}

velora_status fuse_batch_norm(CanaryModel &m) {
    return transformer_decoder::fold_encoder_batch_norm(m, m.weights.encoder.blocks, m.hparams.enc.d_model, k_caller);
}

velora_status promote_conv_pw_to_f32_on_cpu(CanaryModel &m) {
    return transformer_decoder::promote_encoder_pointwise(m, m.weights.encoder.blocks, k_caller);
}

velora_status canary_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<CanaryModel>();
    velora_status st = transformer_decoder::read_model_header(*model, loader, "canary", apply_family_invariants);
    if (st == VELORA_OK) st = read_canary_hparams(loader.gguf, model->hparams);
    if (st == VELORA_OK) st = finish_header(*model);
    // On failure the unique_ptr frees the half-filled model and *out stays unwritten; on success
    // release() hands ownership to the caller.
    if (st != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status canary_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch pointer identifies the family, so it is compared before the downcast, which
    // performs no check of its own.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    CanaryModel &m = static_cast<CanaryModel &>(*base);
    velora_status st =
        transformer_decoder::load_encoder_decoder_weights(m, loader, params, m.hparams.frontend(), k_caller, [&m] {
            return build_canary_weights(m.weight_ctx, m.hparams, m.weights);
        });
    // Both rewrites walk m.weights.encoder.blocks, which the binding callback above fills, so they
    // must follow it.
    if (st == VELORA_OK) st = fuse_batch_norm(m);
    if (st == VELORA_OK) st = promote_conv_pw_to_f32_on_cpu(m);
    return st;
}

} // namespace canary
} // namespace velora
