// Multitalker decoding: the embedded diarizer's loading, the diarizer's chunking per model, mel
// gating, kept frames, time mapping, the merge of the speakers' decodes and the timestamp trimming as
// tables; and whole runs with the diarize control on a parakeet fixture that embeds the sortformer
// fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "harness.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using velora::parakeet::MultitalkerPass;
using velora::parakeet::SpeakerDecode;
using Seg = velora_session::SegmentEntry;
using Word = velora_session::WordEntry;
using Tok = velora_session::TokenEntry;

TEST(MultitalkerGating, ZeroCellsTakeTheFillActiveFramesStay) {
    // 2 mel bins x 24 frames, 3 diarizer frames: speaker active on diarizer frame 1 only.
    std::vector<float> mel(48, 2.0f);
    mel[9] = 0.0f;  // bin 0, frame 9 (diarizer frame 1, active)
    mel[24] = 0.0f; // bin 1, frame 0 (inactive)
    MultitalkerPass p;
    p.inject = false;
    p.speaker_probs = {0.2f, 0.9f, 0.5f};
    velora::parakeet::gate_mel(mel, 2, 24, 8, p);
    for (int m = 0; m < 2; ++m)
        for (int j = 0; j < 24; ++j) {
            const float v = mel[static_cast<size_t>(m * 24 + j)];
            if ((m == 0 && j == 9) || (m == 1 && j == 0))
                EXPECT_FLOAT_EQ(v, -16.6355f) << m << "," << j;
            else
                EXPECT_FLOAT_EQ(v, j / 8 == 1 ? 2.0f : 0.0f) << m << "," << j; // 0.5 is not above
        }
    // Frames past the probabilities are gated out.
    std::vector<float> tail(40, 1.0f);
    velora::parakeet::gate_mel(tail, 1, 40, 8, p);
    EXPECT_FLOAT_EQ(tail[39], 0.0f);
}

TEST(MultitalkerKeptFrames, ChunksWhereTheSpeakerOrTheChunkBeforeIsActive) {
    // One speaker column, 10 rows, chunks of 3: active on row 4 only (chunk 1). Chunk i looks at rows
    // [3(i - 1), 3(i + 1)): chunks 1 and 2 are kept, chunks 0 and 3 are not.
    std::vector<float> probs(10, 0.1f);
    probs[4] = 0.9f;
    EXPECT_EQ(velora::parakeet::kept_frames_for(probs, 10, 1, 0, 3), (std::vector<int32_t>{3, 4, 5, 6, 7, 8}));
    probs[4] = 0.1f;
    probs[9] = 0.8f;
    // Only the last chunk (row 9), which carries one index more.
    EXPECT_EQ(velora::parakeet::kept_frames_for(probs, 10, 1, 0, 3), (std::vector<int32_t>{9, 10}));
    probs[9] = 0.5f;
    EXPECT_TRUE(velora::parakeet::kept_frames_for(probs, 10, 1, 0, 3).empty()); // silent: skipped
}

