// The granite_speech prompt token by token: the chat form for each task, mode and variant, the
// keyword rules, the plain "USER: " form, the transcript prefix, the refusals, run validation and
// the token estimate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/granite/prompt.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

namespace g = velora::granite;
using velora_test::LogCapture;

// The system turn is closed but the user turn is left open at the end, because the audio goes
// between this prefix and the suffix that carries the instruction.
const std::string k_sys = "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure "
                          "responses are professional, accurate, and safe.<|end_of_text|>\n<|start_of_role|>user"
                          "<|end_of_role|>";
// Closes the user turn and opens the assistant's without closing it, so that generation carries on
// from there.
const std::string k_tail = "<|end_of_text|>\n<|start_of_role|>assistant<|end_of_role|>";

// Special pieces spelled out, every other id decoded.
std::string render(const g::GraniteModel &m, const std::vector<int32_t> &ids) {
    std::string out;
    // Decoding one id at a time lets the role marks be spelled out in their places. The texts
    // compared in these tests are ASCII, so no character is split between two ids.
    for (int32_t id : ids) {
        const g::ChatTokens &c = m.chat;
        if (id == c.start_of_role)
            out += "<|start_of_role|>";
        else if (id == c.end_of_role)
            out += "<|end_of_role|>";
        else if (id == c.end_of_text)
            out += "<|end_of_text|>";
        else
            out += m.vocab.decode(std::vector<int32_t>{id});
    }
    return out;
}

struct Built {
    velora_status status;
    std::string prefix, suffix;
    int32_t n_kw;
};

// The default budget of 1000 tokens leaves ample room for the one or two terms used here; a test
// of the limit passes its own value.
Built build(const g::GraniteModel &m, const velora_run_params *p, int32_t budget = 1000) {
    std::vector<int32_t> pre, suf;
    // Value-initialising sets n_kw to 0, so a refused build that never writes the count still
    // returns a defined value.
    Built b{};
    b.status = g::build_granite_affixes(m, p, budget, pre, suf, &b.n_kw);
    b.prefix = render(m, pre);
    b.suffix = render(m, suf);
    return b;
}

TEST(GranitePrompt, ChatFormForEachMode) {
    granite_test::ModelPtr m = granite_test::hello();
    ASSERT_NE(m, nullptr);
    const char *const terms[] = {"Velora", "granite"};
    velora_run_params plain = granite_test::params();
    // The copies start from the same plain parameters and each changes one feature, so a
    // difference in the prompt can be put down to that feature.
    velora_run_params words = plain, diar = plain, fr = plain, kw = plain, pre = plain;
    words.timestamps = VELORA_TIMESTAMPS_WORD;
    diar.diarize = VELORA_CONTROL_ON;
    fr.task = VELORA_TASK_TRANSLATE;
    // Upper case also checks that language codes are matched without regard to case.
    fr.target_language = "FR";
    // The parameters hold only a pointer to the array of terms, so the array has to outlive every
    // build that uses them.
    kw.vocabulary = terms;
    kw.n_vocabulary = 2;
    pre.prefix = "So,";
    struct Case {
        const char *what;
        const velora_run_params *p;
        std::string instruction;
        // A negative value means that the count is worked out in the loop from the encoded keyword
        // text; other values are compared as they stand.
        int32_t n_kw;
    };
    const std::vector<Case> cases = {
        {"no params", nullptr, "can you transcribe the speech into a written format?", 0},
        {"plain", &plain, "can you transcribe the speech into a written format?", 0},
        {"words", &words,
         " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
         "centiseconds, e.g. hello [T:45] world [T:82]",
         0},
        {"speakers", &diar, g::k_saa_instruction, 0},
        {"translate", &fr, "translate the speech to French.", 0},
        {"keywords", &kw, "can you transcribe the speech into a written format? Keywords: Velora, granite", -1},
        {"prefix", &pre, "can you transcribe the speech into a written format?", 0},
    };
    for (const Case &c : cases) {
        const Built b = build(*m, c.p);
        ASSERT_EQ(b.status, VELORA_OK) << c.what;
        EXPECT_EQ(b.prefix, k_sys) << c.what;
        // The transcript prefix comes after the assistant mark, so the model continues it as its
        // own answer. The case is recognised by the address of its parameters, which works because
        // the table points at the locals above.
        EXPECT_EQ(b.suffix, c.instruction + k_tail + (c.p == &pre ? "So," : "")) << c.what;
        std::vector<int32_t> kw_ids;
        // The count is in tokens, not terms: it covers the leading space, the "Keywords:" label
        // and the comma as well as the two words. Encoding the same text here keeps the
        // expectation independent of how the tokenizer splits it.
        ASSERT_EQ(m->vocab.encode(" Keywords: Velora, granite", kw_ids), VELORA_OK);
        EXPECT_EQ(b.n_kw, c.n_kw < 0 ? static_cast<int32_t>(kw_ids.size()) : c.n_kw) << c.what;
    }
}

