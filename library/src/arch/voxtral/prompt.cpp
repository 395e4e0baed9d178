/*
 * Builds the token sequences the decoder is prefilled with and picks which of the two layouts a
 * run takes. instruct_instruction goes first: a true result gives the text for
 * build_instruct_prompt, a false one sends the caller to build_transcription_prompt. Both builders
 * start with open_prompt, which clears the caller's vector, and end with close_prompt, which
 * reports where the audio lies and how many tokens follow it.
 */
#include "arch/voxtral/prompt.h"

#include <cstring>

#include "common/text/prompting.h"
#include "log.h"

namespace velora {
namespace voxtral {
namespace {

const char *target_name(const char *target) {
    static const struct {
        const char *code;
        const char *name;
    } names[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                 {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};
    // A null or empty target falls back here, before strcmp could be handed a null pointer.
    if (target == nullptr || target[0] == '\0') return "English";
    for (const auto &n : names)
        if (std::strcmp(target, n.code) == 0) return n.name;
    // An unlisted target is used verbatim, so "Polish" gives "Translate this to Polish." and "pl"
    // gives "Translate this to pl."
    return target;
}

void open_prompt(const PromptSpecials &sp, int32_t audio_token, int32_t n_audio, std::vector<int32_t> &ids) {
    ids.clear();
    ids.push_back(sp.bos);
    ids.push_back(sp.inst);
    ids.push_back(sp.begin_audio);
    // A negative count would become a huge size_t, so it is clamped to zero placeholders.
    ids.insert(ids.end(), static_cast<size_t>(n_audio > 0 ? n_audio : 0), audio_token);
}

void close_prompt(const std::vector<int32_t> &ids, int32_t n_audio, int32_t &audio_start, int32_t &suffix) {
    audio_start = k_audio_start;
    // With 375 audio tokens and no language hint the ids number 3 + 375 + 2 = 380, so suffix is 2.
    suffix = static_cast<int32_t>(ids.size()) - n_audio - k_audio_start;
}

} // namespace

bool instruct_instruction(const velora_run_params *params, std::string &out) {
    if (params == nullptr) return false;
    if (params->task == VELORA_TASK_INSTRUCT) {
        // INSTRUCT without a prompt text counts as no instruction, so the single run falls back to
        // transcription.
        if (params->prompt == nullptr) return false;
        out = params->prompt;
        return true;
    }
    if (params->task == VELORA_TASK_TRANSLATE) {
        out = std::string("Translate this to ") + target_name(params->target_language) + ".";
        return true;
    }
    return false;
}

velora_status build_transcription_prompt(const VoxtralModel &m, const char *language, int32_t n_audio,
                                         std::vector<int32_t> &ids, int32_t &audio_start, int32_t &suffix) {
    open_prompt(m.specials, m.hparams.audio_token_id, n_audio, ids);
    ids.push_back(m.specials.inst_end);
    if (language != nullptr && language[0] != '\0') {
        const std::string hint = std::string("lang:") + language;
        std::vector<int32_t> hint_ids;
        if (velora_status st = m.vocab.encode(hint, hint_ids)) {
            log_msg(VELORA_LOG_ERROR, "voxtral: failed to encode \"%s\"", hint.c_str());
            return st;
        }
        ids.insert(ids.end(), hint_ids.begin(), hint_ids.end());
    }
    ids.push_back(m.specials.transcribe);
    close_prompt(ids, n_audio, audio_start, suffix);
    return VELORA_OK;
}

velora_status build_instruct_prompt(const VoxtralModel &m, const std::string &instruction, int32_t n_audio,
                                    std::vector<int32_t> &ids, int32_t &audio_start, int32_t &suffix) {
    std::vector<int32_t> text;
    // Encoding comes first, so a failure returns with ids untouched.
    if (velora_status st = prompting::encode_plain(m.vocab, instruction, text, "prompt")) {
        log_msg(VELORA_LOG_ERROR, "voxtral: failed to encode instruction text");
        return st;
    }
    open_prompt(m.specials, m.hparams.audio_token_id, n_audio, ids);
    ids.insert(ids.end(), text.begin(), text.end());
    ids.push_back(m.specials.inst_end);
    close_prompt(ids, n_audio, audio_start, suffix);
    return VELORA_OK;
}

} // namespace voxtral
} // namespace velora
