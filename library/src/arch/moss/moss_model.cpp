/*
 * Loads a moss model in two stages that share one MossModel. The header stage reads metadata and
 * hyperparameters, decides whether hotwords can be offered, checks token ids and works out the
 * context limits. The weights stage then builds the mel front end and the weights inside the
 * common loader's callback and packs the decoder gates. The header must come first, because the
 * weights stage reads the hyperparameters stored by it.
 */
#include "arch/moss/moss_model.h"

#include <memory>
#include <utility>
#include <vector>

#include "arch/moss/audio_span.h"
#include "common/load/frontend_tables.h"
#include "common/load/model_header.h"
#include "common/whisper_encoder/frontend.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace moss {
namespace {

constexpr const char *k_caller = "moss";
// Must equal the constant of the same name used by the run code, or the published limits and the
// run's refusals would disagree.
constexpr int32_t k_generation_reserve = 256;

// The whisper log-mel of the file's front end; the file's filterbank and window when it holds them, else
// the front end derives its own.
velora_status install_mel(MossModel &m, const Loader &loader) {
    const FrontendHParams &fe = m.hparams.frontend;
    std::vector<float> filterbank, window;
    if (velora_status st = load_common::read_frontend_tables(loader.gguf, loader.path, fe.num_mels, fe.n_fft,
                                                             fe.win_length, k_caller, filterbank, window))
        return st;
    return whisper_encoder::install_mel(fe, std::move(filterbank), std::move(window), m.mel, k_caller);
}

} // namespace

MossModel::MossModel() { this->arch = &velora::moss::arch; }

MossModel::~MossModel() = default;

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_SEGMENT, 0x08u | VELORA_FEATURE_DIARIZATION);
}

// Joins the tokens in the order moss_prompt_suffix uses, so equality shows that a rebuilt suffix
// without terms is the default one. Head {1, 2}, text {7, 8} and tail {3} must give {1, 2, 7, 8,
// 3}.
bool moss_supports_hotwords(const MossModel &m) {
    const MossHParams &hp = m.hparams;
    if (hp.prompt_instruction.empty() || !m.vocab.has_encoder()) return false;
    std::vector<int32_t> text;
    if (m.vocab.encode(hp.prompt_instruction, text) != VELORA_OK) return false;
    std::vector<int32_t> candidate = hp.instruction_head;
    candidate.insert(candidate.end(), text.begin(), text.end());
    candidate.insert(candidate.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return candidate == hp.prompt_suffix;
}

void apply_context_limits(velora_model &model, const MossHParams &hp) {
    model.caps.max_audio_ms = moss_max_audio_ms(hp);
    model.lm_context = LmContextBlock{};
    const int64_t P = hp.dec_max_positions, hop = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    // The block stays at its defaults here, while the audio limit above is already set.
    if (P < 1 || hop < 1 || sr < 1) return;
    LmContextBlock &b = model.lm_context;
    const int64_t overhead = static_cast<int64_t>(hp.prompt_prefix.size() + hp.prompt_suffix.size());
    b.valid = true;
    b.max_positions = static_cast<int32_t>(P);
    b.prompt_overhead_tokens = static_cast<int32_t>(overhead);
    b.generation_reserve_tokens = k_generation_reserve;
    // Keys and values give the factor 2: 8 heads x 128 x 28 layers x 2 = 57344.
    b.kv_elements_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2;
    const int64_t room = P - overhead - k_generation_reserve;
    // Spreads the audio limit over the free positions: 304000 ms over 3800 gives just above 80 ms.
    // The extra half millisecond lets a truncated product with the room return the limit, not one
    // less. The fallback is the nominal token length: hop 160 and merge 4 at 16000 Hz give 80 ms.
    if (model.caps.max_audio_ms > 0 && room > 0)
        b.ms_per_audio_token = (static_cast<double>(model.caps.max_audio_ms) + 0.5) / static_cast<double>(room);
    else
        b.ms_per_audio_token = 2.0 * static_cast<double>(hop) * hp.audio_merge_size * 1000.0 / static_cast<double>(sr);
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<MossModel>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st != VELORA_OK) return st;
    // A chat template of the wrong type is logged by the reader and otherwise ignored.
    (void)read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_caller, "", model->chat_template);
    MossHParams &hp = model->hparams;
    if ((st = read_moss_hparams(loader.gguf, hp)) != VELORA_OK) return st;
    // Sets or clears the bit, so it follows this check whatever the header read left there.
    if (moss_supports_hotwords(*model))
        model->features |= VELORA_FEATURE_VOCABULARY;
    else
        model->features &= ~static_cast<uint32_t>(VELORA_FEATURE_VOCABULARY);
    hp.bos_token_id = model->vocab.bos_id;
    hp.eos_token_id = model->vocab.eos_id;
    hp.tokenizer_vocab = static_cast<int32_t>(model->vocab.size());
    if ((st = check_decoder_vocabulary(k_caller, hp.tokenizer_vocab, hp.dec_vocab_size, hp.eos_token_id)) != VELORA_OK)
        return st;
    if ((st = check_prompt_ids(hp)) != VELORA_OK) return st;
    apply_context_limits(*model, hp);
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch pointer set by the constructor is what justifies the downcast below.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    MossModel &m = static_cast<MossModel &>(*base);
    velora_status st = llm::load_model_weights(m, loader, params, k_caller, [&] {
        const velora_status r = install_mel(m, loader);
        return r == VELORA_OK ? build_moss_weights(m.weight_ctx, m.hparams, m.weights) : r;
    });
    if (st != VELORA_OK) return st;
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace moss
} // namespace velora
