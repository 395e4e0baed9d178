/*
 * Runs the LSTM predictor and the joint network one step at a time on ggml graphs that are built
 * once and computed again for each step. build_pred_graph creates the CPU backend and its thread
 * pool; build_joint_graph only borrows a backend, so the owner must outlive the joint graph. A
 * step copies host vectors into the input tensors, computes, and reads the outputs back, which
 * leaves the recurrent state with the caller in LstmState. The encoder half of the joint is
 * computed for all frames at once by precompute_enc_proj_ggml, and joint_step takes one row of
 * that result.
 */
#include "common/transducer/decoder_steps.h"

#include <algorithm>
#include <cmath>

#include "common/ctc/ctc_greedy.h"
#include "debug_dump.h"
#include "ggml-cpu.h"
#include "log.h"
#include "teardown.h"
#include "threads.h"

namespace velora {
namespace transducer {
namespace {

using threadpool_new_fn = ggml_threadpool_t (*)(ggml_threadpool_params *);
using threadpool_free_fn = void (*)(ggml_threadpool_t);
using set_threadpool_fn = void (*)(ggml_backend_t, ggml_threadpool_t);

ggml_backend_reg_t backend_reg(ggml_backend_t backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    return dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
}

// Looks up a backend function by name in the registry of the backend's device, or gives null when
// there is no device or registry. Callers must cast the result to the exact signature and test it
// before use.
void *reg_proc(ggml_backend_t backend, const char *name) {
    ggml_backend_reg_t reg = backend_reg(backend);
    return reg != nullptr ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

// The thread count is set before the pool is attempted, so it holds even if the pool functions are
// absent or creation fails; g.threadpool then stays null and the graphs still run.
void configure_threads(PredGraph &g, int n_threads) {
    const int n = std::max(n_threads, 1);
    auto set_n = reinterpret_cast<ggml_backend_set_n_threads_t>(reg_proc(g.backend, "ggml_backend_set_n_threads"));
    if (set_n != nullptr) set_n(g.backend, n);
    auto tp_new = reinterpret_cast<threadpool_new_fn>(reg_proc(g.backend, "ggml_threadpool_new"));
    auto tp_set = reinterpret_cast<set_threadpool_fn>(reg_proc(g.backend, "ggml_backend_cpu_set_threadpool"));
    if (tp_new == nullptr || tp_set == nullptr) return;
    ggml_threadpool_params params = ggml_threadpool_params_default(n);
    params.prio = GGML_SCHED_PRIO_NORMAL;
    // Middle of ggml's 0 to 100 polling scale: workers spin for a while between graphs before they
    // sleep.
    params.poll = 50;
    params.strict_cpu = false;
    params.paused = false;
    ggml_threadpool_t tp = tp_new(&params);
    if (tp == nullptr) return;
    tp_set(g.backend, tp);
    g.threadpool = tp;
}

// Takes the pointer by reference and clears it, so a second call does nothing. The backend must
// still be alive, since the free function is found through it.
void free_threadpool(ggml_backend_t backend, void *&tp) {
    if (tp == nullptr) return;
    auto tp_free =
        backend != nullptr ? reinterpret_cast<threadpool_free_fn>(reg_proc(backend, "ggml_threadpool_free")) : nullptr;
    if (tp_free != nullptr) tp_free(static_cast<ggml_threadpool_t>(tp));
    tp = nullptr;
}

// Order matters: the tensor buffer goes before its backend, the backend lets go of the pool before
// the pool is freed, and the backend goes last because the pool functions are looked up through
// it. The fields are cleared so that the destructor, which runs this again after a failed build,
// does not free anything twice.
void release_pred(PredGraph &g) {
    safe_buffer_free(g.buffer);
    g.buffer = nullptr;
    if (g.ctx != nullptr) ggml_free(g.ctx);
    g.ctx = nullptr;
    if (g.backend != nullptr && g.threadpool != nullptr) {
        auto tp_set = reinterpret_cast<set_threadpool_fn>(reg_proc(g.backend, "ggml_backend_cpu_set_threadpool"));
        if (tp_set != nullptr) tp_set(g.backend, nullptr);
    }
    free_threadpool(g.backend, g.threadpool);
    safe_backend_free(g.backend);
    g.backend = nullptr;
    g.graph = nullptr;
    g.ready = false;
}

ggml_tensor *input(ggml_context *ctx, int64_t n) {
    ggml_tensor *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    ggml_set_input(t);
    return t;
}

} // namespace

PredGraph::~PredGraph() { release_pred(*this); }

// The backend is borrowed and not freed here, but it must still exist while the buffer is
// released.
JointGraph::~JointGraph() {
    safe_buffer_free(buffer);
    if (ctx != nullptr) ggml_free(ctx);
}

// Success shows only in g.ready, which stays false on every early return. Call it once per
// PredGraph, because the per-layer tensor lists are appended to. The graph refers to the weight
// tensors of p without copying them, so they must outlive it.
void build_pred_graph(PredGraph &g, const HostPredictor &p, int n_threads) {
    if (!p.ready || p.hidden <= 0 || p.layers.empty()) return;
    const int64_t h = p.hidden;
    g.hidden = p.hidden;
    g.n_layers = static_cast<int>(p.layers.size());
    g.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (g.backend == nullptr) return;
    configure_threads(g, n_threads);
    // The context holds only tensor and graph records (the final true means no data allocation),
    // so its size is a count of records. A layer creates 19 tensors out of the 32 reserved; two
    // layers with the shared input x need 39 of 80.
    ggml_init_params ip = {ggml_graph_overhead() + (32 * p.layers.size() + 16) * ggml_tensor_overhead(), nullptr, true};
    g.ctx = ggml_init(ip);
    if (g.ctx == nullptr) {
        release_pred(g);
        return;
    }
    ggml_context *ctx = g.ctx;
    g.graph = ggml_new_graph(ctx);
    g.x = input(ctx, h);
    ggml_tensor *x = g.x;
    for (const HostLstmLayer &l : p.layers) {
        ggml_tensor *h_in = input(ctx, h), *c_in = input(ctx, h);
        // One pass yields the values of all four gates, stacked in a vector of 4h floats.
        ggml_tensor *gates =
            ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.wx_t, x), ggml_mul_mat(ctx, l.wh_t, h_in)), l.bias_t);
        // Gate k starts at element k * h, in the order input, forget, candidate, output, and the
        // weight rows must be stacked the same way. With h = 640 the forget gate begins at element
        // 640, byte 2560.
        auto part = [&](int k) { return ggml_view_1d(ctx, gates, h, static_cast<size_t>(k * h) * sizeof(float)); };
        ggml_tensor *gi = ggml_sigmoid(ctx, part(0));
        ggml_tensor *gf = ggml_sigmoid(ctx, part(1));
        ggml_tensor *gg = ggml_tanh(ctx, part(2));
        ggml_tensor *go = ggml_sigmoid(ctx, part(3));
        ggml_tensor *c_out = ggml_add(ctx, ggml_mul(ctx, gf, c_in), ggml_mul(ctx, gi, gg));
        ggml_tensor *h_out = ggml_mul(ctx, go, ggml_tanh(ctx, c_out));
        ggml_set_output(h_out);
        ggml_set_output(c_out);
        ggml_build_forward_expand(g.graph, h_out);
        ggml_build_forward_expand(g.graph, c_out);
        g.h_in.push_back(h_in);
        g.c_in.push_back(c_in);
        g.h_out.push_back(h_out);
        g.c_out.push_back(c_out);
        // The next layer takes this layer's hidden output as its input.
        x = h_out;
    }
    // Gives memory to every tensor of the context in one go, so it has to follow the creation of
    // the last one.
    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, g.backend);
    if (g.buffer == nullptr) {
        // This frees the backend too and leaves g.backend null, which build_joint_graph refuses.
        release_pred(g);
        return;
    }
    g.ready = true;
}

