// The maker's moonshine tiny (its quantised ONNX pair for the browser, converted by tools/convert
// moonshine-onnx into the model cache by tools/fetch-model) against onnxruntime on that ONNX pair and on
// its float form: the encoder output and teacher-forced logits on a LibriVox clip, and the whole run's
// tokens and text on every LibriVox clip of pocketsphinx-testdata (onnxruntime's greedy tokens). The
// golden files in tests/reference/real/ are written by tools/reference/real_weights_case.py. Skipped
// when the model or the clips are not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/moonshine_run.h"
#include "ggml.h"
#include "harness.h"
#include "support/real_weights.h"
#include "support/reference_case.h"

namespace {

const char k_short_clip[] = "sense_and_sensibility_01_austen_64kb-0880";

std::string golden(const std::string &name) { return std::string(VELORA_TESTS_SOURCE_DIR) + "/reference/real/" + name; }

// The onnxruntime greedy tokens of a clip ("CLIP token..." lines).
std::vector<int32_t> golden_tokens(const std::string &clip) {
    return velora_test::labelled_values<int32_t>(golden("moonshine.tokens.txt"), clip);
}

struct Agreement {
    double encoder_max = INFINITY, encoder_mean = INFINITY, logits_max = INFINITY;
    int argmax_differs = -1;
};

// Our encoder output and teacher-forced raw logits (n positions of V) against one reference's golden
// files: STEM.encoder.f16 (frames x width) and STEM.logits.txt (each position's 16 largest logits).
Agreement agreement(const std::string &stem, const std::vector<float> &enc, const std::vector<float> &logits, int n,
                    int V) {
    Agreement a;
    std::ifstream f(golden(stem + ".encoder.f16"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.size(), enc.size() * sizeof(ggml_fp16_t)) << stem;
    if (bytes.size() != enc.size() * sizeof(ggml_fp16_t)) return a;
    double worst = 0, sum = 0;
    for (size_t i = 0; i < enc.size(); ++i) {
        ggml_fp16_t h;
        std::memcpy(&h, bytes.data() + i * sizeof h, sizeof h);
        const double d = std::fabs(enc[i] - double(ggml_fp16_to_fp32(h)));
        worst = std::max(worst, d);
        sum += d;
    }
    a.encoder_max = worst;
    a.encoder_mean = sum / static_cast<double>(enc.size());

    std::ifstream lf(golden(stem + ".logits.txt"));
    int rows = 0, differs = 0;
    double worst_logit = 0;
    for (std::string line; std::getline(lf, line); ++rows) {
        std::istringstream in(line);
        int p = -1;
        in >> p;
        EXPECT_EQ(p, rows) << stem;
        if (p != rows || p >= n) return a;
        const float *row = logits.data() + static_cast<size_t>(p) * static_cast<size_t>(V);
        int first = -1;
        for (int id; in >> id;) {
            double want = 0;
            in >> want;
            if (first < 0) first = id;
            worst_logit = std::max(worst_logit, std::fabs(row[id] - want));
        }
        differs += std::max_element(row, row + V) - row != first;
    }
    EXPECT_EQ(rows, n) << stem;
    a.logits_max = worst_logit;
    a.argmax_differs = differs;
    return a;
}

class MoonshineRealWeights : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string path = velora_test::real_model("moonshine-tiny");
        if (path.empty()) GTEST_SKIP() << "no moonshine-tiny in the model cache (tools/fetch-model moonshine-tiny)";
        clips_ = velora_test::librivox_clips();
        if (clips_.empty()) GTEST_SKIP() << "no LibriVox clips (Debian's pocketsphinx-testdata)";
        ASSERT_EQ(moonshine_test::load(path, model_), VELORA_OK);
    }
    const velora_test::SpokenClip &clip(const std::string &id) const {
        return *std::find_if(clips_.begin(), clips_.end(), [&](const auto &c) { return c.id == id; });
    }
    moonshine_test::ModelPtr model_;
    std::vector<velora_test::SpokenClip> clips_;
};

