// The window arithmetic of a run, the instruction a run's parameters give, and the three prompt forms
// token by token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/prompt.h"
#include "harness.h"

namespace {

using namespace voxtral_test;
namespace vx = velora::voxtral;

// Each case sets the three window keys and checks the samples and frames per window, then the
// number of windows a clip needs.
TEST(VoxtralWindows, Arithmetic) {
    // A zero in one of the three key fields stands for a key the file does not give.
    struct Case {
        const char *what;
        int32_t chunk_length, n_samples, nb_max_frames;
        int64_t samples;
        int32_t frames;
        int64_t clip;
        int64_t windows;
    };
    // By default a window is 30 x 16000 = 480000 samples, or 480000 / 160 = 3000 frames. The
    // window count rounds up, so 480001 samples need 2. A sample count overrides the chunk length:
    // 12800 samples give 80 frames. A given frame count is taken as it is, so 96 stays 96 and is
    // not recomputed.
    const std::vector<Case> cases = {
        {"default 30 s, 31 s of audio", 0, 0, 0, 480000, 3000, 31 * 16000, 2},
        {"default, exactly one window", 0, 0, 0, 480000, 3000, 480000, 1},
        {"default, one sample more", 0, 0, 0, 480000, 3000, 480001, 2},
        {"default, one sample", 0, 0, 0, 480000, 3000, 1, 1},
        {"chunk length only", 10, 0, 0, 160000, 1000, 160001, 2},
        {"samples win over the chunk length", 30, 12800, 0, 12800, 80, 25600, 2},
        {"frames as the file gives them", 30, 12800, 96, 12800, 96, 100, 1},
    };
    vx::VoxtralHParams hp;
    hp.enc.max_source_positions = 1500;
    hp.downsample = 4;
    hp.frontend.sample_rate = 16000;
    hp.frontend.hop_length = 160;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hp.frontend.chunk_length = c.chunk_length;
        hp.frontend.n_samples = c.n_samples;
        hp.frontend.nb_max_frames = c.nb_max_frames;
        const vx::WindowGeometry g = vx::window_geometry(hp);
        EXPECT_EQ(g.samples, c.samples);
        EXPECT_EQ(g.frames, c.frames);
        // Tokens depend on the encoder positions and the downsample factor, 1500 / 4, so they stay
        // the same when the window keys change.
        EXPECT_EQ(g.tokens, 375);
        EXPECT_EQ(vx::window_count(c.clip, g.samples), c.windows);
    }
    // A factor of zero must give zero tokens and not a division by zero.
    hp.downsample = 0;
    EXPECT_EQ(vx::window_geometry(hp).tokens, 0);
}

