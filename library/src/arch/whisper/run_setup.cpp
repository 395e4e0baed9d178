/*
 * Fills a WhisperRunSettings in stages from the model, the run params and the extension record.
 * read_model_constants has to come first: the task and language step branches on the multilingual
 * flag it sets, and the options step tests its prev_sot, which stays -1 until then and would get
 * prompt material refused. The two resolve steps stop at the first problem and return its status,
 * so the settings may be partly filled after an error.
 */
#include "arch/whisper/run_setup.h"

#include "arch/whisper/timestamp_rules.h"
#include "arch/whisper/whisper_model.h"
#include "log.h"
#include "records.h"

namespace velora {
namespace whisper {

PromptIds WhisperRunSettings::prompt_ids() const {
    PromptIds p;
    p.eot = eot;
    p.prev_sot = prev_sot;
    p.ts_begin = ts_begin;
    p.vocab_size = V;
    p.n_text_ctx = n_text_ctx;
    return p;
}

void read_model_constants(const WhisperModel &m, WhisperRunSettings &rs) {
    const WhisperHParams &hp = m.hparams;
    rs.V = hp.decoder.vocab_size;
    rs.n_text_ctx = hp.decoder.max_target_positions;
    rs.sot = hp.decoder_start_token_id;
    rs.no_ts = hp.no_timestamps_token_id;
    // Timestamp ids start directly after the no-timestamps id, so a wrong no_ts shifts every time
    // computed from ts_begin.
    rs.ts_begin = rs.no_ts + 1;
    rs.eot = whisper_eot_id(m.vocab);
    // A negative id in the hyperparameters means it was not given, so the vocabulary is searched;
    // a result still below zero makes resolve_run_options refuse prompt material.
    rs.prev_sot = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m.vocab.find("<|startofprev|>");
    rs.multilingual = m.caps.lang_detect;
    rs.n_max_frames = hp.frontend.nb_max_frames > 0 ? hp.frontend.nb_max_frames : 3000;
    rs.n_samples_30 = hp.frontend.n_samples > 0 ? hp.frontend.n_samples : 480000;
    rs.n_mels = hp.encoder.num_mel_bins;
}

velora_status resolve_task_and_language(const WhisperModel &m, const velora_run_params &params, WhisperRunSettings &rs,
                                        bool log) {
    if (params.timestamps == VELORA_TIMESTAMPS_WORD) return VELORA_ERR_UNSUPPORTED_TIMESTAMPS;
    rs.has_prefix_text = params.prefix != nullptr && params.prefix[0] != '\0';
    // AUTO yields timestamps only without a prefix. SEGMENT yields them even with one, a pairing
    // that whisper_run_validate rejects.
    rs.timestamps = params.timestamps == VELORA_TIMESTAMPS_SEGMENT ||
                    (params.timestamps == VELORA_TIMESTAMPS_AUTO && !rs.has_prefix_text);
    const bool translate = params.task == VELORA_TASK_TRANSLATE;
    rs.task_token = -1;
    rs.lang_token = -1;
    if (rs.multilingual) {
        rs.task_token = translate ? m.hparams.translate_token_id : m.hparams.transcribe_token_id;
        if (rs.task_token < 0) return VELORA_ERR_GGUF_LOAD;
    } else if (translate) {
        if (log)
            log_msg(VELORA_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // With no language given, lang_token stays -1, which on a multilingual model leaves the choice
    // to detection.
    if (params.language == nullptr || params.language[0] == '\0') return VELORA_OK;
    const std::string lang = params.language;
    if (!rs.multilingual) {
        if (lang == "en") return VELORA_OK;
        if (log)
            log_msg(VELORA_LOG_ERROR,
                    "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                    lang.c_str());
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // Codes and token ids are parallel lists matched by index; the size test keeps a code without
    // an id from reading past the shorter list.
    for (size_t i = 0; i < m.language_codes.size(); ++i)
        if (m.language_codes[i] == lang && i < m.language_token_ids.size()) {
            rs.lang_token = m.language_token_ids[i];
            return VELORA_OK;
        }
    if (log)
        log_msg(VELORA_LOG_ERROR,
                "whisper run: language '%s' not in model's language table — cannot build decoder prompt", lang.c_str());
    return VELORA_ERR_INVALID_ARGUMENT;
}

velora_status resolve_run_options(const velora_run_params &params, WhisperRunSettings &rs, bool log) {
    if (velora_status st = velora_ext_check(params.ext, ext_kind("WHRN"), sizeof(velora_whisper_run_ext))) return st;
    // Defaults apply only when no record is passed. A caller's record replaces them whole, with no
    // merging by field, so a zero in it counts as a real zero.
    velora_whisper_run_ext_init(&rs.ext);
    if (params.ext != nullptr) rs.ext = *static_cast<const velora_whisper_run_ext *>(params.ext);
    if (rs.ext.prompt_condition == 1 && !rs.ext.condition_on_prev_tokens) {
        if (log)
            log_msg(VELORA_LOG_ERROR,
                    "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const bool prompt_material = (rs.ext.prompt_tokens != nullptr && rs.ext.n_prompt_tokens > 0) ||
                                 (rs.ext.initial_prompt != nullptr && rs.ext.initial_prompt[0] != '\0') ||
                                 rs.ext.condition_on_prev_tokens;
    // A missing token matters only if something would use it: a plain run on such a model passes,
    // while prompt tokens, a non-empty initial prompt or conditioning on previous tokens is
    // refused.
    if (rs.prev_sot < 0 && prompt_material) {
        if (log)
            log_msg(VELORA_LOG_ERROR, "whisper run: model has no <|startofprev|> token; initial_prompt / "
                                      "condition_on_prev_tokens unavailable");
        return VELORA_ERR_GGUF_LOAD;
    }
    rs.ladder = temperature_ladder(rs.ext.temperature, rs.ext.temperature_inc);
    rs.max_initial_index = max_initial_index_of(rs.ext.max_initial_timestamp);
    return VELORA_OK;
}

std::mt19937 make_generator(uint32_t seed) {
    // A nonzero seed gives the same random sequence on every run.
    if (seed != 0) return std::mt19937(seed);
    std::random_device device("/dev/urandom");
    return std::mt19937(device());
}

} // namespace whisper
} // namespace velora
