// Sessions of one model on several threads at once. For every built family of the registry, on its
// fixture model, and for the parakeet paths that fixture does not reach (the VAD head's long-form
// cutting, multitalker decoding with the embedded sortformer, both live streams), 8 sessions of one
// model, each made and run on a thread of its own with clips of its own, give bit for bit what the
// same sessions give one after another: transcripts with their token probabilities and times,
// speaker segments, voice-activity and speaker probabilities, language scores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "arch.h"
#include "backend_plan.h"
#include "fixtures/fixture_registry.h"
#include "fixtures/parakeet/parakeet_fixture.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "graph_exec.h"
#include "model.h"
#include "registry.h"
#include "session.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "threads.h"
#include "velora.h"

namespace {

constexpr int k_sessions = 8;
constexpr int k_runs = 2; // per session, on two different clips
constexpr int k_packet = 4000;

// Every session computes on one thread. A given count is the most a session's governor allows, and
// under load the governor lowers it; the sgemm products tile by the count they run on, so a
// two-thread session would compare bit for bit only on an idle machine. ThreadSanitizer runs the same
// way, and does not see how ggml's OpenMP threads synchronise with the thread that starts them.
int threads_of(int session) {
    (void)session;
    return 1;
}

// Clip r of session i: seeded noise with a tone, `seconds` long, different for every (i, r).
std::vector<float> clip(int session, int run, double seconds) {
    const uint32_t seed = static_cast<uint32_t>(101 + 17 * session + run);
    std::vector<float> pcm = velora_test::random_values(static_cast<size_t>(seconds * 16000), seed, 0.2f);
    const float step = 0.01f * static_cast<float>(3 + session + 5 * run);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] += 0.3f * std::sin(step * static_cast<float>(i));
    return pcm;
}

// A result written out in full, floats by their bits, so that two results compare exactly.
class Transcript {
  public:
    Transcript &operator<<(const std::string &s) {
        text_ += s;
        text_ += '|';
        return *this;
    }
    Transcript &operator<<(const char *s) { return *this << std::string(s != nullptr ? s : "(null)"); }
    Transcript &operator<<(int64_t v) { return *this << std::to_string(v); }
    Transcript &operator<<(float v) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        return *this << static_cast<int64_t>(bits);
    }
    Transcript &floats(const std::vector<float> &v) {
        *this << static_cast<int64_t>(v.size());
        for (float x : v)
            *this << x;
        return *this;
    }
    const std::string &str() const { return text_; }

  private:
    std::string text_;
};

void write_result(const velora_session *s, Transcript &out) {
    out << velora_full_text(s) << velora_raw_text(s) << velora_detected_language(s)
        << static_cast<int64_t>(velora_returned_timestamp_kind(s));
    for (int i = 0; i < velora_n_tokens(s); ++i) {
        velora_token t;
        velora_token_init(&t);
        velora_get_token(s, i, &t);
        out << "tok" << static_cast<int64_t>(t.id) << t.p << t.t0_ms << t.t1_ms << t.text;
    }
    for (int i = 0; i < velora_n_words(s); ++i) {
        velora_word w;
        velora_word_init(&w);
        velora_get_word(s, i, &w);
        out << "word" << w.t0_ms << w.t1_ms << w.text;
    }
    for (int i = 0; i < velora_n_segments(s); ++i) {
        velora_segment g;
        velora_segment_init(&g);
        velora_get_segment(s, i, &g);
        out << "seg" << g.t0_ms << g.t1_ms << static_cast<int64_t>(g.speaker) << g.text;
    }
    for (int i = 0; i < velora_n_speaker_segments(s); ++i) {
        velora_speaker_segment g;
        velora_speaker_segment_init(&g);
        velora_get_speaker_segment(s, i, &g);
        out << "spk" << g.start_ms << g.end_ms << static_cast<int64_t>(g.speaker) << g.confidence;
    }
}

// One kind of work on a model: session `index` is made, used and freed, and what it gave is written.
using Work = std::function<void(velora_model *model, int index, Transcript &out)>;

