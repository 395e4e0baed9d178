// Sessions, capabilities, limits, timings and the result accessors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/mock_family.h"

namespace {

using velora_test::MockFamily;
using velora_test::MockModel;
using velora_test::MockSession;

// A model of the mock family built without a file.
std::unique_ptr<MockModel> mock_model(MockFamily &fam, uint32_t roles = VELORA_ROLE_ASR) {
    auto m = std::make_unique<MockModel>();
    m->arch = &fam.arch;
    m->roles = roles;
    return m;
}

struct SessionDeleter {
    void operator()(velora_session *s) const { velora_session_free(s); }
};
using SessionPtr = std::unique_ptr<velora_session, SessionDeleter>;

SessionPtr open_session(velora_model *m, const velora_session_params *p = nullptr) {
    velora_session *s = nullptr;
    EXPECT_EQ(velora_session_init(m, p, &s), VELORA_OK);
    return SessionPtr(s);
}

TEST(SessionInit, CreatesFamilySessionWithParams) {
    MockFamily fam;
    auto model = mock_model(fam);
    velora_session_params p;
    velora_session_params_init(&p);
    p.n_threads = 3;
    p.kv_type = 1;
    p.n_ctx = 77;
    SessionPtr s = open_session(model.get(), &p);
    ASSERT_NE(s, nullptr);
    auto *ms = dynamic_cast<MockSession *>(s.get());
    ASSERT_NE(ms, nullptr);
    EXPECT_EQ(ms->model, model.get());
    EXPECT_EQ(ms->n_threads, 3);
    EXPECT_EQ(ms->kv_type, 1);
    EXPECT_EQ(ms->n_ctx, 77);
    EXPECT_FALSE(ms->owns_model);
}

TEST(SessionInit, ShortRecordDoesNotReachNctx) {
    MockFamily fam;
    auto model = mock_model(fam);
    velora_session_params p;
    velora_session_params_init(&p);
    p.struct_size = 16;
    p.n_ctx = -9; // beyond the caller's record: neither checked nor read
    SessionPtr s = open_session(model.get(), &p);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n_ctx, 0);
}

struct InitFailure {
    const char *label;
    std::function<void(MockFamily &, MockModel &, velora_session_params &)> setup;
    velora_status status;
    const char *line; // NULL: nothing at error level
};

class SessionInitFails : public ::testing::TestWithParam<InitFailure> {};

TEST_P(SessionInitFails, StatusLineAndNoSession) {
    const InitFailure &c = GetParam();
    velora_test::LogCapture capture;
    MockFamily fam;
    auto model = mock_model(fam);
    velora_session_params p;
    velora_session_params_init(&p);
    c.setup(fam, *model, p);
    velora_session *s = reinterpret_cast<velora_session *>(&p); // must be overwritten
    EXPECT_EQ(velora_session_init(model.get(), &p, &s), c.status);
    EXPECT_EQ(s, nullptr);
    if (c.line != nullptr)
        EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, c.line));
    else
        EXPECT_EQ(capture.count_at(VELORA_LOG_ERROR), 0u);
}

