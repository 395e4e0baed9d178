// The funasr_nano prompt: the chat frame, the instruction with the language and the normalisation
// clause, the hotword block and its control-token refusal, the audio placeholders and ITN by variant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/prompt.h"
#include "harness.h"

namespace {

using funasr_test::FunAsrNanoFixture;
using funasr_test::FunAsrNanoProfile;
using funasr_test::ModelPtr;
namespace fn = velora::funasr_nano;

const std::string k_head = "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n";
// The prompt ends just after the assistant header, so the first generated token is already part of
// the answer.
const std::string k_tail = "<|im_end|>\n<|im_start|>assistant\n";
const std::string k_preamble =
    "请结合上下文信息，更加准确地完成语音转写任务。如果没有相关信息，我们会留空。\n\n\n**上下文信息：**"
    "\n\n\n热词列表：[";

class FunAsrNanoPrompt : public testing::Test {
  protected:
    // Only the header is loaded: the prompt needs the vocabulary and the chat token ids, not the
    // weights.
    void SetUp() override {
        ASSERT_EQ(funasr_test::load_fixture(FunAsrNanoFixture(FunAsrNanoProfile::compact()), {}, m_, true), VELORA_OK);
    }
    // The prompt's text around its placeholders, which must be n_audio zeros at the offset.
    std::string text(const std::string &hotwords, const char *language, bool itn, int n_audio) {
        std::vector<int32_t> ids;
        // Starts at -1 so that a builder that never sets the offset fails the check below.
        int offset = -1;
        EXPECT_EQ(fn::build_funasr_nano_prompt(m_->vocab, m_->chat, hotwords, language, itn, n_audio, ids, offset),
                  VELORA_OK);
        EXPECT_GE(offset, 0);
        for (int i = 0; i < n_audio; ++i)
            EXPECT_EQ(ids[static_cast<size_t>(offset + i)], 0);
        // The placeholders are cut out before decoding, because 0 is also an ordinary vocabulary
        // id and would add text of its own. The result has the form head, count, tail, separated
        // by bars.
        const std::vector<int32_t> head(ids.begin(), ids.begin() + offset),
            tail(ids.begin() + offset + n_audio, ids.end());
        return m_->vocab.decode(head) + "|" + std::to_string(n_audio) + "|" + m_->vocab.decode(tail);
    }
    ModelPtr m_;
};

TEST_F(FunAsrNanoPrompt, InstructionLanguageAndNormalisation) {
    // A null and an empty language both leave the language out, and any other string is inserted
    // as given, be it a code or a name. The clause against normalisation appears exactly when itn
    // is false.
    struct Case {
        const char *language;
        bool itn;
        const char *instruction;
    } cases[] = {
        {nullptr, false, "语音转写，不进行文本规整："},
        {"", true, "语音转写："},
        {"en", true, "语音转写成en："},
        {"中文", false, "语音转写成中文，不进行文本规整："},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.instruction);
        EXPECT_EQ(text("", c.language, c.itn, 2), k_head + c.instruction + "|2|" + k_tail);
    }
}

TEST_F(FunAsrNanoPrompt, HotwordBlock) {
    // The empty and the null entry are skipped without leaving a separator, so four terms become
    // "foo, bar baz".
    const char *terms[] = {"foo", "", "bar baz", nullptr};
    velora_run_params p = funasr_test::run_params();
    p.vocabulary = terms;
    p.n_vocabulary = 4;
    velora::prompting::FittedPrompt fitted;
    ASSERT_EQ(fn::fit_hotwords(m_->vocab, &p, 1000, "funasr_nano run", fitted), VELORA_OK);
    EXPECT_EQ(fitted.terms_text, k_preamble + "foo, bar baz]\n");
    EXPECT_EQ(text(fitted.terms_text, nullptr, true, 1), k_head + k_preamble + "foo, bar baz]\n语音转写：|1|" + k_tail);
    // The same object is used again while it still holds the earlier block, so this also shows
    // that a call without parameters clears it.
    ASSERT_EQ(fn::fit_hotwords(m_->vocab, nullptr, 1000, "funasr_nano run", fitted), VELORA_OK);
    EXPECT_EQ(fitted.terms_text, "");
    // No room: no term is kept, and the run goes on without them.
    p.n_vocabulary = 1;
    ASSERT_EQ(fn::fit_hotwords(m_->vocab, &p, -5, "funasr_nano run", fitted), VELORA_OK);
    EXPECT_EQ(fitted.terms_text, "");
    const char *control[] = {"<|im_start|>"};
    p.vocabulary = control;
    // A term that spells a chat control token fails the call; it is not dropped quietly like a
    // term that finds no room.
    EXPECT_EQ(fn::fit_hotwords(m_->vocab, &p, 1000, "funasr_nano run", fitted), VELORA_ERR_INVALID_ARGUMENT);
}

TEST_F(FunAsrNanoPrompt, NormalisationByVariantAndParameter) {
    // 0 leaves the choice to the variant, on for the mlt model and off for the others, including
    // an unknown name. 1 turns normalisation off and 2 turns it on, whatever the variant.
    struct Case {
        const char *variant;
        int itn;
        bool on;
    } cases[] = {
        {"fun-asr-nano-2512", 0, false},
        {"fun-asr-mlt-nano-2512", 0, true},
        {"fun-asr-nano-2512", 2, true},
        {"fun-asr-mlt-nano-2512", 1, false},
        {"other", 2, true},
        {"other", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variant) + " itn " + std::to_string(c.itn));
        m_->variant = c.variant;
        velora_run_params p = funasr_test::run_params();
        p.itn = c.itn;
        EXPECT_EQ(fn::resolve_use_itn(*m_, &p), c.on);
    }
    m_->variant = "fun-asr-mlt-nano-2512";
    // Null parameters act like itn 0, so the variant decides.
    EXPECT_TRUE(fn::resolve_use_itn(*m_, nullptr));
}

TEST(FunAsrNanoBudget, TokensPerSecondWithTheFloorAndTheRoom) {
    // 160 ms a token: 12 tokens a second.
    EXPECT_EQ(fn::generation_budget(160.0, 1000, 100000), 1920);
    // 10 tokens are 1.6 s and would give about 19, so the floor of 256 applies. The room is
    // applied after the rate and the floor: it cuts 1920 to 300, and a negative room gives 0 even
    // though the floor is higher. With 0 ms a token there is no duration to use, and 400 audio
    // tokens give a budget of 400.
    EXPECT_EQ(fn::generation_budget(160.0, 10, 100000), 256);
    EXPECT_EQ(fn::generation_budget(160.0, 1000, 300), 300);
    EXPECT_EQ(fn::generation_budget(0.0, 400, 100000), 400);
    EXPECT_EQ(fn::generation_budget(160.0, 10, -4), 0);
}

} // namespace