TEST(GranitePrompt, VariantWording) {
    const char *const terms[] = {"Velora"};
    struct Case {
        const char *variant;
        bool keywords;
        std::string instruction;
        bool plus_system;
    };
    // The wording is compared exactly, down to case and leading space. The plus variant says "can"
    // without keywords and "Can" with them, so the two forms cannot be built by appending the
    // keywords to one shared sentence.
    const std::vector<Case> cases = {
        {"granite-speech-4.1-2b", false, "transcribe the speech with proper punctuation and capitalization.", false},
        {"granite-speech-4.1-2b-plus", false, " can you transcribe the speech into a written format?", true},
        {"granite-speech-4.1-2b-plus", true, " Can you transcribe the speech into a written format? Keywords: Velora",
         true},
    };
    for (const Case &c : cases) {
        // The variant has to be in the written file, because the prompt code sees only the loaded
        // model. Building the profile in a lambda that is called at once lets the fixture be
        // const.
        const velora_test::GraniteFixture fx([&] {
            velora_test::GraniteProfile p = velora_test::GraniteProfile::compact();
            p.variant = c.variant;
            return p;
        }());
        granite_test::ModelPtr m;
        // Building a prompt takes the vocabulary, the chat pieces and the hyperparameters, which
        // the header load already provides, so the weights are left out.
        ASSERT_EQ(granite_test::load_fixture(fx, fx.scripted_hello(), m, true), VELORA_OK);
        velora_run_params p = granite_test::params();
        if (c.keywords) {
            p.vocabulary = terms;
            p.n_vocabulary = 1;
        }
        const Built b = build(*m, &p);
        ASSERT_EQ(b.status, VELORA_OK) << c.variant;
        EXPECT_EQ(b.suffix, c.instruction + k_tail) << c.variant;
        if (c.plus_system) {
            // The text searched for runs from the end of the role mark to the end-of-text mark, so
            // nothing may be added before or after this system message within its turn.
            EXPECT_NE(b.prefix.find("<|end_of_role|>Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, "
                                    "2024.\nYou are Granite, developed by IBM. You are a helpful AI assistant"
                                    "<|end_of_text|>"),
                      std::string::npos);
        }
    }
}