// The encoder weights are not required here, because enc_in receives rows that are already
// projected. As in build_pred_graph, g.ready alone reports success.
void build_joint_graph(JointGraph &g, const HostJoint &j, ggml_backend_t backend) {
    if (backend == nullptr || !j.ready || j.out_w_t == nullptr || j.out_b_t == nullptr || j.pred_w_t == nullptr ||
        j.pred_b_t == nullptr)
        return;
    g.backend = backend;
    ggml_init_params ip = {ggml_graph_overhead() + 16 * ggml_tensor_overhead(), nullptr, true};
    g.ctx = ggml_init(ip);
    if (g.ctx == nullptr) return;
    ggml_context *ctx = g.ctx;
    g.pred_in = input(ctx, j.pred_dim);
    g.enc_in = input(ctx, j.joint_hidden);
    // The encoder row already carries its own bias, so only the predictor side is multiplied and
    // biased here.
    ggml_tensor *z = ggml_add(ctx, g.enc_in, ggml_add(ctx, ggml_mul_mat(ctx, j.pred_w_t, g.pred_in), j.pred_b_t));
    // Any name other than relu and sigmoid falls through to tanh, with no error.
    if (j.activation == "relu")
        z = ggml_relu(ctx, z);
    else if (j.activation == "sigmoid")
        z = ggml_sigmoid(ctx, z);
    else
        z = ggml_tanh(ctx, z);
    g.out = ggml_add(ctx, ggml_mul_mat(ctx, j.out_w_t, z), j.out_b_t);
    ggml_set_output(g.out);
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, g.out);
    g.buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (g.buffer == nullptr) {
        ggml_free(g.ctx);
        // Cleared so that the destructor does not free the context again.
        g.ctx = nullptr;
        return;
    }
    g.ready = true;
}

