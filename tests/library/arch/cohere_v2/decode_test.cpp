// cohere_v2 encoding and multi-stream decoding: the scripted fixture says its phrase, the sample
// limit of a piece, several streams decoded together equal each decoded alone, a stream whose first
// token ends it takes no step, a stream with no room truncates at once, an abort keeps the tokens,
// and the caches are reused or re-made between calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "arch/cohere_v2/decode.h"
#include "graph_exec.h"
#include "harness.h"
#include "support/log_capture.h"

namespace {

using namespace cohere_v2_test;
using velora::cohere_v2::DecodeRequest;
using velora::cohere_v2::Encoded;
using velora::cohere_v2::EncodeOptions;
using velora::cohere_v2::StreamOut;

const std::string k_mark = "\xE2\x96\x81";

DecodeRequest request(const velora::cohere_v2::HParams &hp, int n_ctx, int kv_type = 0) {
    DecodeRequest r;
    r.config.prompt_ids = hp.prompt_prefix_token_ids;
    r.config.prompt_ids.push_back(hp.prompt_transcript_style_token_ids.back());
    r.config.prompt_ids.push_back(hp.prompt_auto_language_token_id);
    r.n_ctx = n_ctx;
    r.kv_type = kv_type;
    return r;
}

Encoded encode(velora::cohere_v2::CohereV2Session &s, const velora::cohere_v2::CohereV2Model &m, size_t n,
               uint32_t seed, bool heads = false) {
    Encoded e;
    EncodeOptions o;
    o.want_heads = heads;
    const auto pcm = clip(n, seed);
    EXPECT_EQ(velora::cohere_v2::encode_piece(s, m, pcm.data(), pcm.size(), o, e), VELORA_OK);
    return e;
}

TEST(CohereV2Decode, ScriptedFixtureSaysHelloWorld) {
    const CohereV2Fixture fx(CohereV2Profile::compact());
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const Encoded e = encode(*s, *m, 16000, 1, true);
    EXPECT_EQ(e.n_mel_frames, 100);
    EXPECT_EQ(e.n_enc_frames, 13);
    EXPECT_EQ(e.n_enc_valid, 13);
    EXPECT_EQ(e.enc_out.size(), 13u * 16u);
    EXPECT_EQ(e.ctc_logits.size(), 13u * 27u);
    EXPECT_EQ(e.boundary_logits.size(), 100u * 2u);
    std::vector<StreamOut> out;
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&e}, request(m->hparams, 64), out), VELORA_OK);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tokens, (std::vector<int32_t>{fx.piece_id(k_mark + "hello"), fx.piece_id(k_mark + "world")}));
    EXPECT_TRUE(out[0].ended);
    EXPECT_FALSE(out[0].truncated);
}

TEST(CohereV2Decode, PieceSampleLimit) {
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    velora_test::LogCapture log;
    std::vector<float> pcm = clip(320);
    Encoded e;
    EXPECT_EQ(velora::cohere_v2::encode_piece(*s, *m, pcm.data(), 320, EncodeOptions{}, e), VELORA_OK);
    EXPECT_EQ(velora::cohere_v2::encode_piece(*s, *m, pcm.data(), 319, EncodeOptions{}, e), VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere_v2: audio too short (319 samples, need >= 320)"));
}

TEST(CohereV2Decode, StreamsTogetherEqualStreamsAlone) {
    auto m = load_model(write(CohereV2Fixture(CohereV2Profile::compact())));
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    std::vector<Encoded> pieces;
    for (uint32_t i = 0; i < 3; ++i)
        pieces.push_back(encode(*s, *m, 8000 + 4000 * i, 20 + i));
    const DecodeRequest req = request(m->hparams, 12);
    std::vector<StreamOut> together;
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&pieces[0], &pieces[1], &pieces[2]}, req, together),
              VELORA_OK);
    for (size_t i = 0; i < 3; ++i) {
        auto alone_session = session(*m);
        std::vector<StreamOut> alone;
        ASSERT_EQ(velora::cohere_v2::decode_streams(*alone_session, *m, {&pieces[i]}, req, alone), VELORA_OK);
        EXPECT_EQ(together[i].tokens, alone[0].tokens) << "stream " << i;
        EXPECT_EQ(together[i].ended, alone[0].ended);
        EXPECT_EQ(together[i].truncated, alone[0].truncated);
        EXPECT_LE(together[i].tokens.size() + req.config.prompt_ids.size(), 12u); // within the context
    }
}

