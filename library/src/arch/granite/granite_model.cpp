/*
 * Loads a model in two phases that share one GraniteModel. load_header turns the GGUF metadata
 * into capabilities, chat token ids and checked hyper-parameters, and hands the object out when
 * all of that succeeded. load_weights then relies on those hyper-parameters to set up the mel
 * front end, build the weight tensors, fold the encoder's batch norms and pack the decoder's gate
 * tensors, so it has to run second and on the same object.
 */
#include "arch/granite/granite_model.h"

#include <memory>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/granite_conformer/stacked_mel.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace granite {
namespace {

constexpr const char *k_caller = "granite";
constexpr uint32_t k_feature_bit3 = 1u << 3;
// Together with k_generation_reserve this makes 64 + 256 = 320, the k_context_reserve that
// granite_max_audio_ms subtracts; change the three together or the two context limits disagree.
constexpr int32_t k_prompt_overhead = 64;
constexpr int32_t k_generation_reserve = 256;
constexpr float k_bn_eps = 1e-5f;

// Needs the family defaults in place first: a flag that is absent reads as false and takes away
// what the defaults granted.
velora_status read_feature_flags(const Loader &loader, velora_model &m) {
    struct Flag {
        const char *key;
        uint32_t bit; // 0: the word-timestamp claim
    };
    const Flag flags[] = {{"stt.capability.word_timestamps", 0},
                          {"stt.capability.speaker_diarization", VELORA_FEATURE_DIARIZATION},
                          {"stt.capability.vocabulary", VELORA_FEATURE_VOCABULARY},
                          {"stt.capability.transcript_prefix", VELORA_FEATURE_TRANSCRIPT_PREFIX}};
    for (const Flag &f : flags) {
        bool on = false;
        if (velora_status st = read_optional_bool_kv(loader.gguf, f.key, k_caller, false, on)) return st;
        // This row can only lower the claim: true keeps the timestamp kind set earlier, false or
        // absent drops it to NONE.
        if (f.bit == 0) {
            if (!on) m.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
        } else if (on) {
            m.features |= f.bit;
        } else {
            m.features &= ~f.bit;
        }
    }
    return VELORA_OK;
}

// Reads hyper-parameters, so it has to follow read_granite_hparams. When the time per token is
// undefined, the block keeps its default state and is not marked valid.
void apply_context_limits(velora_model &m, const GraniteHParams &hp) {
    m.caps.max_audio_ms = granite_max_audio_ms(hp);
    m.lm_context = LmContextBlock{};
    const double ms = ms_per_audio_token(hp);
    if (ms <= 0.0 || hp.dec_max_position_embeddings <= 0) return;
    LmContextBlock &b = m.lm_context;
    b.valid = true;
    b.max_positions = hp.dec_max_position_embeddings;
    b.prompt_overhead_tokens = k_prompt_overhead;
    b.generation_reserve_tokens = k_generation_reserve;
    b.ms_per_audio_token = ms;
    // Keys and values give the factor 2. With 4 KV heads of 128 over 40 layers a position takes 2
    // * 4 * 128 * 40 = 40960 elements; the leading int64_t keeps the product in 64 bits.
    b.kv_elements_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
}

velora_status install_mel(GraniteModel &m, const Loader &loader) {
    return granite_conformer::install_mel(loader.gguf, loader.path, mel_config(frontend_of(m.hparams)), k_caller,
                                          m.mel);
}

} // namespace

GraniteModel::GraniteModel() { this->arch = &velora::granite::arch; }

// The folded norms sit behind raw handles that load_weights fills, so they need an explicit
// release here.
GraniteModel::~GraniteModel() { granite_conformer::free_folded_norms(bn_ctx, bn_buf); }

// Defaults for the whole family; read_feature_flags may afterwards withdraw word timestamps for a
// particular file.
void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_WORD;
    model.caps.translate = true;
    model.features |= k_feature_bit3;
}

velora_status resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat) {
    const struct {
        const char *piece;
        int32_t *id;
    } required[] = {{"<|audio|>", &chat.audio}, {"<|end_of_text|>", &chat.end_of_text}, {"<|pad|>", &chat.pad}};
    for (const auto &r : required) {
        *r.id = vocab.find(r.piece);
        // A negative id means the piece was not found; the first one missing, in table order, ends
        // the load.
        if (*r.id < 0) return refuse_load(k_caller, "tokenizer missing required piece \"%s\"", r.piece);
    }
    // Optional: a negative id here makes build_granite_affixes use the plain USER/ASSISTANT form.
    chat.start_of_role = vocab.find("<|start_of_role|>");
    chat.end_of_role = vocab.find("<|end_of_role|>");
    return VELORA_OK;
}

// *out is written on success alone; on an earlier return the unique_ptr destroys the half-read
// model.
velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<GraniteModel>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = read_feature_flags(loader, *model);
    if (st != VELORA_OK) return st;
    // A chat template of the wrong type is logged by the reader and otherwise ignored.
    (void)read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_caller, "", model->chat_template);
    st = resolve_chat_tokens(model->vocab, model->chat);
    if (st == VELORA_OK) st = read_granite_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    GraniteHParams &hp = model->hparams;
    apply_context_limits(*model, hp);
    hp.bos_id = model->vocab.bos_id;
    hp.eos_id = model->vocab.eos_id;
    hp.pad_id = model->chat.pad;
    hp.n_vocab = static_cast<int32_t>(model->vocab.size());
    // Tokenizer ids index the decoder's vocabulary, so both sizes must be equal, not merely
    // compatible.
    if (hp.n_vocab != hp.dec_vocab_size)
        return refuse_load(k_caller, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab, hp.dec_vocab_size);
    if (hp.eos_id < 0) return refuse_load(k_caller, "tokenizer has no eos_token_id");
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The constructor stores this arch address, so the comparison is what justifies the
    // static_cast below.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    GraniteModel &m = static_cast<GraniteModel &>(*base);
    velora_status st = install_mel(m, loader);
    if (st == VELORA_OK)
        st = llm::load_model_weights(m, loader, params, k_caller,
                                     [&] { return build_granite_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    // The fold reads the statistics back and keeps its tensors on the CPU backend, listed last.
    st = granite_conformer::fold_batch_norms(m.weights.enc, encoder_geometry(m.hparams), m.plan.backends.back(),
                                             k_bn_eps, k_caller, m.bn_ctx, m.bn_buf);
    if (st != VELORA_OK) return st;
    // Comes after the weights are loaded, because it works on the decoder blocks they fill.
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace granite
} // namespace velora
