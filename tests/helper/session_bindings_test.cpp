// Binding layer sessions over the mock family: runs and their partial results, the model lock that
// refuses runs while a stream is open, streams, diarization and the abort flag.
#include <gtest/gtest.h>

#include <atomic>

#include "helper/bindings/diarize.h"
#include "helper/bindings/model.h"
#include "helper/bindings/session.h"
#include "helper/bindings/stream.h"
#include "support/mock_family.h"
#include "support/temp_dir.h"

namespace {

using velora::error::Kind;
using velora::model::Model;
using velora::session::Session;
using velora_types::session::RunOptions;

// Runs recognition sessions, streams and diarization against a scripted mock family and checks
// what the binding layer hands back. Each test gets its own freshly loaded model, sets the mock's
// script or hooks, then calls the binding and compares results, errors and the mock's own records.
// The state most tests turn on belongs to the model, not the session: an open stream holds a flag
// there, and while it is held, runs, further streams and diarization on that model are refused.
// Finalizing, a failing feed or dropping the stream gives the flag back.
const std::string k_busy_run = "model busy: a stream is active on this model; finish or drop it before run()";

class SessionBindings : public ::testing::Test {
  protected:
    // Roles, streaming support, diarize operations and script are in place before the file is
    // written and loaded. A fatal failure here makes gtest skip the test body, so tests may
    // dereference model_ unchecked.
    void SetUp() override {
        family_.spec.roles = VELORA_ROLE_ASR | VELORA_ROLE_DIARIZE;
        family_.spec.streaming = true;
        family_.arch.diarize_ops = &family_.diarize_ops;
        // Words last 400 ms each from 100 ms on: "hello" is 100 to 500, "world" 500 to 900, and
        // the one segment spans 100 to 900.
        family_.script = velora_test::ScriptedResult::from_words({"hello", "world"}, 400, 100, "en");
        const std::string path = dir_.file("model.gguf");
        ASSERT_TRUE(family_.write_gguf(path));
        auto loaded = Model::load(path);
        ASSERT_TRUE(loaded.ok()) << loaded.error().text();
        model_.emplace(loaded.value());
    }

    // Uses EXPECT because the ASSERT macros need a function that returns void.
    Session session() {
        auto s = Session::create(*model_);
        EXPECT_TRUE(s.ok()) << s.error().text();
        return std::move(s.value());
    }

    // Counts the runs that got as far as the mock, so 0 shows that the binding refused a call by
    // itself.
    int runs(const Session &s) const { return dynamic_cast<velora_test::MockSession *>(s.handle())->runs; }