TEST(MultitalkerKeptFrames, FrameMasksAndTimesMapBack) {
    using velora::parakeet::frame_mask;
    EXPECT_EQ(frame_mask({0.3f, 0.4f}, 1.0f, 4, {}), (std::vector<float>{1.0f, 1.0f, 0.3f, 0.4f}));
    EXPECT_EQ(frame_mask({0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 1.0f, 3, {}), (std::vector<float>{0.3f, 0.4f, 0.5f}));
    EXPECT_EQ(frame_mask({0.1f, 0.2f, 0.3f}, 0.0f, 3, {2, 0, 7}), (std::vector<float>{0.3f, 0.1f, 0.0f}));
    SpeakerDecode d;
    Seg seg;
    seg.t0_ms = 80;  // kept position 1
    seg.t1_ms = 240; // last position 2
    d.segments = {seg};
    Tok t;
    t.t0_ms = 0;
    t.t1_ms = 9999; // past the list: the last kept frame
    d.tokens = {t};
    velora::parakeet::map_kept_times(d, {5, 6, 9}, 80.0);
    EXPECT_EQ(d.segments[0].t0_ms, 480);
    EXPECT_EQ(d.segments[0].t1_ms, 800);
    EXPECT_EQ(d.tokens[0].t0_ms, 400);
    EXPECT_EQ(d.tokens[0].t1_ms, 800);
}

// A decode of one speaker: segments of (start, text) with one word of one token each.
SpeakerDecode decode(int speaker, const std::vector<std::pair<int64_t, std::string>> &segments) {
    SpeakerDecode d;
    d.speaker = speaker;
    d.raw_text = "raw" + std::to_string(speaker);
    for (size_t i = 0; i < segments.size(); ++i) {
        const int32_t k = static_cast<int32_t>(i);
        Tok t;
        t.id = speaker * 10 + k;
        t.t0_ms = segments[i].first;
        t.t1_ms = segments[i].first + 100;
        t.segment = k;
        t.word = k;
        d.tokens.push_back(t);
        Word w;
        w.text = segments[i].second;
        w.t0_ms = t.t0_ms;
        w.t1_ms = t.t1_ms;
        w.segment = k;
        w.first_token = k;
        w.n_tokens = 1;
        d.words.push_back(w);
        Seg s;
        s.text = segments[i].second;
        s.t0_ms = t.t0_ms;
        s.t1_ms = t.t1_ms;
        s.first_word = k;
        s.n_words = 1;
        s.first_token = k;
        s.n_tokens = 1;
        d.segments.push_back(s);
    }
    return d;
}

TEST(MultitalkerMerge, SegmentsByStartWithOneBasedSpeakers) {
    const std::vector<SpeakerDecode> decodes = {decode(0, {{500, "b"}, {1000, "d"}}),
                                                decode(2, {{0, "a"}, {500, "c"}})};
    velora_session::ResultSet r;
    velora::parakeet::merge_speaker_decodes(decodes, r);
    ASSERT_EQ(r.segments.size(), 4u);
    std::vector<std::string> texts;
    std::vector<int32_t> speakers;
    for (const Seg &s : r.segments) {
        texts.push_back(s.text);
        speakers.push_back(s.speaker);
    }
    // Equal starts (500) keep the decodes' order: speaker 0's "b" before speaker 2's "c".
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(speakers, (std::vector<int32_t>{3, 1, 3, 1}));
    EXPECT_EQ(r.full_text, "a b c d");
    EXPECT_EQ(r.raw_text, "raw2 raw0"); // each decode's raw text where its first segment lands
    for (size_t i = 0; i < 4; ++i) {
        const int32_t k = static_cast<int32_t>(i);
        EXPECT_EQ(r.segments[i].first_word, k);
        EXPECT_EQ(r.segments[i].first_token, k);
        EXPECT_EQ(r.words[i].segment, k);
        EXPECT_EQ(r.words[i].first_token, k);
        EXPECT_EQ(r.tokens[i].segment, k);
        EXPECT_EQ(r.tokens[i].word, k);
    }
    EXPECT_EQ(r.tokens[1].id, 0); // speaker 0's first token
    EXPECT_EQ(r.tokens[2].id, 21);
}

TEST(MultitalkerMerge, TrimmingKeepsTextsAndSpeakers) {
    const std::vector<SpeakerDecode> decodes = {decode(0, {{500, "b"}}), decode(1, {{0, "a"}})};
    struct Case {
        int32_t kind;
        size_t tokens, words;
        bool times;
    };
    for (const Case &c : {Case{VELORA_TIMESTAMPS_TOKEN, 2, 2, true}, Case{VELORA_TIMESTAMPS_WORD, 0, 2, true},
                          Case{VELORA_TIMESTAMPS_SEGMENT, 0, 0, true}, Case{VELORA_TIMESTAMPS_NONE, 0, 0, false}}) {
        SCOPED_TRACE(c.kind);
        velora_session::ResultSet r;
        velora::parakeet::merge_speaker_decodes(decodes, r);
        velora::parakeet::trim_to_timestamp_kind(r, c.kind);
        EXPECT_EQ(r.tokens.size(), c.tokens);
        EXPECT_EQ(r.words.size(), c.words);
        ASSERT_EQ(r.segments.size(), 2u);
        EXPECT_EQ(r.segments[1].text, "b");
        EXPECT_EQ(r.segments[1].speaker, 1);
        EXPECT_EQ(r.segments[1].t0_ms, c.times ? 500 : 0);
        if (c.kind != VELORA_TIMESTAMPS_TOKEN) {
            EXPECT_EQ(r.segments[1].n_tokens, 0);
        }
    }
}

TEST(MultitalkerDiarizer, ChunkingFollowsTheEncoderOrKeepsTheDiarizerDefaults) {
    velora::sortformer::SortformerStreamParams model;
    model.chunk_len = 6;
    velora::parakeet::ParakeetHParams hp;
    hp.subsampling_factor = 8;
    hp.att_context_style = velora::parakeet::att_chunked_limited;
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    int32_t chunk = 0;
    // Streaming keys absent: the cache-aware stream's defaults (cache 9, drop 2, first chunk 8 + 8 x 13).
    auto p = velora::parakeet::multitalker_diar_params(model, hp, chunk);
    EXPECT_EQ(chunk, 14);
    EXPECT_EQ(p.chunk_len, 14);
    EXPECT_EQ(p.lc + p.rc, 0);
    EXPECT_EQ(p.first_chunk_mel_frames, 112);
    EXPECT_EQ(p.mel_cache_frames, 9);
    EXPECT_EQ(p.drop_pre_encoded, 2);
    EXPECT_EQ(p.fifo_len, 188);
    hp.pre_encode_cache_size = 17;
    hp.drop_extra_pre_encoded = 3;
    hp.sampling_frames_first = 1;
    p = velora::parakeet::multitalker_diar_params(model, hp, chunk);
    EXPECT_EQ(p.first_chunk_mel_frames, 105);
    EXPECT_EQ(p.mel_cache_frames, 17);
    EXPECT_EQ(p.drop_pre_encoded, 3);
    // Regular attention (or no right context): the diarizer walks the clip with its own defaults.
    for (int style : {velora::parakeet::att_regular, velora::parakeet::att_chunked_limited_with_rc}) {
        hp.att_context_style = style;
        p = velora::parakeet::multitalker_diar_params(model, hp, chunk);
        EXPECT_EQ(p.chunk_len, 6);
        EXPECT_EQ(p.first_chunk_mel_frames, 0);
        EXPECT_EQ(chunk, 6);
    }
    hp.att_context_style = velora::parakeet::att_chunked_limited;
    hp.att_context_right = -1;
    EXPECT_EQ(velora::parakeet::multitalker_diar_params(model, hp, chunk).first_chunk_mel_frames, 0);
}

// A compact TDT parakeet that embeds the compact sortformer under "sortformer.".
velora_status load_with_diarizer(const velora_test::SortformerProfile &diar, parakeet_test::ModelPtr &m,
                                 std::function<void(velora_test::GgufFixture &)> more = nullptr) {
    velora_test::ParakeetFixture::Options o;
    o.edit = [&](velora_test::GgufFixture &f) {
        f.set_bool("stt.parakeet.diarizer.embedded", true);
        velora_test::SortformerFixture(diar).add_to(f, "sortformer.", false, {});
        if (more) more(f);
    };
    return parakeet_test::load_fixture(parakeet_test::compact_fixture("tdt"), o, m);
}

TEST(MultitalkerLoad, EmbeddedDiarizerLoadsWithItsFrontEnd) {
    parakeet_test::ModelPtr m;
    ASSERT_EQ(load_with_diarizer(velora_test::SortformerProfile::compact(), m), VELORA_OK);
    EXPECT_NE(m->features & VELORA_FEATURE_DIARIZATION, 0u);
    ASSERT_NE(m->diarizer, nullptr);
    EXPECT_EQ(m->diarizer->hparams.max_speakers, 4);
    EXPECT_EQ(m->diarizer->encoder_weights.blocks.size(), 2u);
    EXPECT_NE(m->diarizer->encoder_weights.blocks[0].bn_scale, nullptr);
    ASSERT_TRUE(m->diar_mel.has_value());
    EXPECT_TRUE(m->diar_mel->config().ceil_frames);
    // The tensors live under the prefix; one missing is refused.
    velora_test::LogCapture log;
    EXPECT_EQ(load_with_diarizer(
                  velora_test::SortformerProfile::compact(), m,
                  [](velora_test::GgufFixture &f) { f.set_str("stt.parakeet.diarizer.tensor_prefix", "elsewhere."); }),
              VELORA_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains("elsewhere.enc.pre_encode.conv.0.weight"));
}

// The same model loaded through the library interface, with a session.
struct MtRun {
    explicit MtRun(const velora_test::SortformerProfile &diar) {
        velora_test::ParakeetFixture::Options o;
        o.edit = [&](velora_test::GgufFixture &f) {
            f.set_bool("stt.parakeet.diarizer.embedded", true);
            velora_test::SortformerFixture(diar).add_to(f, "sortformer.", false, {});
        };
        const std::string path = dir.file("mt.gguf");
        EXPECT_TRUE(parakeet_test::compact_fixture("tdt").write(path, o));
        EXPECT_EQ(velora_model_load_file(path.c_str(), nullptr, &model), VELORA_OK);
        velora_session_params sp;
        velora_session_params_init(&sp);
        sp.n_threads = 1;
        EXPECT_EQ(velora_session_init(model, &sp, &session), VELORA_OK);
    }
    ~MtRun() {
        velora_session_free(session);
        velora_model_free(model);
    }
    velora_status run(int32_t timestamps = VELORA_TIMESTAMPS_AUTO, size_t samples = 32000) {
        std::vector<float> pcm = velora_test::random_values(samples, 7, 0.1f);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] += 0.3f * std::sin(0.05f * static_cast<float>(i));
        velora_run_params rp;
        velora_run_params_init(&rp);
        rp.diarize = VELORA_CONTROL_ON;
        rp.timestamps = timestamps;
        return velora_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    }
    const velora_session::ResultSet &result() const { return session->result; }
    velora_test::TempDir dir;
    velora_model *model = nullptr;
    velora_session *session = nullptr;
};

