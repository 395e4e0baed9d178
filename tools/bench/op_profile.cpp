// Where a run spends its graph time, operation by operation:
//
//     velora_op_profile MODEL.gguf [SECONDS] [THREADS]
//
// loads the model, runs velora_run once on the benchmarks' recording (SECONDS long, 60 by default) to
// warm up, then once more with every graph computation timed node by node, and prints the total per
// operation kind (ggml's operation name, or the tensor's name without its digits for operations of
// our own) with its share, count and the shape of the largest node. The program is linked with
// --wrap=ggml_backend_sched_graph_compute: each computation installs an evaluation callback that asks
// for every node, so that the scheduler computes them one at a time and the callback can time them.
// With more than one thread each node pays a thread-pool start, so one thread gives the truest split.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_audio.h"
#include "bench_session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

extern "C" ggml_status __real_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph *graph);

namespace {

using clock_type = std::chrono::steady_clock;

struct OpTotal {
    double us = 0.0;
    long count = 0;
    int64_t largest_elements = 0;
    std::string largest_shape;
};

bool g_profiling = false;
clock_type::time_point g_last;
std::map<std::string, OpTotal> g_totals;

// "enc.block3.ff1.out" -> "enc.block.ff.out".
std::string without_digits(const char *name) {
    std::string out;
    for (const char *p = name; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') out += *p;
    return out;
}

std::string shape_of(const ggml_tensor *t) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s[%lld,%lld,%lld,%lld]", ggml_type_name(t->type), static_cast<long long>(t->ne[0]),
                  static_cast<long long>(t->ne[1]), static_cast<long long>(t->ne[2]), static_cast<long long>(t->ne[3]));
    return buf;
}

std::string kind_of(const ggml_tensor *t) {
    if (t->op == GGML_OP_CUSTOM || t->op == GGML_OP_MAP_CUSTOM1 || t->op == GGML_OP_MAP_CUSTOM2 ||
        t->op == GGML_OP_MAP_CUSTOM3)
        return std::string("custom:") + without_digits(t->name);
    if (t->op == GGML_OP_UNARY) return std::string("unary:") + ggml_unary_op_name(ggml_get_unary_op(t));
    std::string kind = ggml_op_name(t->op);
    if (t->src[0] != nullptr) kind += std::string(" ") + ggml_type_name(t->src[0]->type);
    return kind;
}

bool on_node(ggml_tensor *t, bool ask, void *) {
    if (ask) return true;
    const auto now = clock_type::now();
    OpTotal &total = g_totals[kind_of(t)];
    total.us += std::chrono::duration<double, std::micro>(now - g_last).count();
    total.count += 1;
    if (ggml_nelements(t) > total.largest_elements) {
        total.largest_elements = ggml_nelements(t);
        total.largest_shape = shape_of(t);
        if (t->src[0] != nullptr) total.largest_shape += " <- " + shape_of(t->src[0]);
    }
    g_last = clock_type::now();
    return true;
}

void print_totals() {
    std::vector<std::pair<std::string, OpTotal>> rows(g_totals.begin(), g_totals.end());
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.second.us > b.second.us; });
    double all = 0.0;
    for (const auto &r : rows)
        all += r.second.us;
    std::printf("%-44s %10s %6s %7s  %s\n", "operation", "ms", "share", "nodes", "largest node <- its first source");
    for (const auto &r : rows) {
        if (r.second.us < all * 0.002) break;
        std::printf("%-44s %10.1f %5.1f%% %7ld  %s\n", r.first.c_str(), r.second.us / 1000.0, 100.0 * r.second.us / all,
                    r.second.count, r.second.largest_shape.c_str());
    }
    std::printf("%-44s %10.1f\n", "all graph nodes", all / 1000.0);
}

} // namespace

extern "C" ggml_status __wrap_ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, ggml_cgraph *graph) {
    if (!g_profiling) return __real_ggml_backend_sched_graph_compute(sched, graph);
    ggml_backend_sched_set_eval_callback(sched, on_node, nullptr);
    g_last = clock_type::now();
    const ggml_status st = __real_ggml_backend_sched_graph_compute(sched, graph);
    ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
    return st;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velora_op_profile MODEL.gguf [SECONDS] [THREADS]\n");
        return 2;
    }
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
    if (seconds < 1 || threads < 1) {
        std::fprintf(stderr, "op_profile: SECONDS and THREADS must be at least 1\n");
        return 2;
    }
    velora_model *model = nullptr;
    if (velora_model_load_file(argv[1], nullptr, &model) != VELORA_OK) {
        std::fprintf(stderr, "op_profile: %s does not load\n", argv[1]);
        return 1;
    }
    int rc = 1;
    {
        const velora_bench::Session s = velora_bench::new_session(model, threads);
        const std::vector<float> pcm = velora_bench::tone_under_noise(static_cast<size_t>(seconds) * 16000);
        if (s && velora_bench::run_to_end(s.get(), pcm)) {
            g_profiling = true;
            const auto t0 = clock_type::now();
            const bool ok = velora_bench::run_to_end(s.get(), pcm);
            g_profiling = false;
            const double run_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
            std::printf("%s (%s), %d s, %d thread(s): run %.1f ms while profiled\n", argv[1],
                        velora_model_arch_string(model), seconds, threads, run_ms);
            print_totals();
            rc = ok ? 0 : 1;
        } else {
            std::fprintf(stderr, "op_profile: the session did not run\n");
        }
    }
    velora_model_free(model);
    return rc;
}