velora_session *open_session(velora_model *model, int index, Transcript &out) {
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = threads_of(index);
    velora_session *s = nullptr;
    out << "init" << static_cast<int64_t>(velora_session_init(model, &sp, &s));
    return s;
}

Work offline_runs(double seconds, int32_t diarize = VELORA_CONTROL_DEFAULT) {
    return [=](velora_model *model, int index, Transcript &out) {
        velora_session *s = open_session(model, index, out);
        if (s == nullptr) return;
        // Whisper decodes greedily, without the temperature fallback, whose sampling would need a seed
        // and whose retries on random weights take long.
        velora_whisper_run_ext whisper;
        velora_whisper_run_ext_init(&whisper);
        whisper.temperature_inc = 0.0f;
        const bool seeded = velora_model_accepts_ext_kind(model, VELORA_EXT_SLOT_RUN, whisper.kind);
        for (int r = 0; r < k_runs; ++r) {
            const std::vector<float> pcm = clip(index, r, seconds);
            velora_run_params rp;
            velora_run_params_init(&rp);
            rp.diarize = diarize;
            if (seeded) rp.ext = &whisper;
            out << "run" << static_cast<int64_t>(velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp));
            write_result(s, out);
        }
        velora_session_free(s);
    };
}

// A live stream fed in packets: each update's text, then the finalized result.
Work live_stream(double seconds) {
    return [=](velora_model *model, int index, Transcript &out) {
        velora_session *s = open_session(model, index, out);
        if (s == nullptr) return;
        for (int r = 0; r < k_runs; ++r) {
            const std::vector<float> pcm = clip(index, r, seconds);
            velora_run_params rp;
            velora_run_params_init(&rp);
            velora_stream_params sp;
            velora_stream_params_init(&sp);
            out << "begin" << static_cast<int64_t>(velora_stream_begin(s, &rp, &sp));
            for (size_t at = 0; at < pcm.size(); at += k_packet) {
                const size_t n = std::min<size_t>(k_packet, pcm.size() - at);
                velora_stream_update u;
                velora_stream_update_init(&u);
                out << "feed"
                    << static_cast<int64_t>(velora_stream_feed(s, pcm.data() + at, static_cast<int32_t>(n), &u))
                    << static_cast<int64_t>(u.revision);
                velora_stream_text t;
                velora_stream_text_init(&t);
                velora_stream_get_text(s, &t);
                out << t.text << t.committed;
            }
            velora_stream_update u;
            velora_stream_update_init(&u);
            out << "final" << static_cast<int64_t>(velora_stream_finalize(s, &u));
            write_result(s, out);
            velora_stream_reset(s);
        }
        velora_session_free(s);
    };
}

velora_diarize_session *open_diarize_session(velora_model *model, int index, Transcript &out) {
    velora_diarize_session_params dp;
    velora_diarize_session_params_init(&dp);
    dp.n_threads = threads_of(index);
    velora_diarize_session *d = nullptr;
    out << "init" << static_cast<int64_t>(velora_diarize_session_init(model, &dp, &d));
    return d;
}

Work diarize_runs(double seconds) {
    return [=](velora_model *model, int index, Transcript &out) {
        velora_diarize_session *d = open_diarize_session(model, index, out);
        if (d == nullptr) return;
        for (int r = 0; r < k_runs; ++r) {
            const std::vector<float> pcm = clip(index, r, seconds);
            out << "run"
                << static_cast<int64_t>(velora_diarize_run(d, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr));
            for (int i = 0; i < velora_diarize_n_segments(d); ++i) {
                velora_speaker_segment g;
                velora_speaker_segment_init(&g);
                velora_diarize_get_segment(d, i, &g);
                out << "spk" << g.start_ms << g.end_ms << static_cast<int64_t>(g.speaker) << g.confidence;
            }
        }
        velora_diarize_session_free(d);
    };
}

