// Against transformers: seeded tiny ParakeetForCTC, ParakeetForTDT and ParakeetForRNNT models, converted by
// tools/convert parakeet, give the same log-mel features, encoder output and greedy
// tokens (with frames and TDT durations) as the reference on a fixed 1 s clip, and the same encoder
// output (and CTC and TDT tokens) through the whole run on a 24 s clip: 300 encoder frames, past a local
// attention window, so the file must say how the checkpoint's class attends. The golden files in
// reference/ are written by tools/reference/parakeet/make_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_session.h"
#include "harness.h"
#include "support/raw_file.h"
#include "support/reference_case.h"

namespace {

std::string golden(const std::string &name) {
    return std::string(VELORA_TESTS_SOURCE_DIR) + "/library/arch/parakeet/reference/" + name;
}

std::vector<float> read_f32(const std::string &name) { return velora_test::read_f32(golden(name)); }

std::vector<int> read_line(const std::string &name, const std::string &label) {
    return velora_test::labelled_values<int>(golden(name), label);
}

using velora_test::max_abs_diff;

// A one-shot run of the whole clip on a new session.
void run_whole(velora::parakeet::ParakeetModel &m, const std::vector<float> &audio, int n_threads,
               std::unique_ptr<velora_session> &out) {
    velora_session *s = nullptr;
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = n_threads;
    sp.kv_type = 1;
    ASSERT_EQ(velora::parakeet::parakeet_init_context(&m, &sp, &s), VELORA_OK);
    out.reset(s);
    velora_run_params rp;
    velora_run_params_init(&rp);
    ASSERT_EQ(m.arch->run(s, audio.data(), static_cast<int>(audio.size()), &rp), VELORA_OK);
}

// The run's greedy tokens with their frames and durations against a tokens file of the reference.
void expect_tokens(const velora_session &s, const std::string &name) {
    std::vector<int> tokens, frames, durations;
    for (const auto &t : static_cast<const velora::parakeet::ParakeetSession &>(s).raw_tokens) {
        tokens.push_back(t.token);
        frames.push_back(t.frame);
        durations.push_back(t.duration);
    }
    EXPECT_EQ(tokens, read_line(name, "tokens")) << name;
    EXPECT_EQ(frames, read_line(name, "frames")) << name;
    EXPECT_EQ(durations, read_line(name, "durations")) << name;
}

class ParakeetReference : public ::testing::TestWithParam<const char *> {};

TEST_P(ParakeetReference, FeaturesEncoderAndTokensMatchTransformers) {
    const std::string head = GetParam();
    parakeet_test::ModelPtr m;
    ASSERT_EQ(parakeet_test::load(golden(head + ".gguf"), m), VELORA_OK);
    const std::vector<float> audio = read_f32("audio.f32");
    ASSERT_EQ(audio.size(), 16000u);

    // Log-mel features: the valid frames, frames x mels in the reference, mel-major here.
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    ASSERT_EQ(m->mel->compute(audio.data(), audio.size(), mel, n_mels, n_frames), 0);
    n_frames = m->mel->drop_nemo_padding_frame(mel, n_frames, audio.size());
    const std::vector<float> want_mel = read_f32("features.f32");
    ASSERT_EQ(want_mel.size(), static_cast<size_t>(n_mels) * n_frames);
    const std::vector<float> got_mel = velora_test::frame_major(mel, n_mels, n_frames);
    EXPECT_LT(max_abs_diff(got_mel, want_mel), 1e-4); // 3.5e-5 seen

    // Encoder output from our own features.
    parakeet_test::Compute c(*m);
    auto b = velora::parakeet::build_encoder_graph(c.context(), m->weights, m->hparams, n_frames, GGML_TYPE_F32,
                                                   m->backend_name.c_str(), 1, false, false, 0);
    ASSERT_NE(b.graph, nullptr);
    std::vector<float> table, inv;
    velora::parakeet::fill_pos_table(table, inv, m->hparams.d_model, b.geometry.n_pos, b.geometry.centre);
    ASSERT_TRUE(c.run(b.graph, [&] {
        parakeet_test::set_f32(b.mel_in, mel);
        parakeet_test::set_f32(b.pos_emb, table);
    }));
    const std::vector<float> enc = parakeet_test::get_f32(b.output);
    const std::vector<float> want_enc = read_f32(head + ".encoder.f32");
    EXPECT_LT(max_abs_diff(enc, want_enc), 3e-3); // unit-scale values; 1e-3 seen

    // Greedy tokens through the whole run.
    std::unique_ptr<velora_session> s;
    ASSERT_NO_FATAL_FAILURE(run_whole(*m, audio, 1, s));
    expect_tokens(*s, head + ".tokens.txt");
}

// The long clip of make_case.py: 24 copies of the 1 s clip, the k-th rotated by 2003 k samples and
// scaled by 0.4 + 0.04 k rounded to float.
std::vector<float> long_clip(const std::vector<float> &audio) {
    std::vector<float> out;
    const size_t n = audio.size();
    for (int k = 0; k < 24; ++k) {
        const float gain = static_cast<float>(0.4 + 0.04 * k);
        const size_t shift = (2003u * static_cast<size_t>(k)) % n;
        for (size_t i = 0; i < n; ++i)
            out.push_back(audio[(i + n - shift) % n] * gain);
    }
    return out;
}

TEST_P(ParakeetReference, LongClipEncoderAndTokensMatchTransformers) {
    const std::string head = GetParam();
    parakeet_test::ModelPtr m;
    ASSERT_EQ(parakeet_test::load(golden(head + ".gguf"), m), VELORA_OK);
    const std::vector<float> audio = long_clip(read_f32("audio.f32"));
    ASSERT_EQ(audio.size(), 24u * 16000u);

    std::unique_ptr<velora_session> s;
    ASSERT_NO_FATAL_FAILURE(run_whole(*m, audio, 2, s));
    const auto &session = *static_cast<velora::parakeet::ParakeetSession *>(s.get());

    // The run's encoder output, valid frames first; the reference holds the valid frames only.
    const std::vector<float> want_enc = read_f32("long." + head + ".encoder.f32");
    ASSERT_EQ(want_enc.size(), 300u * m->hparams.d_model);
    ASSERT_GE(session.enc_host.size(), want_enc.size());
    const std::vector<float> enc(session.enc_host.begin(), session.enc_host.begin() + want_enc.size());
    EXPECT_LT(max_abs_diff(enc, want_enc), 3e-3); // 6e-5 seen; local attention gives 0.06 to 0.26

    // The seeded RNN-T model's long decode turns on near-ties (see make_case.py): encoder only.
    if (head != "rnnt") expect_tokens(*s, "long." + head + ".tokens.txt");
}

INSTANTIATE_TEST_SUITE_P(Heads, ParakeetReference, ::testing::Values("ctc", "tdt", "rnnt"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