TEST_F(MoonshineRealWeights, EncoderAndTeacherForcedLogitsMatchOnnxruntime) {
    const auto &m = *model_;
    const std::vector<float> &audio = clip(k_short_clip).pcm;
    // One thread here and in the session: ggml's thread team crawls when the machine is busy.
    velora_test::SchedCompute c(m.plan.backends, 1);
    int T = 0;
    const std::vector<float> enc = moonshine_test::encode(c, m, audio, T);
    ASSERT_GT(T, 0);

    velora::decode::EncDecKvCache kv;
    ASSERT_TRUE(velora::decode::kv_cache_init(kv, m.plan.primary, 64, T, m.hparams.dec_d_model, m.hparams.dec_n_layers,
                                              GGML_TYPE_F32, "moonshine"));
    auto cross = velora::moonshine::build_cross_kv_graph(c.context(), m.weights, m.hparams, kv, T);
    ASSERT_TRUE(c.run(cross.graph, [&] { moonshine_test::set_f32(cross.encoder_out, enc); }));

    // [start] + the clip's greedy tokens, teacher-forced in one graph; the reference keeps each
    // position's 16 largest logits.
    std::vector<int32_t> forced = {m.hparams.decoder_start_token_id};
    for (int32_t t : golden_tokens(k_short_clip))
        forced.push_back(t);
    const int n = static_cast<int>(forced.size());
    const std::vector<float> logits = moonshine_test::teacher_forced_logits(c, m, kv, forced, T);
    ASSERT_EQ(logits.size(), static_cast<size_t>(m.hparams.vocab_size) * static_cast<size_t>(n));

    // Against the maker's pair, whose matrix products quantise their activations to 8 bits as they go,
    // and against its float form, which multiplies by the same dequantised weights as the model file.
    // Encoder values reach 7, logits 29.
    const Agreement maker = agreement("moonshine", enc, logits, n, m.hparams.vocab_size);
    const Agreement same_weights = agreement("moonshine.float", enc, logits, n, m.hparams.vocab_size);
    std::printf("against the maker's pair: encoder largest difference %.4f, mean %.5f; logits largest %.4f\n",
                maker.encoder_max, maker.encoder_mean, maker.logits_max);
    std::printf("against its float form:   encoder largest difference %.4f, mean %.5f; logits largest %.4f\n",
                same_weights.encoder_max, same_weights.encoder_mean, same_weights.logits_max);
    EXPECT_LT(maker.encoder_max, 0.25);
    EXPECT_LT(maker.encoder_mean, 0.025);
    EXPECT_LT(maker.logits_max, 1.5);
    EXPECT_EQ(maker.argmax_differs, 0);
    // The golden encoder values are float16: half a unit in the last place is 2e-3 between 4 and 8.
    EXPECT_LT(same_weights.encoder_max, 4e-3);
    EXPECT_LT(same_weights.encoder_mean, 2e-4);
    EXPECT_LT(same_weights.logits_max, 5e-3);
    EXPECT_EQ(same_weights.argmax_differs, 0);
}

TEST_F(MoonshineRealWeights, EveryLibriVoxClipDecodesToOnnxruntimesGreedyTokens) {
    auto &m = *model_;
    velora_test::SchedCompute c(m.plan.backends, 1);
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = 1;
    velora_session *raw = nullptr;
    ASSERT_EQ(velora::moonshine::moonshine_init_context(&m, &sp, &raw), VELORA_OK);
    moonshine_test::SessionPtr s(raw);
    for (const auto &clip : clips_) {
        const std::vector<int32_t> want = golden_tokens(clip.id);
        ASSERT_FALSE(want.empty()) << clip.id;
        // The tokens step by step (the reference's cap is far above them), and the text of the whole run.
        EXPECT_EQ(moonshine_test::greedy_tokens(c, m, clip.pcm, static_cast<int>(want.size()) + 8), want) << clip.id;
        velora_run_params rp;
        velora_run_params_init(&rp);
        ASSERT_EQ(velora::moonshine::moonshine_run(s.get(), clip.pcm.data(), static_cast<int>(clip.pcm.size()), &rp),
                  VELORA_OK);
        std::string text = m.tokenizer()->decode(want.data(), static_cast<int>(want.size()));
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        EXPECT_EQ(s->result.full_text, text) << clip.id;
        std::printf("%s: %s (%d word errors)\n", clip.id.c_str(), s->result.full_text.c_str(),
                    velora_test::word_errors(clip.transcript, s->result.full_text));
    }
}

} // namespace
