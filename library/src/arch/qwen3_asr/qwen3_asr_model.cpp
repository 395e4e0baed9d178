/*
 * Creates the model object from a file in two stages: the header with its settings and vocabulary,
 * then the tensors. The header stage also derives the audio limit and the context figures that a
 * run later uses for its generation budget. The weight stage needs the settings of the first, both
 * to lay out the tensors and to set up the mel front end.
 */
#include "arch/qwen3_asr/qwen3_asr_model.h"

#include <memory>
#include <vector>

#include "common/llm/model_setup.h"
#include "common/load/model_header.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace qwen3_asr {
namespace {

constexpr const char *k_caller = "qwen3_asr";
// Bit 3 (left unnamed by the feature list), vocabulary and context prompt.
constexpr uint32_t k_features = 0x188;
// Together with the generation reserve this holds back 304 positions when the longest audio is
// worked out.
constexpr int32_t k_prompt_overhead = 48;
constexpr int32_t k_generation_reserve = 256;
// The subsampler halves the time axis three times, so one token covers 2 x 2 x 2 frames.
constexpr int64_t k_mel_frames_per_token = 8;

} // namespace

// The pointer identifies the family: load_weights compares it before casting the base model to
// this type.
QwenAsrModel::QwenAsrModel() { this->arch = &velora::qwen3_asr::arch; }

QwenAsrModel::~QwenAsrModel() = default;

void apply_family_invariants(velora_model &model) {
    set_untranslated_invariants(model, VELORA_TIMESTAMPS_NONE, k_features);
}

// With a hop of 160 at 16000 Hz a token covers 80 ms, so 65536 positions leave 65232 for audio, or
// 5218560 ms. Both outputs are cleared first, so a decoder without positions ends with no limit
// and no valid block.
void apply_context_limits(velora_model &model, const QwenAsrHParams &hp) {
    const int64_t P = hp.dec_max_positions, hop = hp.frontend.hop_length, sr = hp.frontend.sample_rate;
    model.caps.max_audio_ms = 0;
    model.lm_context = LmContextBlock{};
    if (P < 1) return;
    const int64_t reserve = k_prompt_overhead + k_generation_reserve;
    // The products are formed before the division, so a rate that does not divide evenly loses
    // less than one millisecond.
    if (hop > 0 && sr > 0 && P > reserve)
        model.caps.max_audio_ms =
            static_cast<int64_t>(static_cast<uint64_t>(hop) * static_cast<uint64_t>(P - reserve) *
                                 static_cast<uint64_t>(k_mel_frames_per_token * 1000) / static_cast<uint64_t>(sr));
    // The block is filled even if the reserve uses up all positions; in that case only
    // max_audio_ms stays 0.
    if (hop > 0 && sr > 0) {
        LmContextBlock &b = model.lm_context;
        b.valid = true;
        b.max_positions = static_cast<int32_t>(P);
        b.prompt_overhead_tokens = k_prompt_overhead;
        b.generation_reserve_tokens = k_generation_reserve;
        b.ms_per_audio_token = static_cast<double>(hop) * k_mel_frames_per_token * 1000.0 / static_cast<double>(sr);
        // Two tensors, keys and values, are cached per layer. Starting with a 64-bit factor keeps
        // the whole product in 64 bits.
        b.kv_elements_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers;
    }
}

// The model belongs to the unique_ptr until the last step, so each early return frees it, and out
// is written only on success.
velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<QwenAsrModel>();

    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st != VELORA_OK) return st;
    // A chat template of the wrong type is logged by the reader and otherwise ignored.
    (void)read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_caller, "", model->chat_template);
    // Needs the vocabulary, which read_model_header has just filled.
    st = llm::resolve_chat_tokens(model->vocab, k_caller, model->chat);
    if (st == VELORA_OK) st = read_qwen3_asr_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    QwenAsrHParams &hp = model->hparams;
    apply_context_limits(*model, hp);
    hp.tokenizer_vocab = static_cast<int32_t>(model->vocab.size());
    // Has to follow the reading of the settings and precede check_token_ids, which tests this id
    // with the audio ids.
    hp.eos_token_id = model->vocab.eos_id;
    st = check_decoder_vocabulary(k_caller, hp.tokenizer_vocab, hp.dec_vocab_size, hp.eos_token_id);
    if (st != VELORA_OK) return st;
    if ((st = check_token_ids(hp)) != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    QwenAsrModel &m = static_cast<QwenAsrModel &>(*base);
    // Every tensor is checked before the front end derives its tables.
    velora_status st = llm::load_model_weights(m, loader, params, k_caller, [&] {
        // The front end is installed only after the tensors were accepted; otherwise the first
        // error is returned.
        velora_status r = build_qwen3_asr_weights(m.weight_ctx, m.hparams, m.weights);
        return r == VELORA_OK ? llm::install_file_mel(loader, m.hparams.frontend, k_caller, m.mel) : r;
    });
    if (st != VELORA_OK) return st;
    // Works on the decoder blocks set up by the callback above, so it has to come after the
    // weights are loaded.
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace qwen3_asr
} // namespace velora