// init_context that stores a session and then fails; the core must free it (the leak check sees it).
velora_status store_then_fail(velora_model *m, const velora_session_params *, velora_session **out) {
    auto *s = new MockSession();
    s->model = m;
    *out = s;
    return VELORA_ERR_UNSUPPORTED_VARIANT;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionInitFails,
    ::testing::Values(
        InitFailure{"diarizer_model", [](MockFamily &, MockModel &m, velora_session_params &) { m.roles = 2; },
                    VELORA_ERR_ROLE_UNSUPPORTED, nullptr},
        InitFailure{"metadata_only",
                    [](MockFamily &, MockModel &m, velora_session_params &) { m.metadata_only = true; },
                    VELORA_ERR_INVALID_ARGUMENT,
                    "velora_session_init: the model was loaded with metadata_only (no weights); load it again without "
                    "it to run"},
        InitFailure{"struct_size_15", [](MockFamily &, MockModel &, velora_session_params &p) { p.struct_size = 15; },
                    VELORA_ERR_STRUCT_SIZE, nullptr},
        InitFailure{"negative_threads", [](MockFamily &, MockModel &, velora_session_params &p) { p.n_threads = -1; },
                    VELORA_ERR_INVALID_ARGUMENT, nullptr},
        InitFailure{"kv_type_3", [](MockFamily &, MockModel &, velora_session_params &p) { p.kv_type = 3; },
                    VELORA_ERR_INVALID_ARGUMENT, nullptr},
        InitFailure{"kv_type_negative", [](MockFamily &, MockModel &, velora_session_params &p) { p.kv_type = -1; },
                    VELORA_ERR_INVALID_ARGUMENT, nullptr},
        InitFailure{"negative_n_ctx_at_20",
                    [](MockFamily &, MockModel &, velora_session_params &p) {
                        p.struct_size = 20;
                        p.n_ctx = -1;
                    },
                    VELORA_ERR_INVALID_ARGUMENT, nullptr},
        InitFailure{"no_init_context",
                    [](MockFamily &f, MockModel &, velora_session_params &) { f.arch.init_context = nullptr; },
                    VELORA_ERR_NOT_IMPLEMENTED, nullptr},
        InitFailure{"no_table", [](MockFamily &, MockModel &m, velora_session_params &) { m.arch = nullptr; },
                    VELORA_ERR_NOT_IMPLEMENTED, nullptr},
        InitFailure{"hook_fails_after_storing",
                    [](MockFamily &f, MockModel &, velora_session_params &) { f.on_init_context = store_then_fail; },
                    VELORA_ERR_UNSUPPORTED_VARIANT, nullptr},
        InitFailure{"hook_out_of_memory",
                    [](MockFamily &f, MockModel &, velora_session_params &) {
                        f.on_init_context = [](velora_model *m, const velora_session_params *p,
                                               velora_session **out) -> velora_status {
                            store_then_fail(m, p, out);
                            throw std::bad_alloc();
                        };
                    },
                    VELORA_ERR_OUT_OF_MEMORY, "velora_session_init: out of memory"},
        InitFailure{"hook_throws",
                    [](MockFamily &f, MockModel &, velora_session_params &) {
                        f.on_init_context = [](velora_model *, const velora_session_params *,
                                               velora_session **) -> velora_status {
                            throw std::runtime_error("device lost");
                        };
                    },
                    VELORA_ERR_BACKEND, "velora_session_init: caught backend exception: device lost"},
        InitFailure{"hook_throws_unknown",
                    [](MockFamily &f, MockModel &, velora_session_params &) {
                        f.on_init_context = [](velora_model *, const velora_session_params *,
                                               velora_session **) -> velora_status { throw 5; };
                    },
                    VELORA_ERR_BACKEND, "velora_session_init: caught unknown backend exception"}),
    [](const ::testing::TestParamInfo<InitFailure> &info) { return std::string(info.param.label); });

