/*
 * Builds the token sequence that starts the decoder for a window, and keeps the text carried from
 * one window to the next. Caller text or ids are first checked and turned into id lists, from
 * which init_prompt_state fills a WhisperPromptState for the run. For a window, previous_text_part
 * picks the earlier text from that state and build_decoder_input appends the control tokens. After
 * decoding, record_window_history updates the state, which the next window's previous_text_part
 * then reads.
 */
#include "arch/whisper/window_prompt.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "arch/whisper/segments.h"
#include "common/text/prompting.h"
#include "common/text/tokenizer.h"
#include "log.h"

namespace velora {
namespace whisper {
namespace {

// Keeps the tail, where the most recent text is: five ids with budget 3 give the last three. A
// zero or negative budget gives an empty list.
std::vector<int32_t> last_ids(const std::vector<int32_t> &ids, int64_t budget) {
    const size_t keep =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(ids.size()), std::max<int64_t>(budget, 0)));
    return std::vector<int32_t>(ids.end() - static_cast<std::ptrdiff_t>(keep), ids.end());
}

// Refuses a special piece spelt out between "<|" and "|>".
velora_status check_spelt_specials(const Tokenizer &tokenizer, const std::string &text, int32_t eot, bool log) {
    size_t pos = 0;
    while ((pos = text.find("<|", pos)) != std::string::npos) {
        const size_t close = text.find("|>", pos + 2);
        if (close == std::string::npos) {
            pos += 1;
            continue;
        }
        const std::string piece = text.substr(pos, close + 2 - pos);
        const int32_t id = tokenizer.find(piece);
        // A spelt piece that maps to an id below eot, or that the vocabulary does not hold
        // (negative id), passes as ordinary text.
        if (id >= eot) {
            if (log)
                log_msg(VELORA_LOG_ERROR,
                        "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)", piece.c_str(),
                        id);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        pos = close + 2;
    }
    return VELORA_OK;
}

} // namespace

int32_t whisper_eot_id(const Tokenizer &tokenizer) { return tokenizer.eos_id >= 0 ? tokenizer.eos_id : 50257; }

velora_status whisper_prefix_ids(const Tokenizer &tokenizer, int32_t eot, const char *prefix,
                                 std::vector<int32_t> &out) {
    out.clear();
    if (prefix == nullptr) return VELORA_OK;
    const std::string stripped = prompting::strip(prefix);
    if (stripped.empty()) return VELORA_OK;
    // The leading space matters because GPT-2 style vocabularies encode a word at the start of a
    // text differently from one after a space.
    if (velora_status st = prompting::encode_plain(tokenizer, " " + stripped, out, "prefix")) return st;
    for (int32_t id : out)
        if (id >= eot) {
            log_msg(VELORA_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    return VELORA_OK;
}

velora_status whisper_user_prompt_ids(const Tokenizer &tokenizer, const PromptIds &ids,
                                      const velora_whisper_run_ext &ext, std::vector<int32_t> &out, bool log) {
    out.clear();
    // Explicit ids win: when they are given, initial_prompt is not looked at.
    if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
        if (ids.prev_sot >= 0 && ext.prompt_tokens[0] == ids.prev_sot) {
            if (log)
                log_msg(VELORA_LOG_ERROR,
                        "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                        "prepends it. See velora_whisper_run_ext docs.",
                        ids.prev_sot);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
        // Only the range is checked here; the eot limit further down applies to encoded text.
        for (size_t i = 0; i < ext.n_prompt_tokens; ++i) {
            const int32_t id = ext.prompt_tokens[i];
            if (id < 0 || id >= ids.vocab_size) {
                if (log)
                    log_msg(VELORA_LOG_ERROR, "whisper run: prompt_tokens[%zu] = %d is outside the vocabulary [0, %d)",
                            i, id, ids.vocab_size);
                return VELORA_ERR_INVALID_ARGUMENT;
            }
        }
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return VELORA_OK;
    }
    if (ext.initial_prompt == nullptr) return VELORA_OK;
    const std::string trimmed = trim_blanks(ext.initial_prompt);
    if (trimmed.empty()) return VELORA_OK;
    const std::string text = " " + trimmed;
    // Checking the text before encoding lets the message quote the offending piece; the loop over
    // the ids below still covers whatever the encoder yields.
    if (velora_status st = check_spelt_specials(tokenizer, text, ids.eot, log)) return st;
    velora_status st = VELORA_OK;
    // An exception from the tokenizer is turned into a status here, so callers have just the
    // return value to check.
    try {
        st = tokenizer.encode(text, out);
    } catch (const std::exception &) {
        st = VELORA_ERR_GGUF_LOAD;
    }
    if (st != VELORA_OK) {
        out.clear();
        if (log) log_msg(VELORA_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        return VELORA_ERR_GGUF_LOAD;
    }
    for (int32_t id : out)
        if (id >= ids.eot) {
            if (log)
                log_msg(VELORA_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    return VELORA_OK;
}

// An empty prompt string counts as no prompt, so such a run falls back to the whisper-specific ids
// in select_prompt.
bool has_generic_prompting(const velora_run_params &params) {
    return params.n_vocabulary > 0 || (params.prompt != nullptr && params.prompt[0] != '\0');
}

velora_status whisper_generic_prompt_ids(const Tokenizer &tokenizer, const velora_run_params &params, int32_t budget,
                                         int32_t eot, std::vector<int32_t> &out) {
    out.clear();
    std::string context;
    if (params.prompt != nullptr) {
        const std::string stripped = prompting::strip(params.prompt);
        if (!stripped.empty()) context = " " + stripped;
    }
    const prompting::TermsFormat format{" ", ", ", ""};
    prompting::FittedPrompt fitted;
    if (velora_status st = prompting::fit_terms_and_context(tokenizer, prompting::terms(&params), format, context,
                                                            budget, "whisper run", fitted))
        return st;
    // Vocabulary terms come first and the context last, which puts the free text next to the
    // tokens the decoder continues from.
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    for (int32_t id : out)
        if (id >= eot) {
            log_msg(VELORA_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
            out.clear();
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    return VELORA_OK;
}

velora_status select_prompt(const Tokenizer &tokenizer, const velora_run_params &params, const PromptIds &ids,
                            const std::vector<int32_t> &user_ids, int32_t budget, std::vector<int32_t> &out) {
    // Generic prompting replaces user_ids entirely; the two are not merged.
    if (has_generic_prompting(params)) {
        if (ids.prev_sot < 0) {
            log_msg(VELORA_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return VELORA_ERR_GGUF_LOAD;
        }
        return whisper_generic_prompt_ids(tokenizer, params, budget, ids.eot, out);
    }
    out = last_ids(user_ids, budget);
    return VELORA_OK;
}

velora_status init_prompt_state(const Tokenizer &tokenizer, const velora_run_params &params,
                                const velora_whisper_run_ext &ext, const PromptIds &ids,
                                const std::vector<int32_t> &user_ids, size_t prefix_len, WhisperPromptState &st) {
    st = WhisperPromptState{};
    st.ids = ids;
    // The default is just under half the text context: 448 positions give 223 prompt tokens.
    st.budget = ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : ids.n_text_ctx / 2 - 1;
    st.prompt_condition = ext.prompt_condition;
    st.condition_on_prev_tokens = ext.condition_on_prev_tokens;
    st.cond = ext.condition_on_prev_tokens;
    if (velora_status s = select_prompt(tokenizer, params, ids, user_ids, st.budget, st.selected)) return s;
    if (prefix_len > 0) {
        // The prefix shares the first window's budget: 223 with a 10-token prefix leaves 213 for
        // the prompt. A prefix longer than the budget makes this negative, which last_ids treats
        // as zero; the clamp keeps the narrowing cast in range.
        const int64_t b1 = static_cast<int64_t>(st.budget) - static_cast<int64_t>(prefix_len);
        const int32_t budget_first = static_cast<int32_t>(std::max<int64_t>(b1, INT32_MIN));
        if (velora_status s = select_prompt(tokenizer, params, ids, user_ids, budget_first, st.selected_first))
            return s;
    } else {
        st.selected_first = st.selected;
    }
    // With prompt_condition 0 the prompt becomes the oldest history entry, so later windows see it
    // until newer text pushes it out of the tail. With 1 it stays out of the history, because
    // previous_text_part places it in front itself.
    if (st.prompt_condition == 0 && !st.selected_first.empty()) st.history.push_back(st.selected_first);
    return VELORA_OK;
}

std::vector<int32_t> previous_text_part(const WhisperPromptState &st, bool first_window) {
    const std::vector<int32_t> &q = first_window ? st.selected_first : st.selected;
    const int32_t prev_sot = st.ids.prev_sot;
    std::vector<int32_t> prev;
    // Without usable history the prompt stands alone: in the first window, or in any window when
    // prompt_condition is 1. Otherwise the result is empty, with no prev_sot either.
    if (!st.cond || st.history.empty() || prev_sot < 0) {
        if (!q.empty() && prev_sot >= 0 && (first_window || st.prompt_condition == 1)) {
            prev.push_back(prev_sot);
            prev.insert(prev.end(), q.begin(), q.end());
        }
        return prev;
    }
    prev.push_back(prev_sot);
    if (st.prompt_condition == 1) prev.insert(prev.end(), q.begin(), q.end());
    std::vector<int32_t> joined;
    auto is_ts = [&](int32_t id) { return id >= st.ids.ts_begin && id < st.ids.vocab_size; };
    for (const std::vector<int32_t> &entry : st.history) {
        size_t n = entry.size();
        // When the next-to-last id is a timestamp, the last id is dropped, so an entry of two text
        // ids and two timestamps contributes the text and the first timestamp.
        if (n >= 3 && is_ts(entry[n - 2])) --n;
        joined.insert(joined.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Earlier windows never take more than half the context together with the prompt, so a late
    // window keeps as much room to generate as the first.
    const int64_t half = st.ids.n_text_ctx / 2 - 1;
    // prev_sot is not counted, hence the minus one. With 448 positions and a 100-token prompt in
    // prev, 223 - 100 leaves 123 history tokens, or fewer if the budget is smaller. The oldest ids
    // are cut first.
    const int64_t room = std::max<int64_t>(0, half - static_cast<int64_t>(prev.size() - 1));
    const std::vector<int32_t> tail = last_ids(joined, std::min<int64_t>(st.budget, room));
    prev.insert(prev.end(), tail.begin(), tail.end());
    return prev;
}

// The order is fixed by the model's format: earlier text, sot, language, task, the no-timestamps
// token, then the prefix. The prefix must come last, as decoding continues from it, and it enters
// the first window only.
std::vector<int32_t> build_decoder_input(const std::vector<int32_t> &prev, const DecoderInputTail &tail,
                                         const std::vector<int32_t> &prefix, bool first_window) {
    std::vector<int32_t> d = prev;
    d.push_back(tail.sot);
    if (tail.multilingual) {
        d.push_back(tail.lang);
        d.push_back(tail.task);
    }
    if (!tail.timestamps) d.push_back(tail.no_ts);
    if (first_window) d.insert(d.end(), prefix.begin(), prefix.end());
    return d;
}

void record_window_history(WhisperPromptState &st, const std::vector<std::vector<int32_t>> &segment_tokens,
                           bool skipped, float last_temperature) {
    // This is set before the skip check, so a skipped window still decides whether the next one is
    // conditioned. A temperature of 0.5 or more turns conditioning off, but the tokens are still
    // stored and can be used again once a later window ends at a lower temperature.
    st.cond = st.condition_on_prev_tokens && last_temperature < 0.5f;
    if (skipped) return;
    for (const std::vector<int32_t> &tokens : segment_tokens)
        st.history.push_back(tokens);
}

std::vector<float> temperature_ladder(float first, float increment) {
    std::vector<float> ladder{first};
    // Written as a negation so that a NaN increment also gives the single-step ladder.
    if (!(increment > 0.0f)) return ladder;
    // An increment too small to change the value ends the ladder instead of repeating a temperature.
    for (float t = first + increment; t <= 1.0001f && t > ladder.back(); t += increment)
        ladder.push_back(t);
    return ladder;
}

} // namespace whisper
} // namespace velora
