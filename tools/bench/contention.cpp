// velora_bench_contention: one transcription on an idle machine and next to N busy processes
// (N = the CPUs this process may run on, and twice that), with the slowdown against the idle run.
// The busy processes spin without end and inherit this process's CPU affinity, so
//   taskset -c 7-14 velora_bench_contention
// loads exactly the eight CPUs the transcription may use. The model is the tiny whisper geometry
// with random F16 weights, the recording a tone under noise, decoded at one temperature with the
// library's default thread count. A run that takes longer than the limit is stopped and shown as
// "> limit". The idle run is repeated on one thread, for comparison with the runs under load.
//
//   velora_bench_contention [--seconds S] [--runs R] [--limit SECONDS] [--threads T] [--idle]
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "fixtures/gguf_fixture.h"
#include "fixtures/whisper/whisper_fixture.h"
#include "support/temp_dir.h"
#include "threads.h"
#include "velora.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    double seconds = 4.3;
    int runs = 3;
    double limit = 60.0;
    int threads = 0; // the session's n_threads; 0: the library's default
    bool idle_only = false;
};

bool parse(int argc, char **argv, Options &o) {
    if (argc > 1 && std::strcmp(argv[argc - 1], "--idle") == 0) {
        o.idle_only = true;
        --argc;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const double v = std::atof(argv[i + 1]);
        if (a == "--seconds" && v > 0)
            o.seconds = v;
        else if (a == "--runs" && v >= 1)
            o.runs = static_cast<int>(v);
        else if (a == "--limit" && v > 0)
            o.limit = v;
        else if (a == "--threads" && v >= 0)
            o.threads = static_cast<int>(v);
        else
            return false;
    }
    return argc % 2 == 1;
}

int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// N children that spin until they are killed.
class BusyProcesses {
  public:
    explicit BusyProcesses(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                volatile uint64_t x = 0;
                for (;;)
                    x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
        usleep(200000); // let the scheduler spread them
    }
    ~BusyProcesses() {
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            waitpid(pid, nullptr, 0);
    }
    BusyProcesses(const BusyProcesses &) = delete;
    BusyProcesses &operator=(const BusyProcesses &) = delete;

  private:
    std::vector<pid_t> pids_;
};

struct Deadline {
    Clock::time_point at;
    std::atomic<bool> hit{false};
};

bool past_deadline(void *data) {
    auto *d = static_cast<Deadline *>(data);
    if (Clock::now() < d->at) return false;
    d->hit = true;
    return true;
}

// Seconds of one run, or a negative value when the limit stopped it or it failed.
double timed_run(velora_session *s, const std::vector<float> &pcm, const velora_run_params &rp, double limit) {
    Deadline d;
    const Clock::time_point t0 = Clock::now();
    d.at = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    velora_set_abort_callback(s, past_deadline, &d);
    const velora_status st = velora_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    velora_set_abort_callback(s, nullptr, nullptr);
    if (st != VELORA_OK) {
        if (!d.hit) std::fprintf(stderr, "velora_bench_contention: run failed with status %d\n", st);
        return -1.0;
    }
    return seconds;
}

// Median of the runs; negative when any run did not finish.
double median_run(velora_session *s, const std::vector<float> &pcm, const velora_run_params &rp, const Options &o) {
    std::vector<double> t;
    for (int i = 0; i < o.runs; ++i) {
        const double v = timed_run(s, pcm, rp, o.limit);
        if (v < 0) return v;
        t.push_back(v);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Only errors reach standard error; the model's load lines would stand between the results.
void errors_only(velora_log_level level, const char *text, void *) {
    if (level == VELORA_LOG_ERROR && text != nullptr) std::fputs(text, stderr);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fputs("usage: velora_bench_contention [--seconds S] [--runs R] [--limit SECONDS] [--threads T] [--idle]\n",
                   stderr);
        return 2;
    }
    velora_log_set(errors_only, nullptr);
    velora_test::TempDir dir;
    const std::string path = dir.file("tiny.gguf");
    if (!velora_test::WhisperFixture(velora_test::WhisperProfile::tiny(), GGML_TYPE_F16, 1).write_gguf(path)) {
        std::fputs("velora_bench_contention: cannot write the model\n", stderr);
        return 1;
    }
    velora_model *model = nullptr;
    velora_session *session = nullptr;
    velora_session_params sp;
    velora_session_params_init(&sp);
    sp.n_threads = o.threads;
    if (velora_model_load_file(path.c_str(), nullptr, &model) != VELORA_OK ||
        velora_session_init(model, &sp, &session) != VELORA_OK) {
        std::fputs("velora_bench_contention: cannot load the model\n", stderr);
        return 1;
    }
    std::vector<float> pcm = velora_bench::tone_under_noise(static_cast<size_t>(o.seconds * 16000));
    velora_run_params rp;
    velora_run_params_init(&rp);
    rp.language = "en";
    velora_whisper_run_ext ext;
    velora_whisper_run_ext_init(&ext);
    ext.seed = 1;
    ext.temperature_inc = 0.0f; // one temperature: the same work in every run
    rp.ext = &ext;

    const int cpus = affinity_cpus();
    std::printf("recording %.1f s, tiny geometry (F16), %d CPUs in the affinity set, hardware concurrency %d, "
                "session threads %s, %d run(s) each (median)\n",
                o.seconds, cpus, velora::hardware_concurrency(),
                o.threads > 0 ? std::to_string(o.threads).c_str() : "default", o.runs);
    if (timed_run(session, pcm, rp, o.limit) < 0) return 1; // warm-up
    const double idle = median_run(session, pcm, rp, o);
    if (idle < 0) return 1;
    std::printf("%-24s %9.3f s\n", "idle", idle);
    if (o.threads != 1) {
        // The same run on one thread, which meets no barrier between operations: under full load the
        // default count comes down to about this, at the share one thread gets.
        velora_session *single = nullptr;
        velora_session_params one = sp;
        one.n_threads = 1;
        const double t1 =
            velora_session_init(model, &one, &single) == VELORA_OK && timed_run(single, pcm, rp, o.limit) >= 0
                ? median_run(single, pcm, rp, o)
                : -1.0;
        velora_session_free(single);
        if (t1 > 0) std::printf("%-24s %9.3f s   (%.1fx the idle run)\n", "idle, one thread", t1, t1 / idle);
    }
    for (const int n : {cpus, 2 * cpus}) {
        if (o.idle_only) break;
        double t;
        {
            BusyProcesses busy(n);
            t = median_run(session, pcm, rp, o);
        }
        char label[48];
        std::snprintf(label, sizeof label, "%d busy processes", n);
        // Under a fair share, the run's threads get about cpus / (n + cpus) of the machine at best.
        const double fair = static_cast<double>(n + cpus) / cpus;
        if (t < 0)
            std::printf("%-24s %9s   slowdown > %.0fx   (fair share: %.1fx)\n", label,
                        ("> " + std::to_string(static_cast<int>(o.limit)) + " s").c_str(), o.limit / idle, fair);
        else
            std::printf("%-24s %9.3f s   slowdown %.1fx   (fair share: %.1fx)\n", label, t, t / idle, fair);
        std::fflush(stdout);
    }
    velora_session_free(session);
    velora_model_free(model);
    return 0;
}