    // Members are destroyed in reverse order: the model goes before the mock family, and the
    // directory holding its file goes last.
    velora_test::TempDir dir_;
    velora_test::MockFamily family_{"mock_session_bind"};
    std::optional<Model> model_;
    // One second at 16 kHz. The parentheses matter: braces around the two numbers would make a
    // vector of two samples.
    std::vector<float> audio_ = std::vector<float>(16000, 0.01f);
};

TEST_F(SessionBindings, RunReadsTheWholeResult) {
    family_.script.segments[0].speaker = 2;
    std::string language_seen;
    // The hook copies the language while the call lasts, so the later check does not depend on how
    // long the pointer stays valid, then leaves the result to the default run.
    family_.on_run = [&](velora_session *vs, const float *pcm, int n, const velora_run_params *p) {
        language_seen = p->language != nullptr ? p->language : "(null)";
        return family_.default_run(vs, pcm, n, p);
    };
    Session s = session();
    RunOptions o;
    o.language = "en";
    o.timestamps = VELORA_TIMESTAMPS_NONE;
    auto r = s.run(audio_.data(), audio_.size(), o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const auto &t = r.value();
    EXPECT_EQ(t.text, "hello world");
    EXPECT_EQ(t.raw_text, "hello world");
    EXPECT_EQ(t.language, std::optional<std::string>("en"));
    // The request asked for no timestamps, yet segment is reported: the kind describes the result,
    // not the wish. The request itself is checked on the mock's side below.
    EXPECT_EQ(t.timestamp_kind, VELORA_TIMESTAMPS_SEGMENT);
    ASSERT_EQ(t.segments.size(), 1u);
    EXPECT_EQ(t.segments[0].text, "hello world");
    EXPECT_EQ(t.segments[0].t0_ms, 100);
    EXPECT_EQ(t.segments[0].t1_ms, 900);
    EXPECT_EQ(t.segments[0].n_words, 2);
    EXPECT_EQ(t.segments[0].speaker, 2);
    ASSERT_EQ(t.words.size(), 2u);
    EXPECT_EQ(t.words[1].text, "world");
    EXPECT_EQ(t.words[1].t0_ms, 500);
    EXPECT_EQ(t.words[1].t1_ms, 900);
    EXPECT_EQ(t.tokens.size(), 2u);
    EXPECT_EQ(runs(s), 1);
    const auto *mock = dynamic_cast<velora_test::MockSession *>(s.handle());
    EXPECT_EQ(mock->last_n_samples, 16000);
    EXPECT_EQ(mock->last_run_params.timestamps, VELORA_TIMESTAMPS_NONE);
    EXPECT_EQ(language_seen, "en");
}

TEST_F(SessionBindings, EmptyLanguageIsAbsent) {
    family_.script.language = "";
    Session s = session();
    auto r = s.run(audio_.data(), audio_.size(), RunOptions{});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->language, std::nullopt);
}

TEST_F(SessionBindings, AbortedTruncatedAndRepeatingRunsKeepTheirPartialResult) {
    struct Case {
        velora_status status;
        Kind kind;
        bool partial;
    };
    // The first three statuses stop a run that already has text, so the error carries it; the last
    // two must carry no transcript.
    const Case cases[] = {{VELORA_ERR_ABORTED, Kind::operation_aborted, true},
                          {VELORA_ERR_OUTPUT_TRUNCATED, Kind::output_truncated, true},
                          {VELORA_ERR_OUTPUT_REPETITION, Kind::output_repeating, true},
                          {VELORA_ERR_BACKEND, Kind::backend_error, false},
                          {VELORA_ERR_UNSUPPORTED_LANGUAGE, Kind::unsupported_request, false}};
    // One session serves all cases. As the cases without a transcript come last, text left over
    // from an earlier run would show up in them.
    Session s = session();
    for (const auto &c : cases) {
        family_.script.status = c.status;
        auto r = s.run(audio_.data(), audio_.size(), RunOptions{});
        ASSERT_FALSE(r.ok()) << c.status;
        EXPECT_EQ(r.error().kind(), c.kind) << c.status;
        // Operation, status text and number, as in "run: backend error (status 8)".
        EXPECT_EQ(r.error().message(),
                  std::string("run: ") + velora_status_string(c.status) + " (status " + std::to_string(c.status) + ")");
        EXPECT_EQ(r.error().transcript().has_value(), c.partial) << c.status;
        if (c.partial) {
            EXPECT_EQ(r.error().transcript()->text, "hello world") << c.status;
        }
    }
}

TEST_F(SessionBindings, AbortFlagStopsRunsUntilCleared) {
    Session s = session();
    // Already set when the run starts, so the result does not depend on timing.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    s.set_abort_flag(flag);
    auto r = s.run(audio_.data(), audio_.size(), RunOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::operation_aborted);
    EXPECT_TRUE(r.error().transcript().has_value());
    EXPECT_EQ(flag.use_count(), 2); // the session keeps a share while the callback is registered
    s.clear_abort_flag();
    EXPECT_EQ(flag.use_count(), 1);
    // The flag is still true here; the run succeeds only because the session no longer looks at
    // it.
    EXPECT_TRUE(s.run(audio_.data(), audio_.size(), RunOptions{}).ok());
}

TEST_F(SessionBindings, LengthAndNulChecksComeBeforeTheLibrary) {
    Session s = session();
    // 2^31 is one more than a 32-bit int can hold. The buffer has only 16000 samples, so the
    // refusal has to come before anything reads it.
    auto r = s.run(audio_.data(), size_t(1) << 31, RunOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid argument: length 2147483648 exceeds i32::MAX");
    RunOptions bad;
    // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string
    // would end after "a".
    bad.vocabulary = {std::string("a\0b", 3)};
    r = s.run(audio_.data(), audio_.size(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::interior_nul);
    // Both refusals happened before the mock was called.
    EXPECT_EQ(runs(s), 0);
}

TEST_F(SessionBindings, OpenStreamMakesTheModelBusyForEverySession) {
    Session a = session();
    Session b = session(); // a second session on the same model
    // Created while the model is still free, so what gets refused below is its run.
    auto diarizer = velora::diarize::DiarizeSession::create(*model_);
    ASSERT_TRUE(diarizer.ok()) << diarizer.error().text();

    auto stream = a.stream(RunOptions{});
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    EXPECT_TRUE(stream->holds_flag());

    auto r = b.run(audio_.data(), audio_.size(), RunOptions{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Kind::model_busy);
    EXPECT_EQ(r.error().text(), k_busy_run);
    EXPECT_EQ(runs(b), 0);
    // Opening a second stream has its own message, different from the one for a run.
    auto second = b.stream(RunOptions{});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "model busy: a stream is already active on this model");
    auto d = diarizer->run(audio_.data(), audio_.size(), std::nullopt);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().text(), "model busy: a stream is active on this model; finish or drop it before diarize run()");

    auto fed = stream->feed(audio_.data(), audio_.size());
    ASSERT_TRUE(fed.ok()) << fed.error().text();
    auto done = stream->finalize();
    ASSERT_TRUE(done.ok()) << done.error().text();
    // Finalizing frees the model although the stream value lives on to the end of the test.
    EXPECT_FALSE(stream->holds_flag());
    // The final text is read from the session that opened the stream, not from the stream.
    EXPECT_EQ(a.materialize_run().text, "hello world");
    EXPECT_TRUE(b.run(audio_.data(), audio_.size(), RunOptions{}).ok());
    stream->reset(); // no longer holding: changes nothing for the model
    auto again = a.stream(RunOptions{});
    EXPECT_TRUE(again.ok());
}

TEST_F(SessionBindings, FailedFeedFreesTheModel) {
    // The mock accepts the begin and fails only on the feed, so the flag is already held when the
    // error comes.
    family_.on_stream_feed = [](velora_session *, const float *, int, velora_stream_update *) {
        return VELORA_ERR_BACKEND;
    };
    Session a = session();
    auto stream = a.stream(RunOptions{});
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    auto fed = stream->feed(audio_.data(), audio_.size());
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().message(), "stream feed: backend error (status 8)");
    EXPECT_FALSE(stream->holds_flag());
    EXPECT_TRUE(a.run(audio_.data(), audio_.size(), RunOptions{}).ok()); // the stream value still exists
}

TEST_F(SessionBindings, RefusedFeedKeepsTheModelBusy) {
    Session a = session();
    auto stream = a.stream(RunOptions{});
    ASSERT_TRUE(stream.ok());
    auto fed = stream->feed(audio_.data(), 0); // refused by the library, the stream goes on
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error().kind(), Kind::invalid_argument);
    // Unlike a backend failure, a refused argument does not end the stream, so the flag must stay
    // held. Releasing it on just any error would let a run in beside a live stream.
    EXPECT_TRUE(stream->holds_flag());
    EXPECT_EQ(a.run(audio_.data(), audio_.size(), RunOptions{}).error().text(), k_busy_run);
}