TEST(VoxtralPrompt, InstructionOfTheRun) {
    // instruct tells whether the run uses the instruction form at all; where it is false, the text
    // is not checked.
    struct Case {
        int task;
        const char *target;
        const char *prompt;
        bool instruct;
        std::string text;
    };
    // A language code is replaced by its name only on an exact match: pt becomes Portuguese, while
    // PT and pt-BR go into the sentence as written. A null or empty target means English.
    // Transcription ignores a given prompt, and an instruct task without a prompt yields no
    // instruction.
    const std::vector<Case> cases = {
        {VELORA_TASK_TRANSCRIBE, "pt", "x", false, ""},
        {VELORA_TASK_TRANSLATE, "pt", nullptr, true, "Translate this to Portuguese."},
        {VELORA_TASK_TRANSLATE, "pt-BR", nullptr, true, "Translate this to pt-BR."},
        {VELORA_TASK_TRANSLATE, "PT", nullptr, true, "Translate this to PT."},
        {VELORA_TASK_TRANSLATE, nullptr, nullptr, true, "Translate this to English."},
        {VELORA_TASK_TRANSLATE, "", nullptr, true, "Translate this to English."},
        {VELORA_TASK_TRANSLATE, "hi", nullptr, true, "Translate this to Hindi."},
        {VELORA_TASK_INSTRUCT, "de", "Summarise the call.", true, "Summarise the call."},
        {VELORA_TASK_INSTRUCT, nullptr, nullptr, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        velora_run_params p;
        velora_run_params_init(&p);
        p.task = c.task;
        p.target_language = c.target;
        p.prompt = c.prompt;
        std::string text;
        EXPECT_EQ(vx::instruct_instruction(&p, text), c.instruct);
        if (c.instruct) {
            EXPECT_EQ(text, c.text);
        }
    }
    std::string text;
    EXPECT_FALSE(vx::instruct_instruction(nullptr, text));
}

// The header is enough here, since building a prompt takes the vocabulary and the control tokens
// but no weights.
struct Prompts : testing::Test {
    VoxtralFixture fx{VoxtralProfile::compact()};
    ModelPtr m;
    void SetUp() override { ASSERT_EQ(load_fixture(fx, {}, m, true), VELORA_OK); }

    // The start that all forms share: three control tokens, then one audio token for each audio
    // row. The audio therefore begins at index 3, and head(20) has 23 ids.
    std::vector<int32_t> head(int32_t n_audio) const {
        std::vector<int32_t> ids = {fx.bos(), fx.piece_id("[INST]"), fx.piece_id("[BEGIN_AUDIO]")};
        ids.insert(ids.end(), static_cast<size_t>(n_audio), fx.audio_token());
        return ids;
    }
};

TEST_F(Prompts, TranscriptionWithAndWithoutLanguage) {
    // A null and an empty language must give the same prompt. The cast gives both list elements
    // one type, without which the list would not compile.
    for (const char *language : {static_cast<const char *>(nullptr), ""}) {
        std::vector<int32_t> ids;
        int32_t at = -1, suffix = -1;
        ASSERT_EQ(vx::build_transcription_prompt(*m, language, 20, ids, at, suffix), VELORA_OK);
        std::vector<int32_t> want = head(20);
        want.push_back(fx.piece_id("[/INST]"));
        want.push_back(fx.piece_id("[TRANSCRIBE]"));
        EXPECT_EQ(ids, want);
        EXPECT_EQ(at, 3);
        EXPECT_EQ(suffix, 2);
    }
    std::vector<int32_t> ids, hint;
    int32_t at = -1, suffix = -1;
    ASSERT_EQ(vx::build_transcription_prompt(*m, "de", 10, ids, at, suffix), VELORA_OK);
    ASSERT_EQ(m->vocab.encode("lang:de", hint), VELORA_OK);
    // An encoder that returned nothing would make the expected prompt equal to the one without a
    // language, so the hint is checked before it is used.
    ASSERT_FALSE(hint.empty());
    EXPECT_EQ(m->vocab.decode(hint), "lang:de");
    std::vector<int32_t> want = head(10);
    want.push_back(fx.piece_id("[/INST]"));
    want.insert(want.end(), hint.begin(), hint.end());
    want.push_back(fx.piece_id("[TRANSCRIBE]"));
    EXPECT_EQ(ids, want);
    // The hint's tokens plus the [/INST] before them and the [TRANSCRIBE] after them.
    EXPECT_EQ(suffix, static_cast<int32_t>(hint.size()) + 2);
}

// The instruction's text stands before [/INST], unlike the language hint, which follows it. No
// [TRANSCRIBE] is added, so the suffix is the text plus one token.
TEST_F(Prompts, Instruction) {
    std::vector<int32_t> ids, text;
    int32_t at = -1, suffix = -1;
    ASSERT_EQ(vx::build_instruct_prompt(*m, "Translate this to Portuguese.", 10, ids, at, suffix), VELORA_OK);
    ASSERT_EQ(m->vocab.encode("Translate this to Portuguese.", text), VELORA_OK);
    std::vector<int32_t> want = head(10);
    want.insert(want.end(), text.begin(), text.end());
    want.push_back(fx.piece_id("[/INST]"));
    EXPECT_EQ(ids, want);
    EXPECT_EQ(at, 3);
    EXPECT_EQ(suffix, static_cast<int32_t>(text.size()) + 1);
    // A spelled-out control token in the caller's text is refused.
    EXPECT_NE(vx::build_instruct_prompt(*m, "say [TRANSCRIBE] now", 10, ids, at, suffix), VELORA_OK);
}

} // namespace
