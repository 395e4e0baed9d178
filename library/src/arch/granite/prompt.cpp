/*
 * Turns the run parameters into the two token sequences of the prompt, and holds the request rules
 * that go with them. build_granite_affixes picks one instruction, may extend it with keywords, and
 * encodes the result in chat form or in a plain USER/ASSISTANT form. The flags plain and
 * translating, set while choosing the instruction, decide later whether keywords and a transcript
 * prefix are allowed. The request predicates are shared by prompt building, validation and the
 * output estimate, so these agree on what was asked for.
 */
#include "arch/granite/prompt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/text/prompting.h"
#include "log.h"

namespace velora {
namespace granite {

const char *const k_saa_instruction = " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker "
                                      "1]: and [Speaker 2]: tags before speaker turns.";

namespace {

// Compared exactly with the variant string from the file; any other name takes the general
// branches.
constexpr const char *k_plus = "granite-speech-4.1-2b-plus";
constexpr const char *k_2b = "granite-speech-4.1-2b";
constexpr const char *k_word_instruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char *k_prefix_refusal = "granite: a transcript prefix is supported in plain transcription only (not "
                                         "word timestamps or speaker attribution)";
// Sent word for word: the dates are fixed text and do not follow the clock.
constexpr const char *k_system_plus = "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                                      "Granite, developed by IBM. You are a helpful AI assistant";
constexpr const char *k_system = "You are a helpful assistant. Please ensure responses are professional, accurate, "
                                 "and safe.";

// The leading space in one of these is part of the prompt and changes its tokens, so the strings
// must not be trimmed or unified.
const char *default_instruction(const std::string &variant) {
    if (variant == k_2b) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == k_plus) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// An empty string counts as no prefix.
bool has_prefix(const velora_run_params *params) {
    return params != nullptr && params->prefix != nullptr && params->prefix[0] != '\0';
}

// The instruction's task and mode; plain stays true for plain transcription.
velora_status choose_instruction(const GraniteModel &m, const velora_run_params *params, std::string &instruction,
                                 bool &plain, bool &translating) {
    // The outputs are set before the null test, so a call without parameters still yields plain
    // transcription.
    instruction = default_instruction(m.hparams.variant);
    plain = true;
    translating = false;
    if (params == nullptr) return VELORA_OK;
    // The branches are ordered by precedence: translation first, then word timestamps, then
    // diarization.
    if (params->task == VELORA_TASK_TRANSLATE) {
        if (params->target_language == nullptr || params->target_language[0] == '\0') {
            log_msg(VELORA_LOG_ERROR, "granite: translate task requires --target-language");
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        // For example "deu" becomes "German" and the instruction reads "translate the speech to
        // German."; an unknown language comes back empty and is refused.
        const std::string name = translation_target(params->target_language);
        if (name.empty()) {
            log_msg(VELORA_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        instruction = "translate the speech to " + name + ".";
        plain = false;
        translating = true;
    } else if (params->task == VELORA_TASK_TRANSCRIBE && word_timestamps_requested(m, params)) {
        // Each task needs its own instruction and the prompt carries one, so asking for both is an
        // error instead of a silent choice.
        if (diarize_requested(m, params)) {
            log_msg(VELORA_LOG_ERROR, "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request "
                                      "one or the other");
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        instruction = k_word_instruction;
        plain = false;
    } else if (diarize_requested(m, params)) {
        instruction = k_saa_instruction;
        plain = false;
    }
    return VELORA_OK;
}

velora_status add_keywords(const GraniteModel &m, const velora_run_params *params, int32_t budget, bool plain,
                           bool translating, std::string &instruction, int32_t *n_kw) {
    // Zeroed first, so that each early return reports no keywords.
    if (n_kw != nullptr) *n_kw = 0;
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty()) return VELORA_OK;
    // Terms that cannot be used cost a warning, not the run. Translation takes them on one variant
    // only; plain transcription takes them on all.
    if (translating && m.hparams.variant != k_2b) {
        log_msg(VELORA_LOG_WARNING,
                "granite: vocabulary is not supported with translation on this variant; ignoring %zu "
                "term(s)",
                terms.size());
        return VELORA_OK;
    }
    // Translation also has plain = false, so both flags are needed to single out word timestamps
    // and speaker attribution.
    if (!translating && !plain) {
        log_msg(VELORA_LOG_WARNING,
                "granite: vocabulary applies to plain transcription only (not word timestamps or "
                "speaker attribution); ignoring %zu term(s)",
                terms.size());
        return VELORA_OK;
    }
    const prompting::TermsFormat format{" Keywords: ", ", ", ""};
    prompting::FittedPrompt fitted;
    if (velora_status st = prompting::fit_terms_and_context(m.vocab, terms, format, "", budget, "granite", fitted))
        return st;
    // When nothing fits the budget, the instruction stays exactly as chosen.
    if (fitted.n_terms == 0) return VELORA_OK;
    // Counts tokens, not terms.
    if (n_kw != nullptr) *n_kw = static_cast<int32_t>(fitted.term_ids.size());
    // Replaces the whole instruction, so it has to come before the keywords are appended.
    if (m.hparams.variant == k_plus && !translating)
        instruction = " Can you transcribe the speech into a written format?";
    instruction += fitted.terms_text;
    return VELORA_OK;
}

// Encodes into a temporary first, so out is unchanged when encoding fails.
velora_status append(const Tokenizer &vocab, const std::string &text, std::vector<int32_t> &out) {
    std::vector<int32_t> ids;
    if (velora_status st = vocab.encode(text, ids)) return st;
    out.insert(out.end(), ids.begin(), ids.end());
    return VELORA_OK;
}

// The prefix holds the system turn and opens the user turn; the suffix holds the instruction,
// closes that turn and opens the assistant's. Role and end markers are pushed as ids, while the
// text between them is encoded piece by piece. Once a step fails, the remaining ones are skipped
// and its status is returned.
velora_status chat_form(const GraniteModel &m, const velora_run_params *params, const std::string &instruction,
                        bool plain, std::vector<int32_t> &prefix, std::vector<int32_t> &suffix) {
    const ChatTokens &c = m.chat;
    const Tokenizer &v = m.vocab;
    const bool plus = m.hparams.variant == k_plus;
    prefix.push_back(c.start_of_role);
    velora_status st = append(v, "system", prefix);
    if (st == VELORA_OK) prefix.push_back(c.end_of_role);
    if (st == VELORA_OK) st = append(v, plus ? k_system_plus : k_system, prefix);
    if (st == VELORA_OK) prefix.push_back(c.end_of_text);
    if (st == VELORA_OK) st = append(v, "\n", prefix);
    if (st == VELORA_OK) prefix.push_back(c.start_of_role);
    if (st == VELORA_OK) st = append(v, "user", prefix);
    if (st == VELORA_OK) prefix.push_back(c.end_of_role);
    if (st == VELORA_OK) st = append(v, instruction, suffix);
    if (st == VELORA_OK) suffix.push_back(c.end_of_text);
    if (st == VELORA_OK) st = append(v, "\n", suffix);
    if (st == VELORA_OK) suffix.push_back(c.start_of_role);
    if (st == VELORA_OK) st = append(v, "assistant", suffix);
    if (st == VELORA_OK) suffix.push_back(c.end_of_role);
    if (st != VELORA_OK || !has_prefix(params)) return st;
    // run_validate refuses a prefix for word timestamps and diarization; this test also catches
    // translation, which clears plain as well.
    if (!plain) {
        log_msg(VELORA_LOG_ERROR, "%s", k_prefix_refusal);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    if ((st = prompting::encode_plain(v, params->prefix, ids, "prefix"))) return st;
    // Placed after the assistant marker, so generation continues from the given text.
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    return VELORA_OK;
}

} // namespace

// False on a model without the feature, even when the caller switched it on.
bool diarize_requested(const GraniteModel &m, const velora_run_params *params) {
    return params != nullptr && (m.features & VELORA_FEATURE_DIARIZATION) != 0 && params->diarize == VELORA_CONTROL_ON;
}

// Needs an explicit WORD request; AUTO does not count.
bool word_timestamps_requested(const GraniteModel &m, const velora_run_params *params) {
    return params != nullptr && m.caps.timestamp_kind == VELORA_TIMESTAMPS_WORD &&
           params->task == VELORA_TASK_TRANSCRIBE && params->timestamps == VELORA_TIMESTAMPS_WORD;
}

// Lowercases ASCII letters only, then wants an exact match: "zh-CN" gives "Mandarin", but "de-DE"
// matches no row and gives an empty string.
std::string translation_target(const char *target_language) {
    std::string t = target_language != nullptr ? target_language : "";
    for (char &ch : t)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    const struct {
        const char *names[5];
        const char *language;
    } table[] = {{{"de", "ger", "deu", "german", nullptr}, "German"},
                 {{"fr", "fra", "fre", "french", nullptr}, "French"},
                 {{"es", "spa", "spanish", nullptr, nullptr}, "Spanish"},
                 {{"pt", "por", "portuguese", nullptr, nullptr}, "Portuguese"},
                 {{"ja", "jpn", "japanese", nullptr, nullptr}, "Japanese"},
                 {{"it", "ita", "italian", nullptr, nullptr}, "Italian"},
                 {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
                 {{"en", "eng", "english", nullptr, nullptr}, "English"}};
    // Shorter rows are filled up with nullptr, which must be skipped because comparing a
    // std::string with a null pointer is undefined.
    for (const auto &row : table)
        for (const char *n : row.names)
            if (n != nullptr && t == n) return row.language;
    return "";
}

velora_status build_granite_affixes(const GraniteModel &m, const velora_run_params *params, int32_t budget,
                                    std::vector<int32_t> &prefix, std::vector<int32_t> &suffix, int32_t *n_kw) {
    prefix.clear();
    suffix.clear();
    std::string instruction;
    bool plain = true, translating = false;
    if (velora_status st = choose_instruction(m, params, instruction, plain, translating)) return st;
    if (velora_status st = add_keywords(m, params, budget, plain, translating, instruction, n_kw)) return st;
    // The chat form needs both a template that mentions the role marker and the ids of both role
    // pieces; otherwise the plain form is used.
    const bool chat = m.chat_template.find("<|start_of_role|>") != std::string::npos && m.chat.start_of_role >= 0 &&
                      m.chat.end_of_role >= 0;
    if (chat) return chat_form(m, params, instruction, plain, prefix, suffix);
    if (velora_status st = m.vocab.encode("USER: ", prefix)) {
        log_msg(VELORA_LOG_ERROR, "granite: tokenize(prefix) failed");
        return st;
    }
    if (velora_status st = m.vocab.encode(instruction + "\n ASSISTANT:", suffix)) {
        log_msg(VELORA_LOG_ERROR, "granite: tokenize(suffix) failed");
        return st;
    }
    return VELORA_OK;
}

// Estimates 12 tokens per second of audio: 100 audio tokens of 100 ms are 10 s, hence 120, or 360
// with word timestamps. Without a known duration it assumes one token per audio token.
int32_t granite_predicted_tokens(const GraniteModel &m, const velora_run_params *params, int32_t n_audio) {
    if (n_audio <= 0) return 0;
    const double ms = m.lm_context.ms_per_audio_token;
    int64_t est = n_audio;
    if (ms > 0.0) {
        const double e = ms * n_audio / 1000.0 * 12.0;
        // Clamped while still a double, since converting an out-of-range value to an integer is
        // undefined.
        est = e >= 2147483647.0 ? 2147483647 : e > 0.0 ? static_cast<int64_t>(e) : 0;
    }
    if (word_timestamps_requested(m, params)) est *= 3;
    // est is 64-bit, so tripling the clamped maximum cannot overflow before it is cut back here.
    return static_cast<int32_t>(std::min<int64_t>(est, 2147483647));
}

// Missing arguments pass as OK: there is nothing to check against.
velora_status run_validate(const velora_session *s, const velora_run_params *params) {
    if (s == nullptr || params == nullptr || s->model == nullptr) return VELORA_OK;
    const GraniteModel &m = static_cast<const GraniteModel &>(*s->model);
    const bool diar = diarize_requested(m, params);
    // Looks at the raw timestamps field, so the request is refused even on a model that offers no
    // word timestamps.
    if (has_prefix(params) && (params->timestamps == VELORA_TIMESTAMPS_WORD || diar)) {
        log_msg(VELORA_LOG_ERROR, "%s", k_prefix_refusal);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (diar) {
        if (params->task != VELORA_TASK_TRANSCRIBE) return VELORA_ERR_INVALID_ARGUMENT;
        // Diarization goes with NONE or AUTO; an explicit request for another kind gets the
        // timestamp error.
        if (params->timestamps != VELORA_TIMESTAMPS_NONE && params->timestamps != VELORA_TIMESTAMPS_AUTO)
            return VELORA_ERR_UNSUPPORTED_TIMESTAMPS;
    }
    return VELORA_OK;
}

} // namespace granite
} // namespace velora
