#include "arch/whisper/compute.h"

#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_session.h"
#include "backend_kind.h"
#include "debug_dump.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace whisper {

namespace testing {
bool force_step_graph = false;
bool force_batched_route = false;
} // namespace testing

bool ensure_scheduler(WhisperSession &s, const WhisperModel &m) {
    if (s.sched != nullptr) return true;
    std::vector<ggml_backend_t> backends = m.plan.backends;
    if (backends.empty()) {
        log_msg(VELORA_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
        return false;
    }
    s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    if (s.sched == nullptr) {
        log_msg(VELORA_LOG_ERROR, "whisper run: ggml_backend_sched_new failed");
        return false;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return true;
}

bool alloc_graph(WhisperSession &s, ggml_cgraph *graph, int site) {
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, "whisper", site, -1);
}

ggml_status compute_graph(WhisperSession &s, ggml_cgraph *graph) {
    return compute_sched_graph(s.sched, graph, s.n_threads);
}

void set_input_f32(ggml_tensor *t, const std::vector<float> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

void set_input_i32(ggml_tensor *t, const std::vector<int32_t> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int32_t));
}

void set_input_i64(ggml_tensor *t, const std::vector<int64_t> &v) {
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(int64_t));
}

void set_input_f16(ggml_tensor *t, const std::vector<float> &v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
}

void read_f32(const ggml_tensor *t, int64_t first, int64_t count, std::vector<float> &out) {
    out.resize(static_cast<size_t>(count));
    ggml_backend_tensor_get(t, out.data(), static_cast<size_t>(first) * sizeof(float),
                            static_cast<size_t>(count) * sizeof(float));
}

std::vector<float> prefix_mask(int64_t rows, int64_t cols, int64_t visible, float hidden) {
    std::vector<float> m(static_cast<size_t>(rows * cols), hidden);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < visible && c < cols; ++c)
            m[static_cast<size_t>(r * cols + c)] = 0.0f;
    return m;
}

bool per_step_graphs(const WhisperModel &m) {
    if (testing::force_step_graph) return false;
    const int kind = m.plan.primary_kind;
    return kind == BACKEND_KIND_UNKNOWN || kind == BACKEND_KIND_CPU || kind == BACKEND_KIND_ACCEL || debug::enabled();
}

bool batched_route_available(const WhisperModel &m, const WhisperSession &s) {
    if (!s.dec_flash || debug::enabled()) return false;
    if (testing::force_batched_route) return true;
    const int kind = m.plan.primary_kind;
    return kind != BACKEND_KIND_UNKNOWN && kind != BACKEND_KIND_CPU && kind != BACKEND_KIND_ACCEL;
}

ggml_type kv_cache_type(const WhisperModel &m, const WhisperSession &s) {
    if (s.kv_type == 1) return GGML_TYPE_F32;
    if (s.kv_type == 2) return GGML_TYPE_F16;
    if (s.kv_type != 0) return static_cast<ggml_type>(s.kv_type);
    const std::vector<WhisperDecBlock> &blocks = m.weights.dec_blocks;
    if (!blocks.empty() && blocks[0].self_q_w != nullptr && blocks[0].self_q_w->type == GGML_TYPE_F32)
        return GGML_TYPE_F32;
    return GGML_TYPE_F16;
}

} // namespace whisper
} // namespace velora