TEST(CohereV2Decode, ReusedStepGraphEqualsFreshSteps) {
    // The reusable step graph of the other backends, taken on the CPU: the same tokens as fresh
    // steps, one graph for a context of 12, and one rebuild when the caches pass the 64-position
    // window in a context of 80 (and one more wherever a stream ends before the others).
    auto m = load_model(write(CohereV2Fixture(CohereV2Profile::compact())));
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    std::vector<Encoded> pieces;
    for (uint32_t i = 0; i < 3; ++i)
        pieces.push_back(encode(*s, *m, 8000 + 4000 * i, 30 + i));
    const std::vector<const Encoded *> all = {&pieces[0], &pieces[1], &pieces[2]};
    for (int n_ctx : {12, 80}) {
        const DecodeRequest req = request(m->hparams, n_ctx);
        std::vector<StreamOut> fresh, reused;
        ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, all, req, fresh), VELORA_OK);
        velora::graph_exec::testing::force_step_graph = true;
        const velora_status st = velora::cohere_v2::decode_streams(*s, *m, all, req, reused);
        velora::graph_exec::testing::force_step_graph = false;
        ASSERT_EQ(st, VELORA_OK);
        size_t longest = 0, shortest = SIZE_MAX;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(reused[i].tokens, fresh[i].tokens) << "stream " << i << ", context " << n_ctx;
            longest = std::max(longest, fresh[i].tokens.size());
            shortest = std::min(shortest, fresh[i].tokens.size());
        }
        // One graph, plus one per change of the active set, plus one per window growth past 64.
        int expected = 1 + (shortest < longest ? 1 : 0);
        if (req.config.prompt_ids.size() + longest > 65) ++expected;
        EXPECT_EQ(velora::cohere_v2::testing::static_step_builds, expected) << n_ctx;
    }
}

TEST(CohereV2Decode, FirstTokenEndAndImmediateTruncation) {
    const CohereV2Fixture fx(CohereV2Profile::compact());
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const Encoded e = encode(*s, *m, 16000, 1);
    // Room for the prompt and one token: the first token is kept and the stream truncated at once.
    std::vector<StreamOut> out;
    const DecodeRequest tight = request(m->hparams, 5);
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&e}, tight, out), VELORA_OK);
    EXPECT_EQ(out[0].tokens, std::vector<int32_t>{fx.piece_id(k_mark + "hello")});
    EXPECT_TRUE(out[0].truncated);
    EXPECT_FALSE(out[0].ended);
    // A prompt that ends on "world" is answered by the end token: no tokens and no step (the abort
    // callback, polled before every step, is never asked).
    DecodeRequest to_end = request(m->hparams, 64);
    to_end.config.prompt_ids.back() = fx.piece_id(k_mark + "world");
    s->abort_callback = [](void *) { return true; };
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&e}, to_end, out), VELORA_OK);
    EXPECT_TRUE(out[0].tokens.empty());
    EXPECT_TRUE(out[0].ended);
}

TEST(CohereV2Decode, AbortKeepsTokensSoFar) {
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const Encoded e = encode(*s, *m, 16000, 1);
    s->abort_callback = [](void *) { return true; };
    std::vector<StreamOut> out;
    EXPECT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&e}, request(m->hparams, 64), out), VELORA_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(out[0].tokens.size(), 1u); // the prefill's token
}

TEST(CohereV2Decode, CachesReusedOrRemade) {
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const Encoded a = encode(*s, *m, 16000, 1), b = encode(*s, *m, 32000, 2);
    std::vector<StreamOut> out;
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&a}, request(m->hparams, 64), out), VELORA_OK);
    ASSERT_EQ(s->kv_caches.size(), 1u);
    const ggml_backend_buffer_t first = s->kv_caches[0]->buffer;
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&a}, request(m->hparams, 64), out), VELORA_OK);
    EXPECT_EQ(s->kv_caches[0]->buffer, first);
    ASSERT_EQ(velora::cohere_v2::decode_streams(*s, *m, {&b}, request(m->hparams, 64, 1), out), VELORA_OK);
    EXPECT_EQ(s->kv_caches[0]->n_enc, b.n_enc_valid);
    EXPECT_EQ(s->kv_caches[0]->type, GGML_TYPE_F16);
    EXPECT_EQ(out[0].tokens.size(), 2u);
}

} // namespace