// D must equal the input width of enc_w_t. Once the arguments pass, out is sized and zeroed, so a
// later failure returns false with zeros in it; a refused argument leaves out as it was.
bool precompute_enc_proj_ggml(const HostJoint &j, ggml_backend_t backend, const float *enc, int T, int D,
                              std::vector<float> &out) {
    if (backend == nullptr || j.enc_w_t == nullptr || j.enc_b_t == nullptr || enc == nullptr || T < 1 || D < 1)
        return false;
    out.assign(static_cast<size_t>(T) * static_cast<size_t>(j.joint_hidden), 0.0f);
    ggml_init_params ip = {ggml_graph_overhead() + 6 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    // ggml's first dimension is the contiguous one, so D x T matches enc frame by frame and it
    // uploads without a transpose. The result is joint_hidden x T, and the bias is broadcast over
    // the T frames.
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
    ggml_set_input(x);
    ggml_tensor *y = ggml_add(ctx, ggml_mul_mat(ctx, j.enc_w_t, x), j.enc_b_t);
    ggml_set_output(y);
    ggml_cgraph *graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    bool ok = buffer != nullptr;
    if (ok) {
        ggml_backend_tensor_set(x, enc, 0, ggml_nbytes(x));
        ok = ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
        if (ok) ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
    }
    safe_buffer_free(buffer);
    ggml_free(ctx);
    return ok;
}

// `in` must hold g.n_layers vectors of at least h floats for both h and c. It is not read after
// the compute, so `out` may be the same object. The returned pointer lies inside `out` and is good
// only until that state is changed.
const float *predictor_step_ggml(const HostPredictor &p, PredGraph &g, int token, const LstmState &in, LstmState &out,
                                 std::vector<float> &embed_scratch) {
    const size_t h = static_cast<size_t>(g.hidden);
    if (embed_scratch.size() < h) embed_scratch.resize(h);
    // A token at or above vocab gets the zero embedding as well as a negative one. With h = 640,
    // token 3 copies elements 1920 to 2559.
    if (token >= 0 && token < p.vocab)
        std::copy_n(p.embed.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(token) * h), h,
                    embed_scratch.begin());
    else
        std::fill_n(embed_scratch.begin(), h, 0.0f);
    ggml_backend_tensor_set(g.x, embed_scratch.data(), 0, h * sizeof(float));
    for (int i = 0; i < g.n_layers; ++i) {
        ggml_backend_tensor_set(g.h_in[i], in.h[i].data(), 0, h * sizeof(float));
        ggml_backend_tensor_set(g.c_in[i], in.c[i].data(), 0, h * sizeof(float));
    }
    const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
        // `out` has not been touched yet, so a failed step leaves the caller's state intact.
        return nullptr;
    }
    // Only a different layer count causes a reset; the vector lengths are settled by the resizes
    // below.
    if (out.h.size() != static_cast<size_t>(g.n_layers) || out.c.size() != static_cast<size_t>(g.n_layers))
        out.reset(g.n_layers, g.hidden);
    for (int i = 0; i < g.n_layers; ++i) {
        out.h[i].resize(h);
        out.c[i].resize(h);
        ggml_backend_tensor_get(g.h_out[i], out.h[i].data(), 0, h * sizeof(float));
        ggml_backend_tensor_get(g.c_out[i], out.c[i].data(), 0, h * sizeof(float));
    }
    return out.h.back().data();
}

// Although g is const, its input and output tensors are overwritten, so one JointGraph cannot
// serve two threads at once.
bool joint_step(const HostJoint &j, const JointGraph &g, const float *enc_proj_row, const float *pred_out,
                std::vector<float> &logits) {
    const size_t n = static_cast<size_t>(j.n_out);
    // The vector only grows, so it may be longer than n_out; only the first n_out entries belong
    // to this step.
    if (logits.size() < n) logits.resize(n);
    ggml_backend_tensor_set(g.pred_in, pred_out, 0, static_cast<size_t>(j.pred_dim) * sizeof(float));
    ggml_backend_tensor_set(g.enc_in, enc_proj_row, 0, static_cast<size_t>(j.joint_hidden) * sizeof(float));
    const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
        return false;
    }
    ggml_backend_tensor_get(g.out, logits.data(), 0, n * sizeof(float));
    // Dumps show log-probabilities; one shift of every value changes no decision.
    if (debug::enabled()) ctc::log_softmax_rows(logits.data(), 1, static_cast<int>(n));
    return true;
}

// A session of one thread skips the governor. From there on, 2 or more selects the governor of
// that count, while zero or a negative value selects the process-wide one.
int decoder_step_threads(int session_threads) {
    if (session_threads == 1) return 1;
    // More threads than CPUs would spin at every barrier of these small graphs.
    return (session_threads >= 1 ? sched_thread_governor(default_n_threads(session_threads)) : sched_thread_governor())
        .threads();
}

} // namespace transducer
} // namespace velora
