// The sensevoice run on the scripted fixture: the words, the tags at the prefix positions, the
// language from the tag, the prefix rows chosen by language and ITN, the keep-control flag, the
// long-audio warning and the statuses of short, silent and aborted runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support/log_capture.h"

namespace {

using sensevoice_test::ModelPtr;
using sensevoice_test::SenseVoiceFixture;
using sensevoice_test::SenseVoiceProfile;
using velora_test::GgufFixture;
using velora_test::LogCapture;
namespace sv = velora::sensevoice;

// The three bytes are UTF-8 for U+2581, the SentencePiece word-start mark. A hex escape runs on
// through every hex digit that follows, so these literals work because h and w are not hex digits;
// a word starting with a to f would need a split literal.
const std::string k_hello = "\xE2\x96\x81hello", k_world = "\xE2\x96\x81world";

class SenseVoiceRun : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(load(fx_.scripted_hello_world()), VELORA_OK); }
    // Tests call this again to replace the model made by SetUp. A new session is made only after a
    // successful load, so a caller must assert the status before running.
    velora_status load(const SenseVoiceFixture::Options &o) {
        model_.reset();
        const velora_status st = sensevoice_test::load_fixture(fx_, o, model_);
        if (st == VELORA_OK) session_ = sensevoice_test::session(*model_);
        return st;
    }
    velora_status run(const std::vector<float> &pcm, const velora_run_params *p) {
        return sv::run(session_.get(), pcm.data(), static_cast<int>(pcm.size()), p);
    }
    // Looks the ids up in the vocabulary, which gives the stored pieces with their word-start
    // mark; the text field of a token has a space there instead.
    std::vector<std::string> token_texts() const {
        std::vector<std::string> out;
        for (const auto &t : session_->result.tokens)
            out.push_back(model_->vocab.token(t.id));
        return out;
    }

    SenseVoiceFixture fx_{SenseVoiceProfile::compact()};
    ModelPtr model_;
    sensevoice_test::SessionPtr session_;
};

TEST_F(SenseVoiceRun, SaysTheScriptedWords) {
    // 16000 samples are one second at 16 kHz, hence the segment end of 1000 ms below.
    const std::vector<float> pcm = sensevoice_test::clip(16000);
    ASSERT_EQ(run(pcm, nullptr), VELORA_OK);
    const velora_session::ResultSet &r = session_->result;
    EXPECT_TRUE(r.result_valid);
    EXPECT_EQ(token_texts(),
              (std::vector<std::string>{"<|en|>", "<|Speech|>", "<|NEUTRAL|>", "<|withitn|>", k_hello, k_world}));
    // The plain text drops the four tags and the space before the first word; the raw text keeps
    // both.
    EXPECT_EQ(r.full_text, "hello world");
    EXPECT_EQ(r.raw_text, "<|en|><|Speech|><|NEUTRAL|><|withitn|> hello world");
    EXPECT_EQ(r.language, "en");
    EXPECT_EQ(r.timestamp_kind, VELORA_TIMESTAMPS_NONE);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, "hello world");
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    EXPECT_EQ(r.segments[0].t1_ms, 1000);
    // The segment counts the four tags as well as the two words, although its text shows just the
    // words.
    EXPECT_EQ(r.segments[0].n_tokens, 6);
    EXPECT_EQ(r.tokens[4].text, " hello");
    // A tag belongs to no word, which is marked by the index -1.
    EXPECT_EQ(r.tokens[0].word, -1);
    EXPECT_EQ(session_->ids.size(), 6u);
}

// The language row and the detected language: detection only for no language, "" or "auto".
TEST_F(SenseVoiceRun, LanguageRowsAndDetection) {
    // A request such as "fr" or "EN" falls back to the automatic row, whose scripted tag is
    // English, yet the detected language stays empty because the caller did name a language. The
    // match is case-sensitive.
    struct Case {
        const char *language;
        const char *first_tag;
        const char *detected;
    } cases[] = {
        {nullptr, "<|en|>", "en"}, {"", "<|en|>", "en"}, {"auto", "<|en|>", "en"}, {"zh", "<|zh|>", ""},
        {"ko", "<|ko|>", ""},      {"fr", "<|en|>", ""}, {"EN", "<|en|>", ""},     {"nospeech", "<|nospeech|>", ""},
    };
    const std::vector<float> pcm = sensevoice_test::clip(8000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "(null)");
        const velora_run_params p = sensevoice_test::run_params(c.language);
        ASSERT_EQ(run(pcm, &p), VELORA_OK);
        // Asserted because front() on an empty list is undefined.
        ASSERT_FALSE(token_texts().empty());
        EXPECT_EQ(token_texts().front(), c.first_tag);
        EXPECT_EQ(session_->result.language, c.detected);
        EXPECT_EQ(session_->result.full_text, "hello world");
    }
}

