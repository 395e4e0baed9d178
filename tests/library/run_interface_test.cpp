// Runs, streams and diarization through the library interface alone, on models of the mock family
// loaded from GGUF files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/mock_family.h"
#include "support/temp_dir.h"

namespace {

using velora_test::MockFamily;
using velora_test::ScriptedResult;

// The library hands out raw pointers that its own free functions must release. These deleters let
// unique_ptr do so even when an ASSERT leaves a test early.
struct ModelDeleter {
    void operator()(velora_model *m) const { velora_model_free(m); }
};
struct SessionDeleter {
    void operator()(velora_session *s) const { velora_session_free(s); }
};
struct DiarizeDeleter {
    void operator()(velora_diarize_session *s) const { velora_diarize_session_free(s); }
};

// Members are destroyed in reverse order of declaration, so the session is freed before the model
// it was made from, and the model before the directory that holds its file. Keep this order when
// adding members.
class Interface : public ::testing::Test {
  public:
    // Writes the mock family's model file and loads it back. An ASSERT here returns only from this
    // helper, not from the test that called it. Settings that belong in the file must be made on
    // the family before this call.
    void open(MockFamily &fam) {
        const std::string path = dir.file(fam.name + ".gguf");
        ASSERT_TRUE(fam.write_gguf(path));
        velora_model *m = nullptr;
        ASSERT_EQ(velora_model_load_file(path.c_str(), nullptr, &m), VELORA_OK);
        model.reset(m);
    }
    // Needs a model, so open has to come first.
    void open_session() {
        velora_session *s = nullptr;
        ASSERT_EQ(velora_session_init(model.get(), nullptr, &s), VELORA_OK);
        session.reset(s);
    }

