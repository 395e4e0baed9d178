// Prompt material of a whisper run: caller prompt ids, the per-run selections, the previous-text
// part of each window with its history budget, the decoder input and the temperature ladder.
#include <gtest/gtest.h>

#include <vector>

#include "arch/whisper/window_prompt.h"
#include "common/text/tokenizer.h"
#include "support/log_capture.h"

namespace {

using namespace velora::whisper;
using velora_test::LogCapture;

constexpr int32_t V = 51865, EOT = 50257, SOT = 50258, PREV = 50361, NO_TS = 50363, TS = 50364;

PromptIds ids_of(int32_t n_text_ctx = 448) {
    PromptIds p;
    p.eot = EOT;
    p.prev_sot = PREV;
    p.ts_begin = TS;
    p.vocab_size = V;
    p.n_text_ctx = n_text_ctx;
    return p;
}

velora::Tokenizer empty_vocab() {
    velora::Tokenizer tok;
    velora::Tokenizer::DecodeOnlySpecials specials;
    EXPECT_EQ(tok.load_decode_only_raw_bytes({"a", "b"}, specials), VELORA_OK);
    return tok;
}

velora_whisper_run_ext ext_with_ids(const std::vector<int32_t> &ids) {
    velora_whisper_run_ext e;
    velora_whisper_run_ext_init(&e);
    e.prompt_tokens = ids.data();
    e.n_prompt_tokens = ids.size();
    return e;
}

std::vector<int32_t> seq(int32_t first, int n) {
    std::vector<int32_t> v;
    for (int i = 0; i < n; ++i)
        v.push_back(first + i);
    return v;
}

std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(WhisperPrompt, CallerPromptIdsAreCheckedAgainstTheVocabulary) {
    const velora::Tokenizer tok = empty_vocab();
    struct Case {
        std::vector<int32_t> ids;
        velora_status status;
        const char *line;
    } cases[] = {
        // Special ids inside the vocabulary pass as they are.
        {{10, EOT, TS + 3, V - 1}, VELORA_OK, nullptr},
        {{PREV, 10},
         VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: prompt_tokens must not include <|startofprev|> (id 50361) at index 0; the library prepends it. "
         "See velora_whisper_run_ext docs."},
        {{10, PREV}, VELORA_OK, nullptr},
        // Ids the embedding table does not have are refused before any decoding.
        {{10, V},
         VELORA_ERR_INVALID_ARGUMENT,
         "whisper run: prompt_tokens[1] = 51865 is outside the vocabulary [0, 51865)"},
        {{-1}, VELORA_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[0] = -1 is outside the vocabulary [0, 51865)"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        std::vector<int32_t> out = {99};
        const velora_whisper_run_ext e = ext_with_ids(c.ids);
        EXPECT_EQ(whisper_user_prompt_ids(tok, ids_of(), e, out), c.status);
        if (c.status == VELORA_OK) {
            EXPECT_EQ(out, c.ids);
        }
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, c.line)) << c.line;
        }
    }
}

TEST(WhisperPrompt, BlankInitialPromptGivesNoIds) {
    const velora::Tokenizer tok = empty_vocab();
    velora_whisper_run_ext e;
    velora_whisper_run_ext_init(&e);
    e.initial_prompt = " \t\r\n ";
    std::vector<int32_t> out = {1};
    EXPECT_EQ(whisper_user_prompt_ids(tok, ids_of(), e, out), VELORA_OK);
    EXPECT_TRUE(out.empty());
}

TEST(WhisperPrompt, RunStateSelectionsAndInitialHistory) {
    const velora::Tokenizer tok = empty_vocab();
    velora_run_params params;
    velora_run_params_init(&params);
    const std::vector<int32_t> user = seq(100, 10);
    struct Case {
        int32_t max_prompt, prompt_condition;
        size_t prefix_len;
        std::vector<int32_t> p, p1;
        size_t history;
    } cases[] = {
        {4, 0, 0, seq(106, 4), seq(106, 4), 1},
        {4, 0, 3, seq(106, 4), seq(109, 1), 1},
        {4, 0, 4, seq(106, 4), {}, 0},
        {4, 1, 0, seq(106, 4), seq(106, 4), 0},
        // Below 1: half the context minus one (448 / 2 - 1 = 223 covers all ten).
        {0, 0, 0, user, user, 1},
    };
    for (const Case &c : cases) {
        velora_whisper_run_ext e;
        velora_whisper_run_ext_init(&e);
        e.max_prompt_tokens = c.max_prompt;
        e.prompt_condition = c.prompt_condition;
        e.condition_on_prev_tokens = true;
        WhisperPromptState st;
        ASSERT_EQ(init_prompt_state(tok, params, e, ids_of(), user, c.prefix_len, st), VELORA_OK);
        EXPECT_EQ(st.selected, c.p);
        EXPECT_EQ(st.selected_first, c.p1);
        EXPECT_EQ(st.history.size(), c.history);
        EXPECT_TRUE(st.cond);
    }
}

WhisperPromptState state(int32_t budget, int32_t prompt_condition, bool cond, int32_t n_text_ctx = 448) {
    WhisperPromptState st;
    st.ids = ids_of(n_text_ctx);
    st.budget = budget;
    st.prompt_condition = prompt_condition;
    st.cond = cond;
    st.condition_on_prev_tokens = cond;
    st.selected = {7, 8};
    st.selected_first = {8};
    return st;
}

