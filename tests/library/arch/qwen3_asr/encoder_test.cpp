// The qwen3_asr audio encoder: chunk timing and packing, the positional table, the grouping of the
// subsampler, and the whole encoder against transformers' Qwen3OmniMoeAudioEncoder (the lineage of
// this family's encoder) on fixed features. The golden qwen3_asr/encoder.gguf is written by
// tools/reference/qwen3_asr/make_encoder_case.py.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/qwen3_asr/encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_session.h"
#include "arch/qwen3_asr/run_parts.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"
#include "graph_exec.h"
#include "support/reference_case.h"

namespace {

namespace q = velora::qwen3_asr;

// Observed 3e-6 with soft-max attention and 6e-4 with flash attention (F16 rounding of Q, K, V) on
// outputs of unit scale.
constexpr double kSoftmaxTol = 1e-4;
// The observed flash error of 6e-4 already exceeds kSoftmaxTol, so the two attention paths cannot
// share one bound.
constexpr double kFlashTol = 3e-3;

TEST(Qwen3AsrEncoder, Timing) {
    q::QwenAsrHParams hp;
    // The window is half a chunk: 50 here gives the chunk_frames of 100 expected below.
    hp.enc_n_window = 50;
    struct Case {
        int frames, chunks, last_frames, per_chunk, last_tokens, padded, valid;
    };
    // The expected token counts agree with three halvings that each round up: 100 frames go 50,
    // 25, 13 and 37 frames go 19, 10, 5. Padded counts every chunk as full, valid counts the last
    // one by its own length. For 237 frames the chunks are 100, 100 and 37, so padded is 3 x 13 =
    // 39 and valid is 13 + 13 + 5 = 31. A last chunk of a single frame still yields one token.
    for (const Case &c : std::vector<Case>{{100, 1, 100, 13, 13, 13, 13},
                                           {101, 2, 1, 13, 1, 26, 14},
                                           {237, 3, 37, 13, 5, 39, 31},
                                           {120000, 1200, 100, 13, 13, 15600, 15600}}) {
        const q::EncoderTiming t = q::compute_encoder_timing(c.frames, hp);
        EXPECT_EQ(t.chunk_frames, 100);
        EXPECT_EQ(t.chunks, c.chunks) << c.frames;
        EXPECT_EQ(t.last_chunk_frames, c.last_frames) << c.frames;
        EXPECT_EQ(t.tokens_per_chunk, c.per_chunk);
        EXPECT_EQ(t.last_chunk_tokens, c.last_tokens) << c.frames;
        EXPECT_EQ(t.padded_tokens, c.padded) << c.frames;
        EXPECT_EQ(t.valid_tokens, c.valid) << c.frames;
    }
    EXPECT_EQ(q::aftercnn_len(37), 5);
    EXPECT_EQ(q::aftercnn_len(1), 1);
    // No frames means no chunks at all, not one empty chunk.
    EXPECT_EQ(q::compute_encoder_timing(0, hp).chunks, 0);
    // A zero window makes the chunk length zero, which the frame count cannot be divided by; the
    // expected answer is no tokens.
    hp.enc_n_window = 0;
    EXPECT_EQ(q::compute_encoder_timing(100, hp).valid_tokens, 0);
}

TEST(Qwen3AsrEncoder, PackingAndPositions) {
    q::QwenAsrHParams hp;
    hp.enc_n_window = 2; // chunks of 4 frames
    const int mels = 2, frames = 6;
    std::vector<float> mel(mels * frames);
    // The input holds one row of frames per mel bin: 1 to 6 is bin 0 and 7 to 12 is bin 1.
    for (int i = 0; i < mels * frames; ++i)
        mel[static_cast<size_t>(i)] = static_cast<float>(i + 1);
    std::vector<float> packed;
    q::pack_mel_chunks(mel.data(), mels, frames, q::compute_encoder_timing(frames, hp), packed);
    // The packed order is chunk, then bin, then frame. Chunk 0 takes 1-4 and 7-10; chunk 1 takes
    // the two frames left in each bin, 5, 6 and 11, 12, and each of its rows is filled up to four
    // frames with zeros.
    EXPECT_EQ(packed, (std::vector<float>{1, 2, 3, 4, 7, 8, 9, 10, 5, 6, 0, 0, 11, 12, 0, 0}));

    const std::vector<float> pe = q::build_sinusoid_pe(8, 3, 10000.0);
    ASSERT_EQ(pe.size(), 24u);
    for (int t = 0; t < 3; ++t)
        for (int k = 0; k < 4; ++k) {
            // Each row of 8 has four sines, then the four cosines of the same angles. The divisor
            // is 3, half the width less one, so the rates run from exactly 1 at k = 0 to exactly
            // 1/10000 at k = 3; dividing by 4 would shift every rate but the first.
            const double a = t * std::exp(-k * std::log(10000.0) / 3.0);
            EXPECT_NEAR(pe[static_cast<size_t>(t * 8 + k)], std::sin(a), 1e-6);
            EXPECT_NEAR(pe[static_cast<size_t>(t * 8 + 4 + k)], std::cos(a), 1e-6);
        }
    // An odd width cannot be split into equal sine and cosine halves, so the entries that come
    // back must be zero.
    for (float v : q::build_sinusoid_pe(7, 3, 10000.0))
        EXPECT_EQ(v, 0.0f);
}

// The reference case's encoder weights on the CPU backend, in a model and session of the family.
class Reference {
  public:
    Reference() {
        const std::string path = velora_test::reference_file("qwen3_asr", "encoder.gguf");
        // With no_alloc false, gguf also creates data_ and reads the tensor bytes into it;
        // golden() and the copy loop below both depend on those bytes.
        gguf_init_params gp{false, &data_};
        gguf_ = gguf_init_from_file(path.c_str(), gp);
        EXPECT_NE(gguf_, nullptr);
        // A fatal gtest assertion cannot be used in a constructor, so the setup is left by hand,
        // with the remaining pointers still null.
        if (gguf_ == nullptr) return;
        backend_ = ggml_backend_cpu_init();
        // This context is created with no_alloc true and holds only tensor descriptions, so it is
        // sized by the tensor overhead; the data goes to buf_.
        ggml_init_params ip{static_cast<size_t>(gguf_get_n_tensors(gguf_) + 8) * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        // ggml_dup_tensor copies type and shape but not the name, and t() finds tensors by name.
        // All tensors must exist before the buffer is allocated, and the bytes can be copied only
        // after that, hence two passes over data_.
        for (ggml_tensor *t = ggml_get_first_tensor(data_); t != nullptr; t = ggml_get_next_tensor(data_, t))
            ggml_set_name(ggml_dup_tensor(ctx_, t), t->name);
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        for (ggml_tensor *t = ggml_get_first_tensor(data_); t != nullptr; t = ggml_get_next_tensor(data_, t))
            ggml_backend_tensor_set(ggml_get_tensor(ctx_, t->name), t->data, 0, ggml_nbytes(t));

        q::QwenAsrHParams &hp = model.hparams;
        hp.enc_n_layers = static_cast<int32_t>(u32("case.encoder_layers"));
        hp.enc_d_model = static_cast<int32_t>(u32("case.d_model"));
        hp.enc_n_heads = static_cast<int32_t>(u32("case.encoder_attention_heads"));
        hp.enc_ffn_dim = static_cast<int32_t>(u32("case.encoder_ffn_dim"));
        hp.enc_num_mel_bins = static_cast<int32_t>(u32("case.num_mel_bins"));
        hp.enc_downsample_hidden = static_cast<int32_t>(u32("case.downsample_hidden_size"));
        hp.enc_output_dim = static_cast<int32_t>(u32("case.output_dim"));
        hp.enc_n_window = static_cast<int32_t>(u32("case.n_window"));
        q::QwenAsrWeights &w = model.weights;
        for (int i = 0; i < 3; ++i) {
            w.conv_w[i] = t("enc.conv." + std::to_string(i) + ".weight");
            w.conv_b[i] = t("enc.conv." + std::to_string(i) + ".bias");
        }
        w.conv_out_w = t("enc.conv_out.weight");
        w.ln_post_w = t("enc.ln_post.weight");
        w.ln_post_b = t("enc.ln_post.bias");
        w.proj1_w = t("enc.proj1.weight");
        w.proj1_b = t("enc.proj1.bias");
        w.proj2_w = t("enc.proj2.weight");
        w.proj2_b = t("enc.proj2.bias");
        for (int i = 0; i < hp.enc_n_layers; ++i) {
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            q::QwenAsrEncBlock b;
            b.norm_attn_w = t(p + "norm_attn.weight");
            b.norm_attn_b = t(p + "norm_attn.bias");
            b.q_w = t(p + "attn.q.weight");
            b.q_b = t(p + "attn.q.bias");
            b.k_w = t(p + "attn.k.weight");
            b.k_b = t(p + "attn.k.bias");
            b.v_w = t(p + "attn.v.weight");
            b.v_b = t(p + "attn.v.bias");
            b.out_w = t(p + "attn.out.weight");
            b.out_b = t(p + "attn.out.bias");
            b.norm_ffn_w = t(p + "norm_ffn.weight");
            b.norm_ffn_b = t(p + "norm_ffn.bias");
            b.fc1_w = t(p + "ffn.fc1.weight");
            b.fc1_b = t(p + "ffn.fc1.bias");
            b.fc2_w = t(p + "ffn.fc2.weight");
            b.fc2_b = t(p + "ffn.fc2.bias");
            // The block is copied, but it is only a set of pointers to tensors that belong to
            // ctx_.
            w.enc_blocks.push_back(b);
        }
        // The scheduler is built on backend_ without taking it over, so the backend has to outlive
        // it.
        session.sched = ggml_backend_sched_new(&backend_, nullptr, 1, 16384, false, true);
        session.n_threads = 2;
    }
    ~Reference() {
        // The session's scratch goes before the memory and the backend it worked with, and the
        // backend goes last because buf_ was allocated from it. The null checks cover a
        // constructor that returned early.
        session.release_scratch();
        if (buf_ != nullptr) ggml_backend_buffer_free(buf_);
        if (ctx_ != nullptr) ggml_free(ctx_);
        if (data_ != nullptr) ggml_free(data_);
        if (gguf_ != nullptr) gguf_free(gguf_);
        if (backend_ != nullptr) ggml_backend_free(backend_);
    }

    // gguf_find_key gives -1 for an absent key, which is no valid index, so each key asked for
    // must be in the file with type u32.
    uint32_t u32(const char *key) const { return gguf_get_val_u32(gguf_, gguf_find_key(gguf_, key)); }
    ggml_tensor *t(const std::string &name) const { return ggml_get_tensor(ctx_, name.c_str()); }
    // Reads the host copy in data_, not the backend copy that t() returns, and takes the tensor to
    // be F32.
    std::vector<float> golden(const char *name) const {
        ggml_tensor *x = ggml_get_tensor(data_, name);
        const float *p = static_cast<const float *>(x->data);
        return std::vector<float>(p, p + ggml_nelements(x));
    }
    int frames() const { return static_cast<int>(ggml_get_tensor(data_, "golden.mel")->ne[0]); }

    // The encoder on the case's features: audio embeddings, tokens x output_dim.
    std::vector<float> encode(bool flash) {
        const q::QwenAsrHParams &hp = model.hparams;
        const std::vector<float> mel = golden("golden.mel");
        const q::EncoderTiming timing = q::compute_encoder_timing(frames(), hp);
        std::vector<float> packed, sub, out;
        q::pack_mel_chunks(mel.data(), hp.enc_num_mel_bins, frames(), timing, packed);
        EXPECT_EQ(q::reset_compute_ctx(session, 16), VELORA_OK);
        EXPECT_EQ(q::run_subsample(session, model, packed, timing.chunks, sub), VELORA_OK);
        // Empties the graph context of what the subsampler built before the encoder graph goes
        // into it. The subsampler's result survives because sub is an ordinary vector.
        ggml_reset(session.graph_ctx);
        q::EncoderGraph g = q::build_encoder_graph(session.graph_ctx, model.weights, hp, timing, flash);
        EXPECT_NE(g.graph, nullptr);
        // A fatal assertion needs a void function, so a missing graph ends in an empty result
        // here.
        if (g.graph == nullptr) return {};
        EXPECT_EQ(q::compute_encoder(session, model, g, sub), VELORA_OK);
        EXPECT_EQ(velora::graph_exec::compute_graph(session, g.graph), GGML_STATUS_SUCCESS);
        velora::graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), out);
        // The output has a row for each valid token only; the padding of the last chunk must not
        // show up as rows.
        EXPECT_EQ(g.out->ne[1], timing.valid_tokens);
        return out;
    }

