/*
 * Turns an opened GGUF file into a usable model in two steps. load_header works from metadata
 * alone: it reads the tokenizer and hyper-parameters, checks them against each other and sets the
 * context limits. load_weights must come second, since it sizes the mel front end and the tensors
 * from the hparams that the header step filled. It then folds the encoder's batch norms and packs
 * the decoder's gate and up weights, and the first failing step ends the load.
 */
#include "arch/granite_nar/nar_model.h"

#include <memory>

#include "common/audio/frontend_keys.h"
#include "common/granite_conformer/stacked_mel.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace granite_nar {
namespace {

constexpr const char *k_caller = "granite_nar";
constexpr uint32_t k_feature_bit3 = 1u << 3;
constexpr float k_bn_eps = 1e-5f;

void apply_context_limits(velora_model &m, const GraniteNarHParams &hp) {
    m.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    m.lm_context = LmContextBlock{};
    const int32_t q = queries_per_window(hp);
    // The block was reset just above, so returning here leaves it not valid. The test also keeps q
    // and sample_rate from being zero divisors below.
    if (q < 1 || hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 || hp.max_position_embeddings <= 0) return;
    LmContextBlock &b = m.lm_context;
    b.valid = true;
    b.max_positions = hp.max_position_embeddings;
    b.prompt_overhead_tokens = 0;
    b.generation_reserve_tokens = k_generation_reserve;
    // Each encoder frame counts as two hops. With block_size 15, q 3, hop 160 and 16000 Hz, a
    // token spans 5 frames, 10 hops, 100 ms.
    b.ms_per_audio_token =
        2.0 * (static_cast<double>(hp.block_size) / q) * hp.frontend.hop_length * 1000.0 / hp.frontend.sample_rate;
    // Counted in elements, not bytes; the factor 2 covers keys and values.
    b.kv_elements_per_position = int64_t{hp.n_kv_heads} * hp.text_head_dim * hp.text_n_layers * 2;
}

FrontendHParams frontend_of(const GraniteNarHParams &hp) {
    FrontendHParams fe = hp.frontend;
    // The band's upper edge is derived rather than read: half the sample rate, so 8000 at 16000
    // Hz.
    fe.f_max = static_cast<float>(hp.frontend.sample_rate) * 0.5f;
    return fe;
}

velora_status install_mel(GraniteNarModel &m, const Loader &loader) {
    // The sizes the front end's tables are made from; the names are the front end's to judge.
    FrontendRules rules;
    rules.band = false;
    const FrontendHParams fe = frontend_of(m.hparams);
    if (velora_status st = validate_frontend(fe, rules, k_caller)) return st;
    return granite_conformer::install_mel(loader.gguf, loader.path, mel_config(fe), k_caller, m.mel);
}

} // namespace

GraniteNarModel::GraniteNarModel() { this->arch = &velora::granite_nar::arch; }

GraniteNarModel::~GraniteNarModel() { granite_conformer::free_folded_norms(bn_ctx, bn_buf); }

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.features |= k_feature_bit3;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr frees the model on every early return; *out is written only after all checks
    // pass.
    auto model = std::make_unique<GraniteNarModel>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = read_granite_nar_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    GraniteNarHParams &hp = model->hparams;
    hp.bos_id = model->vocab.bos_id;
    hp.eos_id = model->vocab.eos_id;
    // The run builds its slots with this id and drops it from the output, so a model without it
    // cannot be decoded.
    if (hp.eos_id < 0) return refuse_load(k_caller, "tokenizer has no eos_token_id");
    const int32_t pieces = static_cast<int32_t>(model->vocab.size());
    if (pieces != hp.vocab_size)
        return refuse_load(k_caller, "tokenizer vocab (%d) != dec_vocab_size (%d)", pieces, hp.vocab_size);
    // The draft's ids (the BPE classes, one down when the blank is class 0) index the token embedding.
    const int64_t draft_ids = int64_t{hp.bpe_output_dim} - (hp.bpe_blank_id == 0 ? 1 : 0);
    // With a vocabulary of 100 and 101 classes, blank 0 leaves 100 ids and passes; any other blank
    // leaves 101 and is refused.
    if (draft_ids > hp.vocab_size)
        return refuse_load(k_caller, "bpe_output_dim (%d) gives draft ids beyond the vocabulary (%d)",
                           hp.bpe_output_dim, hp.vocab_size);
    apply_context_limits(*model, hp);
    *out = model.release();
    return VELORA_OK;
}

velora_status fuse_batch_norm(GraniteNarModel &m) {
    if (m.weights.enc.blocks.empty()) return VELORA_OK;
    return granite_conformer::fold_batch_norms(m.weights.enc, encoder_geometry(m.hparams), m.plan.backends.back(),
                                               k_bn_eps, k_caller, m.bn_ctx, m.bn_buf);
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the downcast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    GraniteNarModel &m = static_cast<GraniteNarModel &>(*base);
    velora_status st = install_mel(m, loader);
    if (st == VELORA_OK)
        st = llm::load_model_weights(m, loader, params, k_caller,
                                     [&] { return build_granite_nar_weights(m.weight_ctx, m.hparams, m.weights); });
    // Folding reads the encoder weights, so it has to follow their loading.
    if (st == VELORA_OK) st = fuse_batch_norm(m);
    if (st != VELORA_OK) return st;
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace granite_nar
} // namespace velora