    velora_test::TempDir dir;
    std::unique_ptr<velora_model, ModelDeleter> model;
    std::unique_ptr<velora_session, SessionDeleter> session;
    // The vector is spelled out because braces, as in {16000, 0.0f}, would make a vector of two
    // elements instead of 16000 silent samples.
    std::vector<float> pcm = std::vector<float>(16000, 0.0f);
};

// Follows one session through a good run, a refusal, an abort and a recovery, so each step also
// checks what the one before it left behind.
TEST_F(Interface, RunResultAbortAndRefusal) {
    MockFamily fam;
    fam.spec.languages = {"en"};
    fam.spec.read_metadata = false;
    fam.script = ScriptedResult::from_words({"good", "morning"});
    open(fam);
    open_session();
    velora_session *s = session.get();

    ASSERT_EQ(velora_run(s, pcm.data(), 16000, nullptr), VELORA_OK);
    EXPECT_STREQ(velora_full_text(s), "good morning");
    EXPECT_EQ(velora_n_words(s), 2);

    // A refused run leaves the previous result readable.
    velora_run_params p;
    velora_run_params_init(&p);
    // The model lists only "en", so the run is refused before it can replace the text.
    p.language = "de";
    EXPECT_EQ(velora_run(s, pcm.data(), 16000, &p), VELORA_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_STREQ(velora_full_text(s), "good morning");

    // An abort that fires between two decoding steps keeps what was decoded before it.
    int polls = 0;
    // The callback answers true from its second call on. The first poll lets "partial" through and
    // the second stops the run before " words".
    velora_set_abort_callback(
        s, [](void *u) { return ++*static_cast<int *>(u) >= 2; }, &polls);
    fam.on_run = [](velora_session *rs, const float *, int, const velora_run_params *) {
        for (const char *word : {"partial", " words", " lost"}) {
            if (rs->abort_requested()) return VELORA_ERR_ABORTED;
            rs->result.full_text += word;
            rs->result.result_valid = true;
        }
        return VELORA_OK;
    };
    EXPECT_EQ(velora_run(s, pcm.data(), 16000, nullptr), VELORA_ERR_ABORTED);
    EXPECT_STREQ(velora_full_text(s), "partial");

    // Without this, the counter would stay above 2 and the next run would abort at its first poll.
    velora_set_abort_callback(s, nullptr, nullptr);
    EXPECT_EQ(velora_run(s, pcm.data(), 16000, nullptr), VELORA_OK);
    EXPECT_STREQ(velora_full_text(s), "partial words lost");
}

// Three growing hypotheses are fed, then finalize supplies the full text. Text counts as committed
// once successive hypotheses agree on it; the rest is the tail.
TEST_F(Interface, StreamCommitsAcrossFeeds) {
    MockFamily fam;
    fam.spec.streaming = true;
    const std::vector<std::string> hypotheses = {"so", "so we", "so we begin"};
    size_t fed = 0;
    fam.on_stream_feed = [&](velora_session *s, const float *, int, velora_stream_update *u) {
        // The index moves on with each feed, so the stream may be fed three times at most.
        s->result.full_text = hypotheses[fed++];
        s->result.result_valid = true;
        // The counter has already moved on, so the first feed reports 100 ms, the second 200 and
        // the third 300.
        if (u != nullptr) u->audio_ms = static_cast<int64_t>(fed) * 100;
        return VELORA_OK;
    };
    // The final text has a word that no hypothesis had, so the check after finalize shows that
    // this result was used and not the last feed.
    fam.script = ScriptedResult::from_words({"so", "we", "begin", "now"});
    open(fam);
    open_session();
    velora_session *s = session.get();

    velora_stream_params sp;
    velora_stream_params_init(&sp);
    // With a window of 2, the last two hypotheses are compared. "so we" and "so we begin" share
    // "so we", which is committed, and " begin" stays in the tail with its leading space.
    sp.agreement_window = 2;
    ASSERT_EQ(velora_stream_begin(s, nullptr, &sp), VELORA_OK);
    EXPECT_EQ(velora_stream_get_state(s), VELORA_STREAM_STREAMING);
    velora_stream_update u;
    velora_stream_text t;
    velora_stream_text_init(&t);
    for (size_t i = 0; i < hypotheses.size(); ++i) {
        velora_stream_update_init(&u);
        ASSERT_EQ(velora_stream_feed(s, pcm.data(), 1600, &u), VELORA_OK);
        EXPECT_TRUE(u.changed);
        EXPECT_EQ(u.revision, static_cast<int32_t>(i + 1));
        EXPECT_EQ(u.audio_ms, static_cast<int64_t>(i + 1) * 100);
    }
    ASSERT_EQ(velora_stream_get_text(s, &t), VELORA_OK);
    EXPECT_EQ(std::string(t.committed, t.committed_len), "so we");
    EXPECT_EQ(std::string(t.tail, t.tail_len), " begin");

    velora_stream_update_init(&u);
    ASSERT_EQ(velora_stream_finalize(s, &u), VELORA_OK);
    EXPECT_TRUE(u.final);
    ASSERT_EQ(velora_stream_get_text(s, &t), VELORA_OK);
    EXPECT_STREQ(t.committed, "so we begin now");
    EXPECT_EQ(t.tail_len, 0u);
    EXPECT_STREQ(velora_full_text(s), "so we begin now");
    EXPECT_EQ(velora_stream_get_state(s), VELORA_STREAM_FINALIZED);

    // A reset drops the text as well as the state, unlike finalize, which keeps the text readable.
    velora_stream_reset(s);
    EXPECT_EQ(velora_stream_get_state(s), VELORA_STREAM_IDLE);
    EXPECT_STREQ(velora_full_text(s), "");
}

// Runs a model that has only the diarize role and checks how frame probabilities become speaker
// segments.
TEST_F(Interface, DiarizeRun) {
    MockFamily fam("mock_diar");
    fam.spec.roles = VELORA_ROLE_DIARIZE;
    // The transcription hooks are removed, so the family offers nothing but its diarize table.
    fam.arch.init_context = nullptr;
    fam.arch.run = nullptr;
    fam.arch.diarize_ops = &fam.diarize_ops;
    // Values go frame by frame, two speakers each: (0.9, 0.1), (0.9, 0.8), (0.2, 0.8). At 80 ms a
    // frame, speaker 1 is active in frames 0 and 1, giving 0 to 160 ms, and speaker 2 in frames 1
    // and 2, giving 80 to 240 ms. The segments overlap, and speakers are numbered from 1.
    fam.diarize_script.probs = {0.9f, 0.1f, 0.9f, 0.8f, 0.2f, 0.8f};
    fam.diarize_script.n_frames = 3;
    fam.diarize_script.n_speakers = 2;
    fam.diarize_script.frame_ms = 80.0;
    open(fam);

    velora_session *asr = nullptr;
    // A transcription session is refused because of the model's role, before a diarize session is
    // opened on the same model.
    EXPECT_EQ(velora_session_init(model.get(), nullptr, &asr), VELORA_ERR_ROLE_UNSUPPORTED);
    velora_diarize_session *raw = nullptr;
    ASSERT_EQ(velora_diarize_session_init(model.get(), nullptr, &raw), VELORA_OK);
    std::unique_ptr<velora_diarize_session, DiarizeDeleter> ds(raw);

    ASSERT_EQ(velora_diarize_run(raw, pcm.data(), 4000, nullptr), VELORA_OK);
    ASSERT_EQ(velora_diarize_n_segments(raw), 2);
    velora_speaker_segment seg;
    velora_speaker_segment_init(&seg);
    ASSERT_EQ(velora_diarize_get_segment(raw, 0, &seg), VELORA_OK);
    EXPECT_EQ(seg.start_ms, 0);
    EXPECT_EQ(seg.end_ms, 160);
    EXPECT_EQ(seg.speaker, 1);
    ASSERT_EQ(velora_diarize_get_segment(raw, 1, &seg), VELORA_OK);
    EXPECT_EQ(seg.start_ms, 80);
    EXPECT_EQ(seg.end_ms, 240);
    EXPECT_EQ(seg.speaker, 2);

    // The mended fault: a family matrix shorter than frames x speakers fails the run.
    fam.diarize_script.n_frames = 4;
    velora_test::LogCapture log;
    EXPECT_EQ(velora_diarize_run(raw, pcm.data(), 4000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // The two segments of the good run are gone, so a failed run does not leave old segments to be
    // mistaken for new ones. Four frames of two speakers need 8 values and the script holds 6.
    EXPECT_EQ(velora_diarize_n_segments(raw), 0);
}

} // namespace