    // Members are destroyed in reverse order, so the session goes before the model, and both go
    // after the destructor body has freed the tensors.
    q::QwenAsrModel model;
    q::QwenAsrSession session;

  private:
    gguf_context *gguf_ = nullptr;
    ggml_context *data_ = nullptr;
    ggml_context *ctx_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

using velora_test::max_abs_diff;

TEST(Qwen3AsrEncoderReference, MatchesTransformersAudioEncoder) {
    Reference r;
    const std::vector<float> want = r.golden("golden.encoder");
    // 31 tokens of 24 values each.
    ASSERT_EQ(want.size(), 31u * 24u);
    EXPECT_LT(max_abs_diff(r.encode(false), want), kSoftmaxTol);
    EXPECT_LT(max_abs_diff(r.encode(true), want), kFlashTol);
}

TEST(Qwen3AsrEncoderReference, SubsampleGroupsEqualOneChunkAtATime) {
    // 17 chunks: one graph convolves them in slices of four and a last slice of one; each chunk alone
    // gives the same rows.
    Reference r;
    const q::QwenAsrHParams &hp = r.model.hparams;
    // One chunk is 100 frames of all bins on the way in and 13 tokens of 32 values, 416 floats, on
    // the way out.
    const size_t in = 100u * static_cast<size_t>(hp.enc_num_mel_bins), rows = 13u * 32u;
    std::vector<float> packed(17 * in);
    for (size_t i = 0; i < packed.size(); ++i)
        packed[i] = std::sin(0.01f * static_cast<float>(i));
    std::vector<float> all, one;
    ASSERT_EQ(q::reset_compute_ctx(r.session, 16), VELORA_OK);
    ASSERT_EQ(q::run_subsample(r.session, r.model, packed, 17, all), VELORA_OK);
    ASSERT_EQ(all.size(), 17 * rows);
    // Chunk 0 opens the first slice of four, 15 closes the last full slice (12 to 15), and 16 is
    // the slice of one.
    for (const size_t c : {0u, 15u, 16u}) {
        std::vector<float> chunk(packed.begin() + static_cast<long>(c * in),
                                 packed.begin() + static_cast<long>((c + 1) * in));
        ASSERT_EQ(q::run_subsample(r.session, r.model, chunk, 1, one), VELORA_OK);
        EXPECT_LT(max_abs_diff(one, std::vector<float>(all.begin() + static_cast<long>(c * rows),
                                                       all.begin() + static_cast<long>((c + 1) * rows))),
                  1e-5)
            << "chunk " << c;
    }
}

} // namespace