TEST(WhisperPrompt, PreviousTextPart) {
    // Without conditioning: the prompt before the first window only, or before every window.
    WhisperPromptState st = state(10, 0, false);
    EXPECT_EQ(previous_text_part(st, true), (std::vector<int32_t>{PREV, 8}));
    EXPECT_TRUE(previous_text_part(st, false).empty());
    st.prompt_condition = 1;
    EXPECT_EQ(previous_text_part(st, false), (std::vector<int32_t>{PREV, 7, 8}));

    // With history: the joined entries, each losing the closing timestamp of a final pair, cut to
    // their last B ids; the prompt leads under prompt_condition 1.
    st = state(5, 0, true);
    st.history = {{TS, 1, 2, TS + 5, TS + 5}, {TS + 5, 3, TS + 9}, {4, 5}};
    // C = TS 1 2 TS+5 | TS+5 3 TS+9 | 4 5  (the second entry's final timestamp follows text: kept)
    EXPECT_EQ(previous_text_part(st, false), (std::vector<int32_t>{PREV, TS + 5, 3, TS + 9, 4, 5}));
    st.prompt_condition = 1;
    st.budget = 3;
    EXPECT_EQ(previous_text_part(st, false), (std::vector<int32_t>{PREV, 7, 8, TS + 9, 4, 5}));

    // No <|startofprev|>: no previous text at all.
    st.ids.prev_sot = -1;
    EXPECT_TRUE(previous_text_part(st, false).empty());
}

// However long the history grows, the previous text stays within half the decoder context, so a
// late window can still be decoded (a 64-position decoder keeps at most 31 ids of it).
TEST(WhisperPrompt, HistoryNeverCrowdsOutTheDecoder) {
    for (int32_t prompt_condition : {0, 1}) {
        WhisperPromptState st = state(223, prompt_condition, true, 64);
        for (int w = 0; w < 10; ++w)
            st.history.push_back(seq(1000 + 20 * w, 20));
        const std::vector<int32_t> prev = previous_text_part(st, false);
        ASSERT_FALSE(prev.empty());
        EXPECT_EQ(prev.size(), 32u) << prompt_condition;
        EXPECT_EQ(prev.back(), 1000 + 20 * 9 + 19);
        DecoderInputTail tail{SOT, true, 50259, 50360, true, NO_TS};
        EXPECT_LE(build_decoder_input(prev, tail, {}, false).size(), 64u / 2 + 3);
    }
    // A prompt that fills the half leaves no room for history; the prompt itself is kept.
    WhisperPromptState st = state(223, 1, true, 64);
    st.selected = seq(500, 31);
    st.history = {seq(1000, 20)};
    EXPECT_EQ(previous_text_part(st, false), cat({{PREV}, seq(500, 31)}));
}

TEST(WhisperPrompt, DecoderInput) {
    const std::vector<int32_t> prev = {PREV, 5};
    const std::vector<int32_t> prefix = {40, 41};
    DecoderInputTail multi{SOT, true, 50260, 50360, false, NO_TS};
    EXPECT_EQ(build_decoder_input(prev, multi, prefix, true),
              (std::vector<int32_t>{PREV, 5, SOT, 50260, 50360, NO_TS, 40, 41}));
    EXPECT_EQ(build_decoder_input(prev, multi, prefix, false),
              (std::vector<int32_t>{PREV, 5, SOT, 50260, 50360, NO_TS}));
    DecoderInputTail english{SOT, false, -1, -1, true, NO_TS};
    EXPECT_EQ(build_decoder_input({}, english, {}, true), (std::vector<int32_t>{SOT}));
}

TEST(WhisperPrompt, HistoryAfterAWindow) {
    WhisperPromptState st = state(10, 0, true);
    record_window_history(st, {{1, 2}, {3}}, false, 0.4f);
    EXPECT_EQ(st.history.size(), 2u);
    EXPECT_TRUE(st.cond);
    // A skipped window adds nothing; a hot last attempt switches conditioning off for one window.
    record_window_history(st, {{9}}, true, 0.6f);
    EXPECT_EQ(st.history.size(), 2u);
    EXPECT_FALSE(st.cond);
    record_window_history(st, {}, false, 0.0f);
    EXPECT_TRUE(st.cond);
}

TEST(WhisperPrompt, TemperatureLadder) {
    const std::vector<float> def = temperature_ladder(0.0f, 0.2f);
    ASSERT_EQ(def.size(), 6u);
    EXPECT_FLOAT_EQ(def[5], 1.0f);
    EXPECT_EQ(temperature_ladder(0.0f, 0.0f), std::vector<float>{0.0f});
    EXPECT_EQ(temperature_ladder(1.2f, 0.2f), std::vector<float>{1.2f});
    EXPECT_EQ(temperature_ladder(0.5f, -1.0f), std::vector<float>{0.5f});
    EXPECT_EQ(temperature_ladder(0.2f, 0.4f).size(), 3u);
    // An increment that cannot move the value ends the ladder.
    EXPECT_EQ(temperature_ladder(0.5f, 1e-12f), std::vector<float>{0.5f});
}

} // namespace