TEST(SessionInit, NullArguments) {
    MockFamily fam;
    auto model = mock_model(fam);
    EXPECT_EQ(velora_session_init(model.get(), nullptr, nullptr), VELORA_ERR_INVALID_ARGUMENT);
    velora_session *s = reinterpret_cast<velora_session *>(model.get());
    EXPECT_EQ(velora_session_init(nullptr, nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(fam.init_context_calls, 0);
    SessionPtr ok = open_session(model.get(), nullptr); // NULL params: the defaults
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->n_threads, 0);
}

TEST(SessionFree, FreesOwnedModelAfterTheSession) {
    MockFamily fam;
    velora_session_free(nullptr);
    MockModel *model = mock_model(fam).release();
    velora_session *s = nullptr;
    ASSERT_EQ(velora_session_init(model, nullptr, &s), VELORA_OK);
    s->owns_model = true;
    velora_session_free(s); // the leak check fails if the model stays
}

TEST(AbortCallback, StoredAndPolled) {
    MockFamily fam;
    auto model = mock_model(fam);
    SessionPtr s = open_session(model.get());
    velora_set_abort_callback(nullptr, nullptr, nullptr);
    static int polled = 0;
    velora_set_abort_callback(
        s.get(), [](void *ud) { return ++*static_cast<int *>(ud) > 0; }, &polled);
    EXPECT_EQ(fam.arch.run(s.get(), nullptr, 0, nullptr), VELORA_ERR_ABORTED);
    EXPECT_EQ(polled, 1);
    EXPECT_TRUE(s->aborted);
}

TEST(Capabilities, CopiesUpToTheCallersSize) {
    MockFamily fam;
    auto model = mock_model(fam);
    model->set_languages({"en", "de"});
    model->caps.lang_detect = true;
    model->caps.translate = true;
    model->caps.streaming = true;
    model->caps.realtime = true;
    model->caps.max_audio_ms = 30000;
    model->caps.timestamp_kind = VELORA_TIMESTAMPS_WORD;

    velora_capabilities full;
    velora_capabilities_init(&full);
    ASSERT_EQ(velora_model_get_capabilities(model.get(), &full), VELORA_OK);
    EXPECT_EQ(full.struct_size, sizeof full);
    EXPECT_EQ(full.sample_rate, 16000);
    ASSERT_EQ(full.n_languages, 2);
    EXPECT_STREQ(full.languages[1], "de");
    EXPECT_EQ(full.timestamp_kind, VELORA_TIMESTAMPS_WORD);
    EXPECT_TRUE(full.realtime);
    EXPECT_EQ(full.max_audio_ms, 30000);

    velora_capabilities small;
    std::memset(&small, 0xAB, sizeof small);
    small.struct_size = 31;
    ASSERT_EQ(velora_model_get_capabilities(model.get(), &small), VELORA_OK);
    EXPECT_EQ(small.struct_size, 31u);
    EXPECT_TRUE(small.streaming);
    unsigned char after[sizeof small - 31];
    std::memcpy(after, reinterpret_cast<unsigned char *>(&small) + 31, sizeof after);
    for (unsigned char b : after)
        EXPECT_EQ(b, 0xAB); // nothing past the caller's record
}

TEST(Capabilities, Refusals) {
    MockFamily fam;
    auto model = mock_model(fam);
    velora_capabilities c;
    velora_capabilities_init(&c);
    EXPECT_EQ(velora_model_get_capabilities(nullptr, &c), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_model_get_capabilities(model.get(), nullptr), VELORA_ERR_INVALID_ARGUMENT);
    c.struct_size = 30;
    EXPECT_EQ(velora_model_get_capabilities(model.get(), &c), VELORA_ERR_STRUCT_SIZE);
    c.struct_size = sizeof c;
    model->roles = VELORA_ROLE_DIARIZE;
    EXPECT_EQ(velora_model_get_capabilities(model.get(), &c), VELORA_ERR_ROLE_UNSUPPORTED);
}

struct LimitCase {
    const char *label;
    velora::LmContextBlock lm;
    int64_t caps_max_audio_ms;
    int32_t session_n_ctx;
    int32_t kv_type;
    int32_t n_ctx;
    int64_t max_audio_ms;
    int64_t kv_bytes;
};

class Limits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(Limits, Reported) {
    const LimitCase &c = GetParam();
    MockFamily fam;
    auto model = mock_model(fam);
    model->lm_context = c.lm;
    model->caps.max_audio_ms = c.caps_max_audio_ms;
    SessionPtr s = open_session(model.get());
    s->n_ctx = c.session_n_ctx;
    s->kv_type = c.kv_type;
    velora_session_limits l;
    velora_session_limits_init(&l);
    ASSERT_EQ(velora_session_get_limits(s.get(), &l), VELORA_OK);
    EXPECT_EQ(l.n_ctx, c.n_ctx);
    EXPECT_EQ(l.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(l.kv_bytes, c.kv_bytes);
}

velora::LmContextBlock lm(bool fixed, int32_t max, int32_t overhead, int32_t reserve, double ms, int64_t kv) {
    velora::LmContextBlock b;
    b.valid = true;
    b.fixed_max_audio = fixed;
    b.max_positions = max;
    b.prompt_overhead_tokens = overhead;
    b.generation_reserve_tokens = reserve;
    b.ms_per_audio_token = ms;
    b.kv_elements_per_position = kv;
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Limits,
    ::testing::Values(LimitCase{"no_token_context", velora::LmContextBlock{}, 30000, 100, 0, 0, 30000, 0},
                      LimitCase{"zero_positions", lm(false, 0, 0, 0, 80.0, 10), 5000, 0, 0, 0, 5000, 0},
                      LimitCase{"session_below_max", lm(false, 4096, 96, 512, 80.0, 1000), 0, 2048, 2, 2048,
                                (2048 - 96 - 512) * 80, 2048LL * 1000 * 2},
                      LimitCase{"session_above_max", lm(false, 4096, 96, 512, 80.0, 1000), 0, 9000, 1, 4096,
                                (4096 - 96 - 512) * 80, 4096LL * 1000 * 4},
                      LimitCase{"session_zero_means_max", lm(false, 4096, 0, 0, 40.5, 3), 0, 0, 0, 4096,
                                static_cast<int64_t>(40.5 * 4096), 4096LL * 3 * 2},
                      LimitCase{"room_truncated_toward_zero", lm(false, 100, 0, 0, 0.7, 1), 0, 3, 0, 3, 2, 6},
                      LimitCase{"overhead_fills_context", lm(false, 600, 100, 500, 80.0, 1), 0, 0, 0, 600, 0, 1200},
                      LimitCase{"fixed_max_audio", lm(true, 448, 0, 0, 80.0, 2), 30000, 0, 0, 448, 30000, 448 * 2 * 2}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.label); });

TEST(Limits, Refusals) {
    MockFamily fam;
    auto model = mock_model(fam);
    SessionPtr s = open_session(model.get());
    velora_session_limits l;
    velora_session_limits_init(&l);
    EXPECT_EQ(velora_session_get_limits(nullptr, &l), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_session_get_limits(s.get(), nullptr), VELORA_ERR_INVALID_ARGUMENT);
    l.struct_size = 31;
    EXPECT_EQ(velora_session_get_limits(s.get(), &l), VELORA_ERR_STRUCT_SIZE);
}

TEST(Timings, MillisecondsFromCounters) {
    MockFamily fam;
    auto model = mock_model(fam);
    model->load_time_us = 12345;
    SessionPtr s = open_session(model.get());
    s->frontend_us = 1500;
    s->encode_us = 2;
    s->decode_us = 1000000;
    velora_timings t;
    velora_timings_init(&t);
    ASSERT_EQ(velora_get_timings(s.get(), &t), VELORA_OK);
    EXPECT_FLOAT_EQ(t.load_ms, 12.345f);
    EXPECT_FLOAT_EQ(t.frontend_ms, 1.5f);
    EXPECT_FLOAT_EQ(t.encode_ms, 0.002f);
    EXPECT_FLOAT_EQ(t.decode_ms, 1000.0f);

    s->model = nullptr;
    ASSERT_EQ(velora_get_timings(s.get(), &t), VELORA_OK);
    EXPECT_EQ(t.load_ms, 0.0f);
    s->model = model.get();

    t.struct_size = 23;
    EXPECT_EQ(velora_get_timings(s.get(), &t), VELORA_ERR_STRUCT_SIZE);
    EXPECT_EQ(velora_get_timings(nullptr, &t), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(velora_get_timings(s.get(), nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

// A session holding the result of one scripted run.
class Accessors : public ::testing::Test {
  protected:
    void SetUp() override {
        model_ = mock_model(fam_);
        session_ = open_session(model_.get());
        fam_.script = velora_test::ScriptedResult::from_words({"hello", "world"}, 400, 1000, "de");
        fam_.script.raw_text = "HELLO WORLD";
        fam_.script.timestamp_kind = VELORA_TIMESTAMPS_WORD;
        fam_.script.segments[0].speaker = 2;
        fam_.script.speaker_segments = {{1000, 1400, 1, 0.75f}, {1400, 1800, 2, NAN}};
        ASSERT_EQ(fam_.arch.run(session_.get(), nullptr, 0, nullptr), VELORA_OK);
    }

    MockFamily fam_;
    std::unique_ptr<MockModel> model_;
    SessionPtr session_;
};

TEST_F(Accessors, TextsAndCounts) {
    const velora_session *s = session_.get();
    EXPECT_STREQ(velora_full_text(s), "hello world");
    EXPECT_STREQ(velora_raw_text(s), "HELLO WORLD");
    EXPECT_STREQ(velora_detected_language(s), "de");
    EXPECT_EQ(velora_returned_timestamp_kind(s), VELORA_TIMESTAMPS_WORD);
    EXPECT_EQ(velora_n_segments(s), 1);
    EXPECT_EQ(velora_n_words(s), 2);
    EXPECT_EQ(velora_n_tokens(s), 2);
    EXPECT_EQ(velora_n_speaker_segments(s), 2);
}

TEST_F(Accessors, EntriesCopied) {
    velora_segment seg;
    velora_segment_init(&seg);
    ASSERT_EQ(velora_get_segment(session_.get(), 0, &seg), VELORA_OK);
    EXPECT_EQ(seg.t0_ms, 1000);
    EXPECT_EQ(seg.t1_ms, 1800);
    EXPECT_EQ(seg.n_words, 2);
    EXPECT_EQ(seg.n_tokens, 2);
    EXPECT_STREQ(seg.text, "hello world");
    EXPECT_EQ(seg.speaker, 2);

    velora_word w;
    velora_word_init(&w);
    ASSERT_EQ(velora_get_word(session_.get(), 1, &w), VELORA_OK);
    EXPECT_STREQ(w.text, "world");
    EXPECT_EQ(w.t0_ms, 1400);
    EXPECT_EQ(w.t1_ms, 1800);
    EXPECT_EQ(w.first_token, 1);
    EXPECT_EQ(w.n_tokens, 1);

    velora_token t;
    velora_token_init(&t);
    ASSERT_EQ(velora_get_token(session_.get(), 1, &t), VELORA_OK);
    EXPECT_EQ(t.id, 101);
    EXPECT_STREQ(t.text, "world");
    EXPECT_FLOAT_EQ(t.p, 0.9f);
    EXPECT_EQ(t.word, 1);
    EXPECT_EQ(t.t0_ms, 1400);

    velora_speaker_segment sp;
    velora_speaker_segment_init(&sp);
    ASSERT_EQ(velora_get_speaker_segment(session_.get(), 0, &sp), VELORA_OK);
    EXPECT_EQ(sp.start_ms, 1000);
    EXPECT_EQ(sp.end_ms, 1400);
    EXPECT_EQ(sp.speaker, 1);
    EXPECT_FLOAT_EQ(sp.confidence, 0.75f);
    ASSERT_EQ(velora_get_speaker_segment(session_.get(), 1, &sp), VELORA_OK);
    EXPECT_TRUE(std::isnan(sp.confidence));
}

TEST_F(Accessors, ShortSegmentRecordGetsNoSpeaker) {
    velora_segment seg;
    std::memset(&seg, 0x5A, sizeof seg);
    seg.struct_size = 48;
    ASSERT_EQ(velora_get_segment(session_.get(), 0, &seg), VELORA_OK);
    EXPECT_STREQ(seg.text, "hello world");
    EXPECT_EQ(seg.speaker, 0x5A5A5A5A);
}

// Every entry accessor with an undersized record, a NULL record and indices outside the result.
struct EntryAccessor {
    const char *label;
    size_t current_size;
    size_t min_size;
    // Calls the accessor on a record buffer whose struct_size is already set.
    velora_status (*call)(const velora_session *, int32_t, void *);
};

velora_status call_segment(const velora_session *s, int32_t i, void *r) {
    return velora_get_segment(s, i, static_cast<velora_segment *>(r));
}
velora_status call_word(const velora_session *s, int32_t i, void *r) {
    return velora_get_word(s, i, static_cast<velora_word *>(r));
}
velora_status call_token(const velora_session *s, int32_t i, void *r) {
    return velora_get_token(s, i, static_cast<velora_token *>(r));
}
velora_status call_speaker(const velora_session *s, int32_t i, void *r) {
    return velora_get_speaker_segment(s, i, static_cast<velora_speaker_segment *>(r));
}

class EntryRecords : public Accessors, public ::testing::WithParamInterface<EntryAccessor> {
  protected:
    // A record buffer filled with a pattern, struct_size set.
    std::vector<unsigned char> record(size_t struct_size) const {
        std::vector<unsigned char> buf(GetParam().current_size, 0xCD);
        std::memcpy(buf.data(), &struct_size, sizeof struct_size);
        return buf;
    }
    static bool cleared_after_size(const std::vector<unsigned char> &buf, size_t upto) {
        for (size_t i = sizeof(size_t); i < upto; ++i)
            if (buf[i] != 0) return false;
        return true;
    }
};

TEST_P(EntryRecords, UndersizedRecordUntouched) {
    std::vector<unsigned char> buf = record(GetParam().min_size - 1);
    const std::vector<unsigned char> before = buf;
    EXPECT_EQ(GetParam().call(session_.get(), 0, buf.data()), VELORA_ERR_STRUCT_SIZE);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(GetParam().call(session_.get(), 0, nullptr), VELORA_ERR_INVALID_ARGUMENT);
}

TEST_P(EntryRecords, NoEntryGivesClearedRecord) {
    const int32_t count = GetParam().call == call_segment ? velora_n_segments(session_.get())
                          : GetParam().call == call_word  ? velora_n_words(session_.get())
                          : GetParam().call == call_token ? velora_n_tokens(session_.get())
                                                          : velora_n_speaker_segments(session_.get());
    for (int32_t index : {-1, count, count + 100}) {
        std::vector<unsigned char> buf = record(GetParam().current_size);
        EXPECT_EQ(GetParam().call(session_.get(), index, buf.data()), VELORA_OK);
        EXPECT_TRUE(cleared_after_size(buf, buf.size())) << "index " << index;
    }
    std::vector<unsigned char> buf = record(GetParam().current_size);
    EXPECT_EQ(GetParam().call(nullptr, 0, buf.data()), VELORA_OK);
    EXPECT_TRUE(cleared_after_size(buf, buf.size()));

    session_->result.result_valid = false; // a result that may not be read
    buf = record(GetParam().current_size);
    EXPECT_EQ(GetParam().call(session_.get(), 0, buf.data()), VELORA_OK);
    EXPECT_TRUE(cleared_after_size(buf, buf.size()));
}

INSTANTIATE_TEST_SUITE_P(
    All, EntryRecords,
    ::testing::Values(EntryAccessor{"segment", sizeof(velora_segment), 48, call_segment},
                      EntryAccessor{"word", sizeof(velora_word), 48, call_word},
                      EntryAccessor{"token", sizeof(velora_token), 48, call_token},
                      EntryAccessor{"speaker_segment", sizeof(velora_speaker_segment), 32, call_speaker}),
    [](const ::testing::TestParamInfo<EntryAccessor> &info) { return std::string(info.param.label); });

TEST_F(Accessors, EmptyValuesWithoutResult) {
    for (const velora_session *s :
         {static_cast<const velora_session *>(nullptr), static_cast<const velora_session *>(session_.get())}) {
        if (s != nullptr) session_->result.result_valid = false;
        ASSERT_NE(velora_full_text(s), nullptr);
        EXPECT_STREQ(velora_full_text(s), "");
        EXPECT_STREQ(velora_raw_text(s), "");
        EXPECT_STREQ(velora_detected_language(s), "");
        EXPECT_EQ(velora_returned_timestamp_kind(s), 0);
        EXPECT_EQ(velora_n_segments(s), 0);
        EXPECT_EQ(velora_n_words(s), 0);
        EXPECT_EQ(velora_n_tokens(s), 0);
        EXPECT_EQ(velora_n_speaker_segments(s), 0);
    }
}

TEST(SessionResult, FreshSessionHasNoResult) {
    MockFamily fam;
    auto model = mock_model(fam);
    SessionPtr s = open_session(model.get());
    EXPECT_STREQ(velora_full_text(s.get()), "");
    EXPECT_EQ(velora_n_words(s.get()), 0);
}

} // namespace