// The diarizer's own stream operations: the speaker probabilities of every packet and of the flush.
Work diarize_stream(double seconds) {
    return [=](velora_model *model, int index, Transcript &out) {
        const velora::DiarizeOps &ops = *model->arch->diarize_ops;
        velora_diarize_session *d = open_diarize_session(model, index, out);
        if (d == nullptr) return;
        const std::vector<float> pcm = clip(index, 0, seconds);
        out << "begin" << static_cast<int64_t>(ops.stream_begin(d, nullptr));
        for (size_t at = 0; at < pcm.size(); at += k_packet) {
            velora::DiarizeProbs probs;
            const int n = static_cast<int>(std::min<size_t>(k_packet, pcm.size() - at));
            out << "feed" << static_cast<int64_t>(ops.stream_feed(d, pcm.data() + at, n, probs));
            out.floats(probs.probs);
        }
        velora::DiarizeProbs probs;
        out << "flush" << static_cast<int64_t>(ops.stream_flush(d, probs));
        out.floats(probs.probs);
        velora_diarize_session_free(d);
    };
}

Work vad_scores(double seconds) {
    return [=](velora_model *model, int index, Transcript &out) {
        const velora::VadOps &ops = *model->arch->vad_ops;
        velora_vad_session *v = ops.new_session();
        v->model = model;
        v->n_threads = threads_of(index);
        for (int r = 0; r < k_runs; ++r) {
            ops.reset(v);
            const std::vector<float> pcm = clip(index, r, seconds);
            const int64_t frames = static_cast<int64_t>(pcm.size()) / ops.frame_samples(model);
            std::vector<float> probs(static_cast<size_t>(frames), -1.0f);
            out << "score" << static_cast<int64_t>(ops.score(v, pcm.data(), frames, probs.data()));
            out.floats(probs);
        }
        delete v;
    };
}

// The language-id operations: one raw score per label for each clip.
Work langid_scores(double seconds) {
    return [=](velora_model *model, int index, Transcript &out) {
        const velora::LangidOps &ops = *model->arch->langid_ops;
        velora_langid_session *l = ops.new_session();
        l->model = model;
        l->n_threads = threads_of(index);
        for (int r = 0; r < k_runs; ++r) {
            const std::vector<float> pcm = clip(index, r, seconds);
            std::vector<float> scores;
            out << "langid" << static_cast<int64_t>(ops.run(l, pcm.data(), static_cast<int>(pcm.size()), scores));
            out.floats(scores);
        }
        delete l;
    };
}

// A streaming turn model stepped in packets of whole frames (a clip model scores each clip whole).
Work turn_steps(double seconds) {
    return [=](velora_model *model, int index, Transcript &out) {
        const velora::TurnOps &ops = *model->arch->turn_ops;
        const velora::TurnInfo info = ops.info(model);
        velora_turn_session *t = ops.new_session();
        t->model = model;
        t->n_threads = threads_of(index);
        for (int r = 0; r < k_runs; ++r) {
            const std::vector<float> pcm = clip(index, r, seconds);
            if (info.frame_samples == 0) {
                float p = -1.0f;
                out << "clip"
                    << static_cast<int64_t>(ops.score_clip(t, pcm.data(), static_cast<int64_t>(pcm.size()), &p));
                out.floats({p});
                continue;
            }
            ops.reset(t);
            const int64_t frames = static_cast<int64_t>(pcm.size()) / info.frame_samples;
            std::vector<float> turn(static_cast<size_t>(frames), -1.0f), speech(turn);
            for (int64_t f = 0; f < frames; f += 7) {
                const int64_t n = std::min<int64_t>(7, frames - f);
                out << "step"
                    << static_cast<int64_t>(
                           ops.step(t, pcm.data() + f * info.frame_samples, n, turn.data() + f, speech.data() + f));
            }
            out.floats(turn);
            out.floats(speech);
        }
        delete t;
    };
}