TEST_F(SessionBindings, FailedBeginLeavesTheModelFree) {
    // No stream value comes out of a failed begin, so nothing could be dropped later to free the
    // model; the failing call must leave it free itself.
    family_.on_stream_begin = [](velora_session *, const velora_run_params *, const velora_stream_params *) {
        return VELORA_ERR_UNSUPPORTED_TASK;
    };
    Session a = session();
    auto stream = a.stream(RunOptions{});
    ASSERT_FALSE(stream.ok());
    // text() puts the error kind in front of the message, which starts at "stream begin".
    EXPECT_EQ(stream.error().text(), "unsupported request: stream begin: unsupported task (status 11)");
    EXPECT_TRUE(a.run(audio_.data(), audio_.size(), RunOptions{}).ok());
}

TEST_F(SessionBindings, DroppedStreamResetsAndFreesTheModel) {
    Session a = session();
    {
        auto stream = a.stream(RunOptions{});
        ASSERT_TRUE(stream.ok());
        // The hold moves along with the value: the run below is still refused, and at the closing
        // brace the moved-to stream is the one that frees the model.
        velora::streaming::Stream moved = std::move(stream.value());
        EXPECT_EQ(a.run(audio_.data(), audio_.size(), RunOptions{}).error().text(), k_busy_run);
    }
    // Dropping the stream also puts the library's session back to idle, not just the binding's
    // flag.
    EXPECT_EQ(velora_stream_get_state(a.handle()), VELORA_STREAM_IDLE);
    EXPECT_TRUE(a.run(audio_.data(), audio_.size(), RunOptions{}).ok());
}

