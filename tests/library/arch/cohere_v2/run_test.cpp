// The cohere_v2 run through the library interface: the scripted phrase with segment and word times,
// the run configuration's refusals, the timestamp kinds, the token context, long recordings cut into
// pieces and joined, and the batched hook with its per-input results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cohere_v2/run.h"
#include "harness.h"
#include "support/library_session.h"
#include "support/log_capture.h"

namespace {

using namespace cohere_v2_test;
using velora_test::LibrarySession;
using velora_test::LogCapture;

// Drives transcription along two routes. The helpers run a LibrarySession through the public C
// interface and copy words and segments out of it, while other tests call cohere_v2::run,
// run_batch, write_result and join_pieces directly so that they can inspect the session's internal
// result. Most models are fixtures scripted to decode as "hello world", which lets the tests
// predict text, piece counts and word indices from the clip length alone. Clips count 16 samples
// per millisecond, so 16000 samples must come back as 1000 ms.
struct Words {
    std::vector<std::string> text;
    std::vector<int64_t> t0, t1;
};

Words words_of(const velora_session *s) {
    Words w;
    for (int i = 0; i < velora_n_words(s); ++i) {
        velora_word word;
        velora_word_init(&word);
        // EXPECT is used because GoogleTest's ASSERT macros can't be used in a function that
        // returns a value. A failed read is recorded and the loop goes on.
        EXPECT_EQ(velora_get_word(s, i, &word), VELORA_OK);
        w.text.push_back(word.text);
        w.t0.push_back(word.t0_ms);
        w.t1.push_back(word.t1_ms);
    }
    return w;
}

// Initialises the struct before the read, as words_of does for words. Callers check the segment
// count first where they rely on the index.
velora_segment segment_of(const velora_session *s, int i) {
    velora_segment seg;
    velora_segment_init(&seg);
    EXPECT_EQ(velora_get_segment(s, i, &seg), VELORA_OK);
    return seg;
}

// Returns the status instead of asserting on it, so the same helper serves runs that should
// succeed and runs that should be refused. Arguments left out mean no language, automatic
// timestamps and style 0.
velora_status run(LibrarySession &ls, const std::vector<float> &pcm, const char *language = nullptr,
                  int timestamps = VELORA_TIMESTAMPS_AUTO, int style = 0) {
    velora_run_params p;
    velora_run_params_init(&p);
    p.language = language;
    p.timestamps = timestamps;
    p.transcript_style = style;
    return velora_run(ls.session, pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

TEST(CohereV2Run, ScriptedPhraseWithWordTimes) {
    LibrarySession ls;
    ASSERT_EQ(ls.open_file(scripted_path()), VELORA_OK);
    // The cast gives both list elements one type; a bare nullptr next to a string literal would
    // not deduce. Both passes share one session, so the second also shows that a run replaces the
    // previous result instead of adding to it.
    for (const char *language : {static_cast<const char *>(nullptr), "en"}) {
        ASSERT_EQ(run(ls, clip(16000), language), VELORA_OK);
        EXPECT_STREQ(velora_full_text(ls.session), "hello world");
        ASSERT_EQ(velora_n_segments(ls.session), 1);
        const velora_segment seg = segment_of(ls.session, 0);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, 1000);
        EXPECT_EQ(seg.n_words, 2);
        const Words w = words_of(ls.session);
        ASSERT_EQ(w.text, (std::vector<std::string>{"hello", "world"}));
        // The comparisons allow equality: a word may have no length and neighbours may touch, but
        // they may not overlap or run past the clip's 1000 ms.
        EXPECT_LE(w.t0[0], w.t1[0]);
        EXPECT_LE(w.t1[0], w.t0[1]);
        EXPECT_LE(w.t1[1], 1000);
        EXPECT_EQ(velora_returned_timestamp_kind(ls.session), VELORA_TIMESTAMPS_WORD);
    }
}

TEST(CohereV2Run, TimestampKinds) {
    LibrarySession ls;
    ASSERT_EQ(ls.open_file(scripted_path()), VELORA_OK);
    ASSERT_EQ(run(ls, clip(16000), nullptr, VELORA_TIMESTAMPS_SEGMENT), VELORA_OK);
    EXPECT_EQ(velora_n_segments(ls.session), 1);
    EXPECT_EQ(segment_of(ls.session, 0).t1_ms, 1000);
    // Segment times alone leave the word list empty, even though the same clip gives two words
    // under the automatic setting.
    EXPECT_EQ(velora_n_words(ls.session), 0);
    ASSERT_EQ(run(ls, clip(16000), nullptr, VELORA_TIMESTAMPS_NONE), VELORA_OK);
    ASSERT_EQ(velora_n_segments(ls.session), 1);
    // Without timestamps there is still one segment to carry the text, and its end time stays 0
    // instead of 1000.
    EXPECT_EQ(segment_of(ls.session, 0).t1_ms, 0);
    EXPECT_STREQ(segment_of(ls.session, 0).text, "hello world");
}

// A request for token times is answered with word times, and the result reports the kind
// delivered, not the kind asked for. Callers therefore have to read timestamp_kind back.
TEST(CohereV2Run, TokenTimestampsBecomeWords) {
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    velora_run_params p;
    velora_run_params_init(&p);
    p.timestamps = VELORA_TIMESTAMPS_TOKEN;
    const auto pcm = clip(16000);
    ASSERT_EQ(velora::cohere_v2::run(s.get(), pcm.data(), 16000, &p), VELORA_OK);
    EXPECT_EQ(s->result.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    EXPECT_EQ(s->result.words.size(), 2u);
}

TEST(CohereV2Run, ConfigurationRefusals) {
    CohereV2Fixture::Options no_verbatim = CohereV2Fixture(CohereV2Profile::compact()).scripted_hello_world();
    // The two arrays are parallel, a style name and its token id at the same index, so both are
    // cut to one entry together.
    no_verbatim.edit = [](velora_test::GgufFixture &f) {
        f.set_str_array("stt.cohere_v2.prompt.transcript_styles", {"clean"});
        f.set_i32_array("stt.cohere_v2.prompt.transcript_style_token_ids", {9});
    };
    auto m = load_model(write(CohereV2Fixture(CohereV2Profile::compact()), no_verbatim));
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const auto pcm = clip(16000);
    // Calls the architecture's run directly, so the refusals below come from its own configuration
    // check and leave their messages in the log.
    auto with = [&](const char *language, int style) {
        velora_run_params p;
        velora_run_params_init(&p);
        p.language = language;
        p.transcript_style = style;
        return velora::cohere_v2::run(s.get(), pcm.data(), 16000, &p);
    };
    LogCapture log;
    EXPECT_EQ(with("fr", 0), VELORA_ERR_UNSUPPORTED_LANGUAGE); // not among the prompt's languages
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere_v2: unsupported language \"fr\""));
    EXPECT_EQ(with(nullptr, 1), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere_v2: transcript style \"verbatim\" is not in the model's prompt"));
    // The session is the one that was just refused twice; a refusal must leave it usable for the
    // next run.
    EXPECT_EQ(with("", 2), VELORA_OK);
    EXPECT_EQ(s->result.full_text, "hello world");
    // Through the library interface an unknown language is refused before any audio is processed.
    LibrarySession ls;
    ASSERT_EQ(ls.open_file(scripted_path()), VELORA_OK);
    EXPECT_EQ(run(ls, pcm, "xx"), VELORA_ERR_UNSUPPORTED_LANGUAGE);
}

