// One encoder graph of the gigaam run: a fresh compute context, the build, its allocation on the
// session's scheduler, the inputs, the computation (with the keep-warm spinner on GPU backends), the
// debug taps and the read-back of "rnnt.encoded".
#include <cmath>
#include <cstdio>
#include <numeric>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "arch/gigaam/keep_warm.h"
#include "backend_kind.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace gigaam {
namespace {

// Runs one mel slice through the encoder and returns its frames as plain floats. encode_mel_slice
// holds the order that ggml needs: context, graph, allocation, then inputs, computation and
// read-back, since a tensor has no memory to write to before the allocation. The session keeps its
// scheduler from call to call, while the context and the graph in it are replaced each time. Any
// failing step logs or returns its own status and ends the run.
constexpr uint64_t k_compute_ctx_bytes = 4194304;

void set_f32(ggml_tensor *t, const std::vector<float> &v) { graph_exec::set_input_f32(t, v); }

// D is the padded length and T the number of real frames. For D = 8 and T = 6, `valid` is six ones
// and two zeros, and `attn` six zeros and two -INFINITY. Added to the scores before the softmax,
// -INFINITY gives a frame the weight 0. Without masks in the graph there is nothing to fill.
void fill_zapformer_masks(const EncoderBuild &b) {
    if (b.zap_valid_mask == nullptr) return;
    const int64_t D = b.zap_valid_mask->ne[1], T = b.real_frames;
    std::vector<float> valid(static_cast<size_t>(D)), attn(static_cast<size_t>(D));
    for (int64_t i = 0; i < D; ++i) {
        valid[static_cast<size_t>(i)] = i < T ? 1.0f : 0.0f;
        attn[static_cast<size_t>(i)] = i < T ? 0.0f : -INFINITY;
    }
    set_f32(b.zap_valid_mask, valid);
    set_f32(b.zap_attn_mask, attn);
}

// Serves both encoder kinds, so taps that a graph may lack are tested for null or a negative index
// first.
void dump_taps(const EncoderBuild &b) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.subsample.out", b.subsample_out, "encoder.subsample");
    if (b.block0_after_attn != nullptr)
        debug::dump_tensor("enc.block.0.after_attn", b.block0_after_attn, "encoder.block.0");
    if (b.block0_after_conv != nullptr)
        debug::dump_tensor("enc.block.0.after_conv", b.block0_after_conv, "encoder.block.0");
    if (b.block0_out != nullptr) debug::dump_tensor("enc.block.0.out", b.block0_out, "encoder.block.0");
    char name[48];
    // The name is rebuilt from the index in the form that keep_block_taps uses.
    if (b.mid_block_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.mid_block_index);
        debug::dump_tensor(name, b.mid_block_out, "encoder.block.mid");
    }
    if (b.last_block_index >= 0) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", b.last_block_index);
        debug::dump_tensor(name, b.last_block_out, "encoder.block.last");
    }
    for (size_t i = 0; i < b.stage_outs.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.stage.%zu.out", i);
        debug::dump_tensor(name, b.stage_outs[i], "encoder.stage");
    }
    if (b.enc_out != nullptr) debug::dump_tensor("enc.out", b.enc_out, "encoder.out");
}

} // namespace

// The spinner keeps a host thread busy, which on CPU kinds would compete with the computation
// itself. The environment flag turns it off for the other kinds as well.
bool keep_warm_enabled(int primary_kind) {
    if (primary_kind == backend_kind_unknown || primary_kind == backend_kind_cpu || primary_kind == backend_kind_accel)
        return false;
    return !env::flag("VELORA_GIGAAM_NO_KEEP_WARM");
}

// The scheduler is created on the first call and then reused; later calls only reset it.
velora_status alloc_encoder_graph(GigaamSession &s, const GigaamModel &m, ggml_cgraph *graph) {
    if (s.sched == nullptr) {
        if (!graph_exec::ensure_session_scheduler(s, m.plan, "gigaam", k_encoder_graph_nodes)) {
            log_msg(VELORA_LOG_ERROR, "gigaam: ggml_backend_sched_new failed");
            return VELORA_ERR_BACKEND;
        }
    }
    // Drops the previous graph's allocations; its tensors went away with the old context.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, "gigaam", 1, -1)) {
        log_msg(VELORA_LOG_ERROR, "gigaam: encoder graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    configure_sched_n_threads(s.sched, s.n_threads);
    return VELORA_OK;
}

// `mel` must hold n_mel * num_mels floats. `out`, `frames` and `width` are written only at the
// end, so after a failure they are as the caller left them.
velora_status encode_mel_slice(GigaamSession &s, const GigaamModel &m, const float *mel, int n_mel, int slot,
                               bool dumps, std::vector<float> &out, int &frames, int &width) {
    // The old tensor lives in the context replaced next, so the pointer is cleared first and no
    // failure below can leave it dangling.
    s.enc_out = nullptr;
    if (!graph_exec::new_compute_ctx(s, k_compute_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "gigaam: compute context allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    const GigaamHParams &hp = m.hparams;
    // One unpadded utterance, so the conformer builds no masks.
    EncoderBuild b = build_encoder_graph(s.graph_ctx, m.weights, hp, n_mel, m.backend_name.c_str(), 1, false);
    if (!b.usable()) return VELORA_ERR_GGUF_LOAD;
    velora_status st = alloc_encoder_graph(s, m, b.graph);
    if (st != VELORA_OK) return st;
    // The byte count comes from the tensor, not from the caller's buffer.
    ggml_backend_tensor_set(b.mel_in, mel, 0, ggml_nbytes(b.mel_in));
    // The slot is used only by a graph with language conditioning; otherwise it is ignored.
    if (b.zap_language_slot != nullptr) graph_exec::set_input_i32(b.zap_language_slot, {slot});
    if (dumps) debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");
    // Frame numbers 0 to T - 1 for the rotary attention of the conformer.
    if (b.positions != nullptr) {
        std::vector<int32_t> pos(static_cast<size_t>(b.positions->ne[0]));
        std::iota(pos.begin(), pos.end(), 0);
        graph_exec::set_input_i32(b.positions, pos);
    }
    fill_zapformer_masks(b);
    fill_zapformer_rope_tables(b, hp);
    // Taken after the inputs are set, so encode_us leaves out building, allocation and upload.
    const int64_t t0 = now_us();
    ggml_status cst;
    {
        // The braces end the spinner's life right after the computation, whether it succeeded or
        // not.
        HostKeepWarm warm(keep_warm_enabled(m.plan.primary_kind));
        cst = compute_sched_graph(s.sched, b.graph, s.n_threads);
    }
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "gigaam: graph_compute failed");
        return VELORA_ERR_BACKEND;
    }
    s.encode_us = us_since(t0);
    if (dumps) dump_taps(b);
    // Points into the session's current context, so it is valid until the next call. With
    // debugging on, this is the transposed copy, not `encoded`.
    s.enc_out = b.expand;
    if (b.encoded == nullptr) {
        log_msg(VELORA_LOG_ERROR, "gigaam: rnnt.encoded missing");
        return VELORA_ERR_GGUF_LOAD;
    }
    // `encoded` is [width, frames], so in `out` frame i starts at i * width.
    frames = static_cast<int>(b.encoded->ne[1]);
    width = static_cast<int>(b.encoded->ne[0]);
    graph_exec::read_f32(b.encoded, 0, static_cast<int64_t>(frames) * width, out);
    return VELORA_OK;
}

} // namespace gigaam
} // namespace velora