TEST(GranitePrompt, KeywordRulesAndRefusals) {
    granite_test::ModelPtr m = granite_test::hello();
    const char *const terms[] = {"Velora"};
    velora_run_params words = granite_test::params();
    words.timestamps = VELORA_TIMESTAMPS_WORD;
    words.vocabulary = terms;
    words.n_vocabulary = 1;
    LogCapture log;
    // Keywords in a mode that cannot use them are dropped with a warning and the build succeeds,
    // whereas the conflicting requests further down are refused.
    Built b = build(*m, &words);
    EXPECT_EQ(b.status, VELORA_OK);
    EXPECT_EQ(b.suffix.find("Keywords"), std::string::npos);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING, "granite: vocabulary applies to plain transcription only (not word "
                                            "timestamps or speaker attribution); ignoring 1 term(s)"));
    velora_run_params tr = words;
    // The copy still asks for word timestamps, which would drop the vocabulary for the earlier
    // reason; resetting them leaves translation as the only cause.
    tr.timestamps = VELORA_TIMESTAMPS_AUTO;
    tr.task = VELORA_TASK_TRANSLATE;
    tr.target_language = "zh-CN";
    b = build(*m, &tr);
    EXPECT_EQ(b.status, VELORA_OK);
    EXPECT_EQ(b.suffix, "translate the speech to Mandarin." + k_tail);
    EXPECT_TRUE(log.has(VELORA_LOG_WARNING, "granite: vocabulary is not supported with translation on this variant; "
                                            "ignoring 1 term(s)"));
    // A negative budget keeps no keyword.
    velora_run_params kw = granite_test::params();
    kw.vocabulary = terms;
    kw.n_vocabulary = 1;
    // The budget must be compared as a signed number: turned into an unsigned size, -50 would
    // become a huge budget and the term would be kept.
    b = build(*m, &kw, -50);
    EXPECT_EQ(b.status, VELORA_OK);
    EXPECT_EQ(b.n_kw, 0);
    EXPECT_EQ(b.suffix.find("Keywords"), std::string::npos);

    struct Refusal {
        const char *target;
        const char *message;
    };
    // A null and an empty target both count as missing, while an unknown one is quoted back in the
    // message. The code en-us is refused although zh-CN was accepted above, so a region suffix is
    // not simply cut off.
    for (const Refusal &r : {Refusal{nullptr, "granite: translate task requires --target-language"},
                             Refusal{"", "granite: translate task requires --target-language"},
                             Refusal{"en-us", "granite: target_language 'en-us' is not advertised"},
                             Refusal{"nl", "granite: target_language 'nl' is not advertised"}}) {
        velora_run_params p = granite_test::params();
        p.task = VELORA_TASK_TRANSLATE;
        p.target_language = r.target;
        EXPECT_EQ(build(*m, &p).status, VELORA_ERR_INVALID_ARGUMENT) << r.message;
        EXPECT_TRUE(log.has(VELORA_LOG_ERROR, r.message)) << r.message;
    }
    // Neither request takes precedence over the other; asking for both is an error, so a caller
    // never gets one mode in silence.
    velora_run_params both = granite_test::params();
    both.timestamps = VELORA_TIMESTAMPS_WORD;
    both.diarize = VELORA_CONTROL_ON;
    EXPECT_EQ(build(*m, &both).status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "granite: diarize=ON and timestamps=word are mutually exclusive tasks; "
                                          "request one or the other"));
    velora_run_params pre = granite_test::params();
    // Unlike keywords, a transcript prefix is not dropped when the mode cannot use it: the
    // speaker-attributed form refuses it.
    pre.prefix = "So";
    pre.diarize = VELORA_CONTROL_ON;
    EXPECT_EQ(build(*m, &pre).status, VELORA_ERR_INVALID_ARGUMENT);
}