struct Case {
    std::string name;
    std::function<bool(const std::string &path)> write;
    std::vector<Work> works; // empty: the work of each role the model serves
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// The work each role of a built family serves, on its registry fixture.
std::vector<Work> works_of_roles(velora_model *model) {
    std::vector<Work> works;
    const velora::Arch &arch = *model->arch;
    if (model->roles & VELORA_ROLE_ASR) {
        works.push_back(offline_runs(1.0));
        if (model->caps.streaming) works.push_back(live_stream(1.5));
    }
    if (model->roles & VELORA_ROLE_DIARIZE) {
        works.push_back(diarize_runs(1.5));
        if (arch.diarize_ops->stream_begin != nullptr) works.push_back(diarize_stream(1.5));
    }
    if (model->roles & VELORA_ROLE_LANGID) works.push_back(langid_scores(1.0));
    if (model->roles & VELORA_ROLE_VAD) works.push_back(vad_scores(1.0));
    if (model->roles & VELORA_ROLE_TURN) works.push_back(turn_steps(1.0));
    return works;
}

bool write_parakeet(const velora_test::ParakeetProfile &profile, uint32_t seed,
                    const velora_test::ParakeetFixture::Options &options, const std::string &path) {
    return velora_test::ParakeetFixture(profile, seed).write(path, options);
}

// A speaker kernel at layer 0 and the compact sortformer embedded: runs with diarization on decode
// each active speaker with the diarizer's probabilities injected.
velora_test::ParakeetFixture::Options multitalker_options() {
    velora_test::ParakeetFixture::Options o;
    o.edit = [](velora_test::GgufFixture &f) {
        velora_test::ParakeetFixture::add_speaker_kernel(f);
        velora_test::SortformerProfile diarizer = velora_test::SortformerProfile::compact();
        diarizer.head_bias = {3.0f, -3.0f, -3.0f, -3.0f}; // one speaker: one pass per run
        f.set_bool("stt.parakeet.diarizer.embedded", true);
        velora_test::SortformerFixture(diarizer).add_to(f, "sortformer.", false, {});
    };
    return o;
}

std::vector<Case> cases() {
    std::vector<Case> all;
    size_t count = 0;
    const velora::RegistryRow *rows = velora::registry_rows(&count);
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].table == nullptr) continue;
        const velora_fixture::FixtureWriter write = velora_fixture::find_fixture_writer(rows[i].name);
        all.push_back({rows[i].name, [write](const std::string &path) { return write != nullptr && write(path); }, {}});
    }
    using velora_test::ParakeetProfile;
    all.push_back(
        {"parakeet_vad_head",
         [](const std::string &path) { return write_parakeet(velora_test::ParakeetProfile::vad_head(), 3, {}, path); },
         {offline_runs(2.5)}});
    all.push_back({"parakeet_multitalker",
                   [](const std::string &path) {
                       return write_parakeet(ParakeetProfile::cache_aware(), 5, multitalker_options(), path);
                   },
                   {offline_runs(1.5, VELORA_CONTROL_ON)}});
    all.push_back({"parakeet_cache_aware",
                   [](const std::string &path) { return write_parakeet(ParakeetProfile::cache_aware(), 5, {}, path); },
                   {live_stream(2.0)}});
    all.push_back({"parakeet_buffered",
                   [](const std::string &path) { return write_parakeet(ParakeetProfile::buffered(), 5, {}, path); },
                   {live_stream(2.0)}});
    return all;
}