// A tag that is not a language (here the automatic row says "no speech") sets no language.
TEST_F(SenseVoiceRun, OtherTagsDetectNothing) {
    SenseVoiceFixture::Options o = fx_.scripted_hello_world();
    // Points the automatic row at the "no speech" row, so a run without a language, which would
    // otherwise detect "en", gets a tag that names no language.
    o.edit = [](GgufFixture &f) { f.set_u32("stt.sensevoice.special.lang_auto", SenseVoiceFixture::k_lang_nospeech); };
    ASSERT_EQ(load(o), VELORA_OK);
    ASSERT_EQ(run(sensevoice_test::clip(8000), nullptr), VELORA_OK);
    EXPECT_EQ(token_texts().front(), "<|nospeech|>");
    EXPECT_EQ(session_->result.language, "");
}

TEST_F(SenseVoiceRun, NormalisationRowAndKeptTags) {
    // An itn of 0 or 2 picks the same row, the one with normalisation, and 1 picks the row without
    // it. The flag for kept tags is tried on one of these rows.
    struct Case {
        int itn;
        bool keep;
        const char *tag;
        const char *text;
    } cases[] = {
        {0, false, "<|withitn|>", "hello world"},
        {2, false, "<|withitn|>", "hello world"},
        {1, false, "<|woitn|>", "hello world"},
        {1, true, "<|woitn|>", "<|en|><|Speech|><|NEUTRAL|><|woitn|> hello world"},
    };
    const std::vector<float> pcm = sensevoice_test::clip(8000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag + std::string(c.keep ? " kept" : ""));
        velora_run_params p = sensevoice_test::run_params();
        p.itn = c.itn;
        p.keep_special_tokens = c.keep;
        ASSERT_EQ(run(pcm, &p), VELORA_OK);
        // Index 3 is the fourth prefix position, which carries the normalisation tag.
        EXPECT_EQ(token_texts()[3], c.tag);
        EXPECT_EQ(session_->result.full_text, c.text);
        // The raw text has the tags in every case, so keeping them changes the plain text alone.
        EXPECT_EQ(session_->result.raw_text, std::string("<|en|><|Speech|><|NEUTRAL|>") + c.tag + " hello world");
    }
}

TEST_F(SenseVoiceRun, WarnsBeyondThirtySeconds) {
    // 480000 samples are exactly 30 s at 16 kHz and must not warn; 480016 are 1 ms more and must.
    // Rounded to one decimal, the message still says 30.0 s.
    struct Case {
        int samples;
        bool warned;
    } cases[] = {{480000, false}, {480016, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.samples);
        LogCapture log;
        ASSERT_EQ(run(sensevoice_test::clip(c.samples), nullptr), VELORA_OK);
        EXPECT_EQ(log.contains("sensevoice run: audio is 30.0 s, beyond the ~30 s window this model was trained on"),
                  c.warned);
        // The warning does not cut or refuse the clip: the words come out in both cases.
        EXPECT_EQ(session_->result.full_text, "hello world");
    }
}

TEST_F(SenseVoiceRun, StatusesOfBadShortAndAbortedRuns) {
    {
        LogCapture log;
        // The first clip long enough for one frame is answered.
        EXPECT_EQ(run(std::vector<float>(400, 0.1f), nullptr), VELORA_OK);
        // One sample less than the 400 (25 ms at 16 kHz) that make a first frame, so the two calls
        // fix the exact lower bound.
        EXPECT_EQ(run(std::vector<float>(399, 0.1f), nullptr), VELORA_ERR_AUDIO_TOO_SHORT);
        const std::vector<float> one(1, 0.1f);
        EXPECT_EQ(run(one, nullptr), VELORA_ERR_AUDIO_TOO_SHORT);
        EXPECT_TRUE(
            log.has(VELORA_LOG_ERROR, "sensevoice run: input too short for kaldi fbank (n_samples=1 → T_lfr=0)"));
        // The 400-sample run was answered on this same session, so this also checks that a later
        // failure does not leave an older result marked as valid.
        EXPECT_FALSE(session_->result.result_valid);
    }
    const std::vector<float> pcm = sensevoice_test::clip(4000);
    // The null session, null samples and zero count are tried one at a time, with the other
    // arguments valid.
    EXPECT_EQ(sv::run(nullptr, pcm.data(), 4000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sv::run(session_.get(), nullptr, 4000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(sv::run(session_.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // Set last, because it aborts at the first poll and would spoil the checks above.
    session_->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run(pcm, nullptr), VELORA_ERR_ABORTED);
    EXPECT_TRUE(session_->aborted);
}

// All blank: status 0, no tokens, no text, no segment, and no result held.
TEST_F(SenseVoiceRun, AllBlankOutputHoldsNoResult) {
    SenseVoiceFixture::Options o = fx_.scripted_hello_world();
    // Token 0 is the blank. A bias of 1000 on it and 0 on the rest outweighs the scripted logits
    // in every row, so the greedy pick is blank throughout and nothing is left to emit.
    std::vector<float> bias(static_cast<size_t>(fx_.vocab()), 0.0f);
    bias[0] = 1000.0f;
    o.values["ctc.head.bias"] = bias;
    ASSERT_EQ(load(o), VELORA_OK);
    ASSERT_EQ(run(sensevoice_test::clip(8000), nullptr), VELORA_OK);
    const velora_session::ResultSet &r = session_->result;
    EXPECT_FALSE(r.result_valid);
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.full_text, "");
    EXPECT_EQ(r.language, "");
}

} // namespace