// Traces how the context limit splits between prompt and output. With n_ctx 5 the 4-token prompt
// leaves one position and the text stops at "hello". With 6 both words fit, but the context is
// then full, so the run still counts as truncated although its text is complete.
TEST(CohereV2Run, TokenContext) {
    struct Case {
        int n_ctx;
        velora_status status;
        const char *text;
    };
    // The prompt holds 4 tokens; 0 and anything from the model's 64 up give the model's context.
    const Case cases[] = {{0, VELORA_OK, "hello world"},
                          {64, VELORA_OK, "hello world"},
                          {500, VELORA_OK, "hello world"},
                          {4, VELORA_ERR_INVALID_ARGUMENT, ""},
                          {5, VELORA_ERR_OUTPUT_TRUNCATED, "hello"},
                          {6, VELORA_ERR_OUTPUT_TRUNCATED, "hello world"}};
    for (const Case &c : cases) {
        auto m = load_model(scripted_path());
        ASSERT_NE(m, nullptr);
        auto s = session(*m, 1, c.n_ctx);
        LogCapture log;
        const auto pcm = clip(16000);
        EXPECT_EQ(velora::cohere_v2::run(s.get(), pcm.data(), 16000, nullptr), c.status) << c.n_ctx;
        // A refused run has no text to compare, so this case checks the message and moves on.
        if (c.status == VELORA_ERR_INVALID_ARGUMENT) {
            EXPECT_TRUE(log.has(VELORA_LOG_ERROR, "cohere_v2: n_ctx 4 leaves no room for the 4-token prompt"));
            continue;
        }
        // Truncation is an error status that still delivers the text decoded so far, so the result
        // is checked for it as well.
        EXPECT_EQ(s->result.full_text, c.text) << c.n_ctx;
        EXPECT_EQ(s->truncated, c.status == VELORA_ERR_OUTPUT_TRUNCATED);
    }
}

