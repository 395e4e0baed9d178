/*
 * Loads a model in two steps. The header step reads the vocabulary, chat tokens and
 * hyper-parameters and derives the audio limit and context figures from them; the weight step
 * needs those values to bind the tensors, pack the decoder's gate/up matrices and set up the front
 * end. Each step returns at the first failing status, and the address of the family's hook table
 * ties the model object to these functions.
 */
#include "arch/funasr_nano/funasr_nano_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "gguf.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace funasr_nano {
namespace {

// VOCABULARY (0x80), ITN (0x20) and the bit the recognition families set (0x08).
constexpr uint32_t k_features = 0xA8;

// Without the low frame rate, lfr_n 6, hop 160 and 16,000 Hz give 6 x 160 x 1000 / 16,000 = 60 ms
// per audio token.
void apply_context_block(velora_model &model, const FunAsrNanoHParams &hp) {
    const int64_t P = hp.dec.max_position_embeddings, hop = hp.fe.hop_length, sr = hp.fe.sample_rate,
                  lfr_n = hp.fe.lfr_n;
    // Leaves the block untouched, valid flag included, and keeps a zero sample rate out of the
    // division below.
    if (P < 1 || hop < 1 || sr < 1 || lfr_n < 1) return;
    LmContextBlock &b = model.lm_context;
    b.valid = true;
    b.max_positions = static_cast<int32_t>(P);
    b.prompt_overhead_tokens = k_prompt_overhead;
    b.generation_reserve_tokens = k_generation_reserve;
    b.ms_per_audio_token = (hp.adaptor.use_low_frame_rate ? k_frames_per_token : 1) * static_cast<double>(lfr_n) *
                           static_cast<double>(hop) * 1000.0 / static_cast<double>(sr);
    // Keys and values account for the factor 2: 8 heads of 64 over 28 layers take 28,672 elements
    // per position. Starting from an int64_t keeps the whole product in 64 bits.
    b.kv_elements_per_position = int64_t{hp.dec.n_kv_heads} * hp.dec.head_dim * hp.dec.n_layers * 2;
}

} // namespace

// Qualified because the member of the same name hides the namespace's table; load_weights later
// compares against this address.
FunAsrNanoModel::FunAsrNanoModel() { this->arch = &velora::funasr_nano::arch; }

FunAsrNanoModel::~FunAsrNanoModel() = default;

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_NONE, k_features);
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Owned here until the last check has passed, so an early return frees the model and *out is
    // written only on success.
    auto model = std::make_unique<FunAsrNanoModel>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st != VELORA_OK) return st;
    // A chat template of the wrong type is logged by the reader and otherwise ignored.
    (void)read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_family, "", model->chat_template);
    if ((st = llm::resolve_chat_tokens(model->vocab, k_family, model->chat)) != VELORA_OK) return st;
    FunAsrNanoHParams &hp = model->hparams;
    if ((st = read_funasr_nano_hparams(loader.gguf, hp)) != VELORA_OK) return st;
    model->caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
    apply_context_block(*model, hp);
    // Copied from the vocabulary after the hyper-parameters are read, since the check below
    // compares the tokenizer's size and end token with the decoder's vocabulary.
    hp.tokenizer_vocab = static_cast<int32_t>(model->vocab.size());
    hp.bos_id = model->vocab.bos_id;
    hp.eos_id = model->vocab.eos_id;
    if ((st = check_decoder_vocabulary(k_family, hp.tokenizer_vocab, hp.dec.vocab_size, hp.eos_id)) != VELORA_OK)
        return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The comparison is what allows the downcast on the next line.
    if (base == nullptr || base->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    FunAsrNanoModel &m = static_cast<FunAsrNanoModel &>(*base);
    // The callback captures by reference, so m.weight_ctx is read when the binding runs inside the
    // loader, not when the lambda is made.
    velora_status st = llm::load_model_weights(
        m, loader, params, k_family, [&] { return build_funasr_nano_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    const llm::DecoderShape shape = decoder_shape(m.hparams);
    // Works on the decoder blocks bound just above, so it cannot be moved ahead of the weight
    // load; any non-zero status ends the load.
    if ((st = llm::pack_decoder_gate_up(m.plan.primary, shape, m.weights.dec_blocks, m.gate_up, k_family))) return st;
    // The file carries no CMVN vectors: a file that asks for CMVN is refused by the front end.
    return sanm_encoder::install_frontend(
        k_family, sanm_encoder::frontend_params(m.hparams.enc, m.hparams.fe, m.hparams.fe.apply_cmvn, {}, {}),
        m.frontend);
}

} // namespace funasr_nano
} // namespace velora