// Holds every thread until all have arrived, so that their work overlaps.
class StartLine {
  public:
    explicit StartLine(int n) : waiting_(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            go_.notify_all();
            return;
        }
        go_.wait(lock, [this] { return waiting_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable go_;
    int waiting_;
};

class ConcurrentSessions : public ::testing::TestWithParam<Case> {
  protected:
    velora_test::TempDir dir;
};

TEST_P(ConcurrentSessions, GiveWhatTheyGiveOneAfterAnother) {
    const Case &c = GetParam();
    velora_test::LogCapture quiet; // thousands of lines, and nothing to check in them
    const std::string path = dir.file(c.name + ".gguf");
    ASSERT_TRUE(c.write(path)) << c.name;
    velora_model *model = nullptr;
    ASSERT_EQ(velora_model_load_file(path.c_str(), nullptr, &model), VELORA_OK) << c.name;
    std::vector<Work> works = c.works.empty() ? works_of_roles(model) : c.works;
    ASSERT_FALSE(works.empty()) << c.name << " serves no role this test knows";
    constexpr uint32_t known =
        VELORA_ROLE_ASR | VELORA_ROLE_DIARIZE | VELORA_ROLE_LANGID | VELORA_ROLE_VAD | VELORA_ROLE_TURN;
    EXPECT_EQ(model->roles & ~known, 0u) << c.name << " serves a role this test does not run yet";

    for (size_t w = 0; w < works.size(); ++w) {
        SCOPED_TRACE("work " + std::to_string(w));
        std::vector<Transcript> serial(k_sessions), concurrent(k_sessions);
        for (int i = 0; i < k_sessions; ++i)
            works[w](model, i, serial[static_cast<size_t>(i)]);
        StartLine start(k_sessions);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_sessions; ++i)
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                works[w](model, i, concurrent[static_cast<size_t>(i)]);
            });
        for (std::thread &t : threads)
            t.join();
        for (int i = 0; i < k_sessions; ++i)
            EXPECT_EQ(concurrent[static_cast<size_t>(i)].str(), serial[static_cast<size_t>(i)].str())
                << c.name << ", session " << i;
    }
    velora_model_free(model);
}

INSTANTIATE_TEST_SUITE_P(Families, ConcurrentSessions, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

// Records how many threads computed the operation.
void record_threads(ggml_tensor *, const ggml_tensor *, int ith, int nth, void *seen) {
    if (ith == 0) static_cast<std::atomic<int> *>(seen)->store(nth);
}

// The backends of a session's scheduler are its own: none is the model plan's or another session's,
// and a thread count set on one session's scheduler is the count its graphs compute with, whatever
// another session set after it.
TEST(SessionBackends, EachSessionComputesOnBackendsAndThreadsOfItsOwn) {
    velora::BackendPlan plan;
    ASSERT_EQ(velora::load_common::init_backends(VELORA_BACKEND_CPU, nullptr, "test", plan), VELORA_OK);
    velora::SessionCore a, b;
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(a, plan, "test"));
    ASSERT_TRUE(velora::graph_exec::ensure_scheduler(b, plan, "test"));
    auto backends_of = [](const velora::SessionCore &s) {
        std::vector<ggml_backend_t> list;
        for (int i = 0; i < ggml_backend_sched_get_n_backends(s.sched); ++i)
            list.push_back(ggml_backend_sched_get_backend(s.sched, i));
        return list;
    };
    const std::vector<ggml_backend_t> of_a = backends_of(a), of_b = backends_of(b);
    ASSERT_EQ(of_a.size(), plan.backends.size());
    for (ggml_backend_t backend : of_a) {
        EXPECT_EQ(std::count(plan.backends.begin(), plan.backends.end(), backend), 0);
        EXPECT_EQ(std::count(of_b.begin(), of_b.end(), backend), 0);
    }

    ggml_init_params ip = {ggml_tensor_overhead() * 4 + ggml_graph_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    std::atomic<int> seen{0};
    ggml_tensor *x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
    ggml_set_input(x);
    ggml_tensor *y = ggml_map_custom1(ctx, x, record_threads, GGML_N_TASKS_MAX, &seen);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    velora::configure_sched_n_threads(a.sched, 3);
    velora::configure_sched_n_threads(b.sched, 1);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(a.sched, graph));
    const std::vector<float> zeros(64, 0.0f);
    ggml_backend_tensor_set(x, zeros.data(), 0, sizeof(float) * zeros.size());
    ASSERT_EQ(ggml_backend_sched_graph_compute(a.sched, graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(seen.load(), 3);
    ggml_backend_sched_reset(a.sched);
    ggml_free(ctx);
}

} // namespace