TEST(CohereV2Run, ArgumentsAndAbort) {
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const auto pcm = clip(16000);
    EXPECT_EQ(velora::cohere_v2::run(nullptr, pcm.data(), 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::cohere_v2::run(s.get(), nullptr, 16000, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    // A count of zero is a bad argument, whereas a positive count that is too small to process has
    // a status of its own.
    EXPECT_EQ(velora::cohere_v2::run(s.get(), pcm.data(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora::cohere_v2::run(s.get(), pcm.data(), 319, nullptr), VELORA_ERR_AUDIO_TOO_SHORT);
    // Set last because it stays on the session and would abort the runs above it too.
    s->abort_callback = [](void *) { return true; };
    EXPECT_EQ(velora::cohere_v2::run(s.get(), pcm.data(), 16000, nullptr), VELORA_ERR_ABORTED);
}

TEST(CohereV2Run, LongRecordingInPieces) {
    CohereV2Profile p = CohereV2Profile::compact();
    // With pieces of at most 2 s, the 5 s clip below (80000 samples) can't fit in two, so three is
    // the smallest possible count.
    p.max_clip_s = 2.0f;
    p.overlap_s = 0.5f;
    const CohereV2Fixture fx(p);
    auto m = load_model(write(fx, fx.scripted_hello_world()));
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    LogCapture log;
    const auto pcm = clip(80000);
    ASSERT_EQ(velora::cohere_v2::run(s.get(), pcm.data(), 80000, nullptr), VELORA_OK);
    // The expected message stops just before the first cut position, which this test leaves open.
    EXPECT_TRUE(log.contains("cohere_v2: long form: 80000 samples -> 3 piece(s): [0, "));
    EXPECT_EQ(s->result.full_text, "hello world hello world hello world");
    ASSERT_EQ(s->result.segments.size(), 3u);
    EXPECT_EQ(s->result.segments[0].t0_ms, 0);
    // Segments meet without gap or overlap although the pieces are configured with one; the last
    // ends at the clip's full 5000 ms.
    EXPECT_EQ(s->result.segments[1].t0_ms, s->result.segments[0].t1_ms);
    EXPECT_EQ(s->result.segments[2].t1_ms, 5000);
    ASSERT_EQ(s->result.words.size(), 6u);
    // Each piece yields two words, so index 2 is the first word of the second piece. Its time must
    // already be shifted onto the recording's clock.
    EXPECT_EQ(s->result.words[2].segment, 1);
    EXPECT_GE(s->result.words[2].t0_ms, s->result.segments[1].t0_ms);
    EXPECT_LE(s->result.words[5].t1_ms, 5000);
}

TEST(CohereV2Run, ResultOfPieces) {
    auto m = load_model(scripted_path());
    ASSERT_NE(m, nullptr);
    velora_session s;
    velora::cohere_v2::RunConfig cfg;
    cfg.language = "en";
    cfg.timestamps = VELORA_TIMESTAMPS_WORD;
    velora::cohere_v2::PieceResult a, skipped, b;
    a.text = "one two";
    // A frame is 160 samples or 10 ms, so this piece covers 30000 ms. Word positions are frames
    // counted from the start of their own piece.
    a.n_frames = 3000; // 480000 samples
    a.words = {{"one", 10, 20}, {"two", 30, 40}};
    skipped.n_frames = 1; // a piece too short to encode still advances the time
    b.text = "three";
    b.n_frames = 2500; // 400000 samples
    b.words = {{"three", 0, 5}};
    velora::cohere_v2::write_result(s, *m, cfg, {a, skipped, b});
    EXPECT_EQ(s.result.full_text, "one two three");
    ASSERT_EQ(s.result.segments.size(), 2u);
    EXPECT_EQ(s.result.segments[0].t0_ms, 0);
    EXPECT_EQ(s.result.segments[0].t1_ms, 30000);
    // The offset is 3000 + 1 frames, hence 30010 ms, and the end is 5501 frames, hence 55010 ms.
    // The skipped piece adds its 10 ms but gets no segment, so this segment has index 1 and not 2.
    EXPECT_EQ(s.result.segments[1].t0_ms, 30010);
    EXPECT_EQ(s.result.segments[1].t1_ms, 55010);
    ASSERT_EQ(s.result.words.size(), 3u);
    // The word "two" starts at frame 30 of the first piece, which gives 300 ms.
    EXPECT_EQ(s.result.words[1].t0_ms, 300);
    EXPECT_EQ(s.result.words[2].t0_ms, 30010);
    EXPECT_EQ(s.result.words[2].segment, 1);
    cfg.language = "ja";
    // For Japanese no space is put between pieces, while spaces inside a piece stay. Under "auto"
    // the text decides: Latin pieces are joined with a space, the hiragana pieces below without
    // one.
    EXPECT_EQ(velora::cohere_v2::join_pieces(*m, "ja", {a, b}), "one twothree");
    EXPECT_EQ(velora::cohere_v2::join_pieces(*m, "auto", {a, b}), "one two three");
    velora::cohere_v2::PieceResult kana;
    kana.text = "\xE3\x81\x82\xE3\x81\x84"; // two hiragana
    EXPECT_EQ(velora::cohere_v2::join_pieces(*m, "auto", {kana, kana}), kana.text + kana.text);
}

// The seeded decoder's own tokens, not a script: each input of a batch gets what a single run of it gets.
TEST(CohereV2Run, BatchEqualsSingleRuns) {
    CohereV2Profile p = CohereV2Profile::compact();
    p.max_clip_s = 2.0f;
    p.overlap_s = 0.5f;
    const CohereV2Fixture fx(p);
    const std::string path = write(fx);
    // Lengths of 1 s, 2.5 s and 1.5 s against the 2 s limit, so the batch mixes a clip that must
    // be cut with two that need not be.
    const std::vector<std::vector<float>> clips = {clip(16000, 1), clip(40000, 2), clip(24000, 3)};
    LibrarySession ls;
    ASSERT_EQ(ls.open_file(path), VELORA_OK);
    std::vector<velora_status> single_status;
    std::vector<std::string> single_text;
    for (const auto &c : clips) {
        single_status.push_back(run(ls, c));
        // Stored as a string at once, because the next run on this session may replace the text
        // behind the pointer.
        single_text.push_back(velora_full_text(ls.session));
    }
    auto m = load_model(path);
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const float *pcm[] = {clips[0].data(), clips[1].data(), clips[2].data()};
    const int counts[] = {16000, 40000, 24000};
    ASSERT_EQ(velora::cohere_v2::run_batch(s.get(), pcm, counts, 3, nullptr), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(s->result_sets[i].status, single_status[i]) << i;
        EXPECT_EQ(s->result_sets[i].full_text, single_text[i]) << i;
        // Two empty texts would also compare equal, so this keeps the comparison above from
        // passing on nothing.
        EXPECT_FALSE(single_text[i].empty()) << i;
    }
}

TEST(CohereV2Run, BatchKeepsInputOrderAndStatuses) {
    CohereV2Profile p = CohereV2Profile::compact();
    p.max_clip_s = 2.0f;
    p.overlap_s = 0.5f;
    const CohereV2Fixture fx(p);
    auto m = load_model(write(fx, fx.scripted_hello_world()));
    ASSERT_NE(m, nullptr);
    auto s = session(*m);
    const auto short_clip = clip(16000), long_clip = clip(40000), tiny = clip(100);
    // Failing inputs sit before and between good ones, and the first and last good inputs share
    // one buffer. Any shift of results against inputs would show up in the statuses below.
    const float *pcm[] = {nullptr, short_clip.data(), long_clip.data(), tiny.data(), short_clip.data()};
    const int counts[] = {0, 16000, 40000, 100, 16000};
    ASSERT_EQ(velora::cohere_v2::run_batch(s.get(), pcm, counts, 5, nullptr), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 5u);
    // A reference to the session's own vector, not a copy, so these checks have to come before the
    // next batch refills it.
    const auto &r = s->result_sets;
    EXPECT_EQ(r[0].status, VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[1].status, VELORA_OK);
    EXPECT_EQ(r[1].full_text, "hello world");
    EXPECT_EQ(r[1].words.size(), 2u);
    EXPECT_EQ(r[2].status, VELORA_OK);
    // 2.5 s exceeds the 2 s limit, so this input is decoded as two pieces and its joined text
    // holds the phrase twice.
    EXPECT_EQ(r[2].full_text, "hello world hello world");
    EXPECT_EQ(r[3].status, VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(r[4].full_text, "hello world");
    // A later batch publishes its own inputs only.
    ASSERT_EQ(velora::cohere_v2::run_batch(s.get(), pcm + 3, counts + 3, 2, nullptr), VELORA_OK);
    // These are the former inputs 3 and 4, numbered from 0 again.
    ASSERT_EQ(s->result_sets.size(), 2u);
    EXPECT_EQ(s->result_sets[0].status, VELORA_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(s->result_sets[1].full_text, "hello world");
    EXPECT_EQ(s->result.full_text, "");
    // Every input failing to encode: the call succeeds with each failure in its result set.
    const float *short_pcm[] = {tiny.data(), tiny.data()};
    const int short_counts[] = {100, 99};
    ASSERT_EQ(velora::cohere_v2::run_batch(s.get(), short_pcm, short_counts, 2, nullptr), VELORA_OK);
    ASSERT_EQ(s->result_sets.size(), 2u);
    for (const auto &r2 : s->result_sets)
        EXPECT_EQ(r2.status, VELORA_ERR_AUDIO_TOO_SHORT);
    // An empty batch fails as a whole, unlike a bad input, which only marks its own result set.
    EXPECT_EQ(velora::cohere_v2::run_batch(s.get(), short_pcm, short_counts, 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

} // namespace