TEST(GranitePrompt, TranslationTargets) {
    // A target may be a two-letter code, a three-letter code or an English name, in either case.
    // German has two three-letter codes in ISO 639-2, ger and deu, and both must work. An empty
    // result means "not a target", which the prompt code has to turn into a refusal.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"de", "German"},
        {"GER", "German"},
        {"deu", "German"},
        {"french", "French"},
        {"spa", "Spanish"},
        {"por", "Portuguese"},
        {"JA", "Japanese"},
        {"ita", "Italian"},
        {"zh-CN", "Mandarin"},
        {"cmn", "Mandarin"},
        {"chinese", "Mandarin"},
        {"EN", "English"},
        {"eng", "English"},
        {"en-us", ""},
        {"nl", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(g::translation_target(c.first), c.second) << c.first;
}

TEST(GranitePrompt, PlainFormWithoutTheRolePieces) {
    const velora_test::GraniteFixture fx(velora_test::GraniteProfile::compact());
    velora_test::GraniteFixture::Options o = fx.scripted_hello();
    // The role pieces stay in the vocabulary here; it is the missing chat template that selects
    // the plain form.
    o.omit_keys = {"tokenizer.chat_template"};
    granite_test::ModelPtr m;
    ASSERT_EQ(granite_test::load_fixture(fx, o, m, true), VELORA_OK);
    velora_run_params p = granite_test::params();
    // The plain form leaves the transcript prefix out and still succeeds, so neither affix below
    // contains it.
    p.prefix = "ignored";
    const Built b = build(*m, &p);
    ASSERT_EQ(b.status, VELORA_OK);
    EXPECT_EQ(b.prefix, "USER: ");
    EXPECT_EQ(b.suffix, "can you transcribe the speech into a written format?\n ASSISTANT:");
}

TEST(GranitePrompt, RunValidation) {
    granite_test::ModelPtr m = granite_test::hello();
    granite_test::SessionPtr s = granite_test::session(*m);
    struct Case {
        int32_t task, timestamps, diarize;
        const char *prefix;
        velora_status want;
    };
    // A transcript prefix passes with plain transcription but not with word timestamps or
    // speakers. Speaker attribution accepts automatic or no timestamps, and a request for segment
    // times gets the status for unsupported timestamps, not the one for a bad argument, so callers
    // can tell the two apart.
    const Case cases[] = {
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_WORD, 0, nullptr, VELORA_OK},
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_WORD, 0, "So", VELORA_ERR_INVALID_ARGUMENT},
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_AUTO, VELORA_CONTROL_ON, "So", VELORA_ERR_INVALID_ARGUMENT},
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_AUTO, VELORA_CONTROL_ON, nullptr, VELORA_OK},
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_NONE, VELORA_CONTROL_ON, nullptr, VELORA_OK},
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_SEGMENT, VELORA_CONTROL_ON, nullptr,
         VELORA_ERR_UNSUPPORTED_TIMESTAMPS},
        {VELORA_TASK_TRANSLATE, VELORA_TIMESTAMPS_AUTO, VELORA_CONTROL_ON, nullptr, VELORA_ERR_INVALID_ARGUMENT},
        {VELORA_TASK_TRANSCRIBE, VELORA_TIMESTAMPS_AUTO, 0, "So", VELORA_OK},
    };
    for (const Case &c : cases) {
        // Starting each row from fresh parameters keeps a prefix or mode of the row before from
        // leaking into the next.
        velora_run_params p = granite_test::params();
        p.task = c.task;
        p.timestamps = c.timestamps;
        p.diarize = c.diarize;
        p.prefix = c.prefix;
        EXPECT_EQ(g::run_validate(s.get(), &p), c.want) << c.task << " " << c.timestamps << " " << c.diarize;
    }
    // Null parameters stand for the defaults and must be accepted, as build_granite_affixes also
    // accepts them.
    EXPECT_EQ(g::run_validate(s.get(), nullptr), VELORA_OK);
}

TEST(GranitePrompt, TokenEstimate) {
    granite_test::ModelPtr m = granite_test::hello();
    // The compact fixture works out at 40 ms a token, so the value is overwritten to get round
    // numbers below.
    m->lm_context.ms_per_audio_token = 100.0; // the published models' 100 ms per token
    velora_run_params words = granite_test::params();
    words.timestamps = VELORA_TIMESTAMPS_WORD;
    // 100 audio tokens of 100 ms are 10 seconds, so 120 predicted tokens means 12 for each second
    // of audio. Word timestamps triple that to 360, as each word brings its own tag. No audio
    // predicts 0, with no minimum added.
    EXPECT_EQ(g::granite_predicted_tokens(*m, nullptr, 100), 120);
    EXPECT_EQ(g::granite_predicted_tokens(*m, &words, 100), 360);
    EXPECT_EQ(g::granite_predicted_tokens(*m, nullptr, 0), 0);
    // A length of 0 is what ms_per_audio_token gives when the window yields no tokens. No duration
    // can be worked out then, so the audio token count itself is the estimate, 77 for 77.
    m->lm_context.ms_per_audio_token = 0.0;
    EXPECT_EQ(g::granite_predicted_tokens(*m, nullptr, 77), 77);
}

} // namespace
