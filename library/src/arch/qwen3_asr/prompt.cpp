/*
 * Builds the token sequence given to the decoder and turns the tokens it produces back into a
 * result. The language prefix and the system context are encoded separately, and
 * build_prompt_tokens then joins them with the chat template and one placeholder per audio row.
 * The placeholder positions it reports tell the caller where the encoder's rows go. On the way
 * back, the text is cut at the same marker that ends a forced language prefix, and the same name
 * table serves both directions.
 */
#include "arch/qwen3_asr/prompt.h"

#include <algorithm>
#include <cstring>

#include "common/llm/greedy.h"
#include "common/text/prompting.h"
#include "log.h"
#include "result_builder.h"

namespace velora {
namespace qwen3_asr {

// The table is read from code to name when a language is forced and from name to code when the
// model reports one. Names are compared exactly, case included. The size is repeated in the
// header's declaration, so a new row must change both.
const LanguageName k_qwen3_asr_language_names[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

namespace {

// Used both as a vocabulary entry, when the prompt is built, and as plain text, when the decoded
// output is searched.
constexpr const char *k_asr_text = "<asr_text>";

} // namespace

// For "de" the result is the ids of "language German" followed by the marker's id. On every
// failure out is left empty, so no half-made prefix can reach a prompt.
velora_status encode_language_prefix(const Tokenizer &tok, const char *code, std::vector<int32_t> &out) {
    out.clear();
    if (code == nullptr || code[0] == '\0') return VELORA_ERR_INVALID_ARGUMENT;
    const LanguageName *row = nullptr;
    // The loop runs on after a match, which is harmless while each code appears once in the table.
    for (const LanguageName &l : k_qwen3_asr_language_names)
        if (std::strcmp(l.code, code) == 0) row = &l;
    if (row == nullptr) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.has_encoder()) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language "
                                  "hint");
        return VELORA_ERR_GGUF_LOAD;
    }
    // The marker is looked up as one token. The tokenizer returns a negative id when it is not in
    // the vocabulary.
    const int32_t asr_text = tok.find(k_asr_text);
    if (asr_text < 0) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return VELORA_ERR_GGUF_LOAD;
    }
    // A failed encode may have left some ids behind, hence the clear before the status is passed
    // on.
    if (velora_status st = tok.encode(std::string("language ") + row->name, out)) {
        out.clear();
        return st;
    }
    out.push_back(asr_text);
    return VELORA_OK;
}

velora_status encode_system_context(const Tokenizer &tok, const velora_run_params *params, int32_t budget,
                                    std::vector<int32_t> &out) {
    out.clear();
    if (params == nullptr) return VELORA_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt != nullptr ? params->prompt : "";
    // The two id lists are joined without a separator, so the blank between the last term and the
    // context has to be part of the context's text.
    if (!terms.empty() && !context.empty()) context = " " + context;
    prompting::TermsFormat format{"", " ", ""};
    prompting::FittedPrompt fitted;
    // The caller's budget can fall below zero when the audio fills the context, so it is raised to
    // 0 before fitting.
    if (velora_status st =
            prompting::fit_terms_and_context(tok, terms, format, context, std::max(0, budget), "qwen3_asr run", fitted))
        return st;
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return VELORA_OK;
}

// The fixed tokens number 3 + 5 + 1 + 1 + 5 = 15, which k_template_tokens must match. Without
// system ids and with 2 audio rows, the placeholders sit at positions 9 and 10 of a prompt of 17
// tokens.
void build_prompt_tokens(const QwenAsrHParams &hp, const ChatTokens &chat, int32_t n_audio,
                         const std::vector<int32_t> &system_ids, const std::vector<int32_t> *language_ids,
                         std::vector<int32_t> &prompt, std::vector<int64_t> &audio_positions) {
    prompt.clear();
    audio_positions.clear();
    prompt.insert(prompt.end(), {chat.im_start, chat.system, chat.newline});
    prompt.insert(prompt.end(), system_ids.begin(), system_ids.end());
    prompt.insert(prompt.end(), {chat.im_end, chat.newline, chat.im_start, chat.user, chat.newline});
    prompt.push_back(hp.audio_start_token_id);
    // The placeholders form one unbroken run. The prefill relies on this, as it takes only the
    // first position and the count.
    for (int32_t i = 0; i < n_audio; ++i) {
        audio_positions.push_back(static_cast<int64_t>(prompt.size()));
        prompt.push_back(hp.audio_token_id);
    }
    prompt.push_back(hp.audio_end_token_id);
    prompt.insert(prompt.end(), {chat.im_end, chat.newline, chat.im_start, chat.assistant, chat.newline});
    // The prefix comes last, inside the assistant's turn, so the model goes on from the marker
    // with the transcript itself.
    if (language_ids != nullptr) prompt.insert(prompt.end(), language_ids->begin(), language_ids->end());
}

int32_t generation_budget(double ms_per_audio_token, int32_t n_audio, int32_t room) {
    return llm::audio_generation_budget(ms_per_audio_token, n_audio, room);
}

// The tokens are taken by value because the end token is trimmed from the local copy.
void shape_result(const QwenAsrModel &m, std::vector<int32_t> tokens, bool forced_language, int64_t n_samples,
                  velora_session::ResultSet &out) {
    if (!tokens.empty() && tokens.back() == m.hparams.eos_token_id) tokens.pop_back();
    const std::string raw = m.vocab.decode(tokens);
    out.raw_text = raw;
    std::string text = raw;
    const size_t a = raw.find(k_asr_text);
    if (a != std::string::npos) {
        // With a forced language the header was part of the prompt, so the output is not searched
        // for a name and out.language is left alone.
        if (!forced_language) {
            const size_t b = raw.find("language ");
            if (b != std::string::npos && b < a) {
                // The word and its blank take 9 characters. For "language German<asr_text>Hallo"
                // the marker is at 15, so the name is the 6 characters from 9 on. The length
                // cannot go negative, since the searched word contains no "<" and therefore ends
                // before the marker.
                std::string name = raw.substr(b + 9, a - (b + 9));
                while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n'))
                    name.pop_back();
                // A name outside the table leaves out.language as it was.
                for (const LanguageName &l : k_qwen3_asr_language_names)
                    if (name == l.name) out.language = l.code;
            }
        }
        // Without a marker the whole raw text stands as the transcript.
        text = raw.substr(a + std::strlen(k_asr_text));
    }
    out.full_text = text;
    out.timestamp_kind = 0;
    out.result_valid = true;
    velora_session::SegmentEntry seg;
    seg.text = text;
    seg.t0_ms = 0;
    // The segment spans the audio, which the library always takes at its one rate.
    seg.t1_ms = samples_to_ms(n_samples);
    out.segments.push_back(seg);
}

} // namespace qwen3_asr
} // namespace velora