TEST_F(SessionBindings, StreamTextAndUpdates) {
    // Puts the scripted text into the session on each feed, so there is something to read before
    // finalize.
    family_.on_stream_feed = [this](velora_session *s, const float *, int, velora_stream_update *) {
        family_.apply_script(*s);
        return VELORA_OK;
    };
    Session a = session();
    velora_types::session::StreamOptions so;
    so.extension = velora_types::streaming::MoonshineStreaming{100};
    // The mock has to list this extension kind as accepted before the stream is opened with it.
    family_.accepted_ext.insert({VELORA_EXT_SLOT_STREAM, VELORA_EXT_KIND('M', 'S', 'S', 'T')});
    so.text_policy = VELORA_TEXT_POLICY_NONE;
    auto stream = a.stream(RunOptions{}, so);
    ASSERT_TRUE(stream.ok()) << stream.error().text();
    auto fed = stream->feed(audio_.data(), audio_.size());
    ASSERT_TRUE(fed.ok()) << fed.error().text();
    EXPECT_TRUE(fed->changed);
    auto text = stream->text();
    ASSERT_TRUE(text.ok()) << text.error().text();
    EXPECT_EQ(text->text, "hello world");
    // Holds wherever the text is split, so the test does not fix how much counts as committed.
    EXPECT_EQ(text->committed + text->tail, "hello world");
}

TEST_F(SessionBindings, DiarizeRunReadsTheSpeakerSegments) {
    // Two speakers over 20 frames of 80 ms: the first half speaker 0, the second speaker 1.
    auto &p = family_.diarize_script;
    p.n_frames = 20;
    p.n_speakers = 2;
    p.frame_ms = 80.0;
    p.probs.assign(40, 0.0f);
    // One row per frame, one column per speaker: frame 3 sets index 6 (speaker 0), frame 12 sets
    // index 25 (speaker 1). That gives speaker 0 the time up to 800 ms and speaker 1 the time from
    // 800 to 1600 ms.
    for (int f = 0; f < 20; ++f)
        p.probs[f * 2 + (f < 10 ? 0 : 1)] = 0.95f;
    family_.accepted_ext.insert({VELORA_EXT_SLOT_DIARIZE, VELORA_EXT_KIND('S', 'F', 'D', 'R')});
    auto d = velora::diarize::DiarizeSession::create(*model_);
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    d->set_abort_flag(flag);
    auto segments = d->run(audio_.data(), audio_.size(), velora_types::family::SortformerDiarize{1});
    ASSERT_TRUE(segments.ok()) << segments.error().text();
    // Expected values come from the library's own getters, so this checks the copying and not
    // where the library places the borders. Requiring n above 0 keeps the loop from passing
    // without a comparison.
    const int n = velora_diarize_n_segments(d->handle());
    ASSERT_GT(n, 0);
    ASSERT_EQ(segments->size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        velora_speaker_segment s;
        velora_speaker_segment_init(&s);
        ASSERT_EQ(velora_diarize_get_segment(d->handle(), i, &s), VELORA_OK);
        EXPECT_EQ((*segments)[i].start_ms, s.start_ms);
        EXPECT_EQ((*segments)[i].end_ms, s.end_ms);
        EXPECT_EQ((*segments)[i].speaker, s.speaker);
    }
    // Gives back the diarizer's share of the flag, leaving only the test's own.
    d->clear_abort_flag();
    EXPECT_EQ(flag.use_count(), 1);
}

} // namespace
