/*
 * Loads a voxtral model in two steps. load_header builds the model object from the file's
 * metadata: hyperparameters, vocabulary, context block and prompt ids. load_weights later fills
 * that same object with the mel front end, the weight tensors and the packed decoder gate/up
 * pairs. The header step must come first, since the tensor shapes and the front end are taken from
 * the hyperparameters it reads. Both steps stop at the first failing status.
 */
#include "arch/voxtral/voxtral_model.h"

#include <memory>
#include <vector>

#include "common/llm/model_setup.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace voxtral {
namespace {

constexpr const char *k_caller = "voxtral";
// Bit 3 (left unnamed by the feature list) and instructions.
constexpr uint32_t k_features = (1u << 3) | VELORA_FEATURE_INSTRUCT;

// The token-context block, when the file's sizes state one.
void apply_context_block(velora_model &model, const VoxtralHParams &hp) {
    // Reset first, so that the early return below leaves a block that is not marked valid.
    model.lm_context = LmContextBlock{};
    const int32_t P = hp.enc.max_source_positions, k = hp.downsample, frames = hp.frontend.nb_max_frames;
    const int32_t hop = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    // k > P is refused because P / k is an integer division: it would give 0 and then divide the
    // milliseconds below by zero.
    if (P < 1 || k < 1 || k > P || hp.dec_max_positions < 1 || frames < 1 || hop < 1 || sr < 1) return;
    LmContextBlock &b = model.lm_context;
    b.valid = true;
    b.max_positions = hp.dec_max_positions;
    b.prompt_overhead_tokens = k_prompt_overhead;
    b.generation_reserve_tokens = k_generation_reserve;
    // Length of one window in milliseconds over the audio tokens it yields. With 3000 frames, hop
    // 160, 16000 Hz, P = 1500 and k = 4: 30000 ms / 375 = 80 ms per token.
    b.ms_per_audio_token = static_cast<double>(frames) * hop * 1000.0 / sr / static_cast<double>(P / k);
    // The factor 2 counts keys and values; int64_t leads the product so that all of it is computed
    // in 64 bits.
    b.kv_elements_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
}

} // namespace

// load_weights compares this pointer before it downcasts. The qualified name is needed because
// plain arch would find the member here.
VoxtralModel::VoxtralModel() { this->arch = &velora::voxtral::arch; }

VoxtralModel::~VoxtralModel() = default;

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.caps.translate = true;
    // Or-ed in, so feature bits that are already set survive.
    model.features |= k_features;
}

velora_status resolve_specials(const Tokenizer &vocab, const VoxtralHParams &hp, PromptSpecials &out) {
    (void)hp;
    // Pairs a token's text with the member that receives its id, so one loop resolves and reports
    // them all.
    struct Piece {
        const char *text;
        int32_t PromptSpecials::*slot;
    };
    static const Piece pieces[] = {{"[INST]", &PromptSpecials::inst},
                                   {"[BEGIN_AUDIO]", &PromptSpecials::begin_audio},
                                   {"[/INST]", &PromptSpecials::inst_end},
                                   {"[TRANSCRIBE]", &PromptSpecials::transcribe}};
    for (const Piece &p : pieces) {
        out.*(p.slot) = vocab.find(p.text);
        if (out.*(p.slot) < 0) return refuse_load(k_caller, "control token \"%s\" not in tokenizer", p.text);
    }
    out.bos = vocab.bos_id;
    out.eos = vocab.eos_id;
    // These two ids come from the tokenizer's own fields, not from a text lookup, so absence is
    // tested before the range checks.
    if (out.bos < 0 || out.eos < 0) return refuse_load(k_caller, "tokenizer missing bos/eos id");
    // The prompt's ids index the token embedding.
    if (velora_status st = check_token_id(k_caller, "tokenizer.ggml.bos_token_id", out.bos, hp.dec_vocab_size))
        return st;
    return check_token_id(k_caller, "tokenizer.ggml.eos_token_id", out.eos, hp.dec_vocab_size);
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr owns the model until the release at the end: an early return destroys it and
    // leaves *out untouched.
    auto model = std::make_unique<VoxtralModel>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = read_voxtral_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    VoxtralHParams &hp = model->hparams;
    model->caps.max_audio_ms = voxtral_max_audio_ms(hp);
    apply_context_block(*model, hp);
    hp.tokenizer_vocab = static_cast<int32_t>(model->vocab.size());
    hp.bos_token_id = model->vocab.bos_id;
    hp.eos_token_id = model->vocab.eos_id;
    if ((st = llm::check_tokenizer_vocab(model->vocab, hp.dec_vocab_size, k_caller)) != VELORA_OK) return st;
    if ((st = resolve_specials(model->vocab, hp, model->specials)) != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    VoxtralModel &m = static_cast<VoxtralModel &>(*base);
    if (velora_status st = llm::install_file_mel(loader, m.hparams.frontend, k_caller, m.mel)) return st;
    // The lambda captures by reference, so weight_ctx is read only when the loader calls it to
    // bind the tensors.
    velora_status st = llm::load_model_weights(
        m, loader, params, k_caller, [&] { return build_voxtral_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    // Runs last because it works on the bound decoder blocks.
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace voxtral
} // namespace velora