TEST(MultitalkerRun, NoActiveSpeakerGivesAValidEmptyResult) {
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    diar.head_bias = {-3.0f, -3.0f, -3.0f, -3.0f};
    MtRun r(diar);
    ASSERT_EQ(r.run(), VELORA_OK);
    EXPECT_TRUE(r.result().result_valid);
    EXPECT_TRUE(r.result().segments.empty());
    EXPECT_TRUE(r.result().speaker_segments.empty());
    EXPECT_EQ(r.result().timestamp_kind, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(r.session->frontend_us, 0);
    EXPECT_EQ(r.session->decode_us, 0);
}

TEST(MultitalkerRun, MaskedPassesLabelSpeakersFromTheProbabilities) {
    velora_test::ScopedEnv mode("VELORA_MULTITALKER_MODE", "masked");
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    diar.head_bias = {3.0f, -3.0f, 3.0f, -3.0f}; // slots 0 and 2 active throughout
    MtRun r(diar);
    ASSERT_EQ(r.run(), VELORA_OK);
    EXPECT_TRUE(r.result().result_valid);
    EXPECT_EQ(r.result().timestamp_kind, VELORA_TIMESTAMPS_TOKEN);
    // Speaker segments come from the probabilities, whatever was decoded: 2 s = 25 frames of 80 ms.
    ASSERT_EQ(r.result().speaker_segments.size(), 2u);
    EXPECT_EQ(r.result().speaker_segments[0].speaker, 1);
    EXPECT_EQ(r.result().speaker_segments[1].speaker, 3);
    EXPECT_EQ(r.result().speaker_segments[1].end_ms, 2000);
    for (const Seg &s : r.result().segments)
        EXPECT_TRUE(s.speaker == 1 || s.speaker == 3) << s.speaker;
    EXPECT_GT(r.session->encode_us, 0);
}

// 160 samples are two frames for the recogniser's front end but one for the diarizer's, whose
// frames are counted rounding up.
TEST(MultitalkerRun, AClipTooShortForTheDiarizerIsTooShort) {
    MtRun r(velora_test::SortformerProfile::compact());
    EXPECT_EQ(r.run(VELORA_TIMESTAMPS_AUTO, 160), VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_FALSE(r.result().result_valid);
}

TEST(MultitalkerRun, InjectionNeedsSpeakerKernels) {
    velora_test::LogCapture log;
    MtRun r(velora_test::SortformerProfile::compact());
    EXPECT_EQ(r.run(), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel"));
}

// Offline injection passes over half a second: the times mapped back from the kept frames (the last
// chunk keeps one frame more) end inside the clip.
TEST(MultitalkerRun, TimesEndInsideTheClip) {
    velora_test::ScopedEnv offline("VELORA_MULTITALKER_OFFLINE", "");
    velora_test::SortformerProfile diar = velora_test::SortformerProfile::compact();
    diar.head_bias = {3.0f, -3.0f, 3.0f, -3.0f};
    parakeet_test::Library lib;
    ASSERT_EQ(lib.open(velora_test::ParakeetFixture(velora_test::ParakeetProfile::compact(), 5),
                       parakeet_test::speaker_kernel_options(&diar)),
              VELORA_OK);
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.diarize = VELORA_CONTROL_ON;
    rp.timestamps = VELORA_TIMESTAMPS_TOKEN;
    ASSERT_EQ(lib.run(parakeet_test::noise(0.5, 3), &rp), VELORA_OK);
    const velora_session::ResultSet &r = lib.session->result;
    ASSERT_FALSE(r.tokens.empty()) << "the fixture emits no token";
    for (const auto &t : r.tokens)
        EXPECT_LE(t.t1_ms, 500);
    for (const auto &w : r.words)
        EXPECT_LE(w.t1_ms, 500);
    for (const Seg &g : r.segments)
        EXPECT_LE(g.t1_ms, 500);
}

} // namespace
