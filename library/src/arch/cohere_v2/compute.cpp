/*
 * Turns one piece of audio into encoder output and holds the helpers through which graphs are run.
 * A piece goes through the mel front end on the host, then a graph is built in a fresh compute
 * context, allocated on the session's scheduler, given its inputs and computed. Results are copied
 * into host vectors before returning, because the next graph reuses the same context and
 * scheduler. The scheduler must exist before a graph is allocated, so callers go through
 * ensure_sched first.
 */
#include "arch/cohere_v2/compute.h"

#include "backend_kind.h"
#include "debug_dump.h"
#include "ggml-backend.h"
#include "graph_exec.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";
constexpr size_t k_sched_nodes = 32768;

// The range test depends on the enum order: every kind placed between Metal and SYCL counts as a
// GPU.
bool gpu_kind(int kind) {
    return (kind >= backend_kind_metal && kind <= backend_kind_sycl) || kind == backend_kind_gpu;
}

// Sizes the copy by element count times four bytes, so the tensor must be contiguous F32.
std::vector<float> read_all(const ggml_tensor *t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

void dump_host(const std::string &name, const std::vector<float> &v, int64_t rows, int64_t cols) {
    const int64_t shape[2] = {rows, cols};
    debug::dump_host_f32(name.c_str(), v.data(), static_cast<int64_t>(v.size()), shape, 2, k_caller);
}

} // namespace

EncoderConfig encoder_config(const CohereV2Model &m, int32_t n_mel_frames, int32_t n_valid, const EncodeOptions &o) {
    EncoderConfig cfg;
    cfg.n_mel_frames = n_mel_frames;
    cfg.n_valid_mel_frames = n_valid;
    cfg.with_heads = o.want_heads;
    cfg.dump_level = o.dump_level;
    cfg.long_form_piece = o.long_form;
    cfg.pointwise_matmul = gpu_kind(m.backends.primary_kind);
    cfg.boundary_taps = m.backends.primary_kind == backend_kind_metal;
    // GPUs take the direct form whatever the weight type; on the CPU only quantized weights do. A
    // quantized CPU model thus gets pointwise_matmul false and depthwise_direct true.
    cfg.depthwise_direct = cfg.pointwise_matmul || m.weights_quantized;
    return cfg;
}

velora_status new_compute_ctx(CohereV2Session &s, size_t n_tensors, size_t graph_size) {
    // Room for the graph record and tensor headers only, plus some slack; tensor data gets its
    // memory from the scheduler.
    const size_t bytes = ggml_graph_overhead_custom(graph_size, false) + n_tensors * ggml_tensor_overhead() + 4096;
    return graph_exec::new_compute_ctx(s, bytes) ? VELORA_OK : VELORA_ERR_OUT_OF_MEMORY;
}

velora_status ensure_sched(CohereV2Session &s, const CohereV2Model &m) {
    if (s.sched == nullptr) {
        if (!graph_exec::ensure_session_scheduler(s, m.backends, k_caller, k_sched_nodes)) {
            log_msg(VELORA_LOG_ERROR, "%s: ggml_backend_sched_new failed", k_caller);
            return VELORA_ERR_BACKEND;
        }
    }
    // Applied on every call, not just at creation, so a changed s.n_threads reaches an existing
    // scheduler.
    configure_sched_n_threads(s.sched, s.n_threads);
    return VELORA_OK;
}

velora_status alloc_and_compute(CohereV2Session &s, ggml_cgraph *graph, const std::function<void()> &setter,
                                const char *name) {
    // Drops the previous graph's allocation, so tensors of an earlier graph must be read before
    // this call.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, k_caller, 1, -1)) {
        log_msg(VELORA_LOG_ERROR, "%s: %s graph allocation failed (out of memory)", k_caller, name);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Inputs have no memory until allocation has succeeded, hence a callback rather than data
    // written beforehand.
    setter();
    const ggml_status st = ggml_backend_sched_graph_compute(s.sched, graph);
    if (st != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "%s: %s compute failed (%d)", k_caller, name, static_cast<int>(st));
        return VELORA_ERR_BACKEND;
    }
    return VELORA_OK;
}

void dump_list(const DumpList &list) {
    for (const auto &d : list)
        debug::dump_tensor(d.first.c_str(), d.second, k_caller);
}

velora_status encode_piece(CohereV2Session &s, const CohereV2Model &m, const float *pcm, size_t n,
                           const EncodeOptions &o, Encoded &out) {
    const HParams &hp = m.hparams;
    const int hop = hp.frontend_hop_length;
    // With a hop of 160, anything under 320 samples is rejected before the front end runs.
    if (n < 2 * static_cast<size_t>(hop)) {
        log_msg(VELORA_LOG_ERROR, "%s: audio too short (%zu samples, need >= %d)", k_caller, n, 2 * hop);
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    const int64_t t0 = ggml_time_us();
    int32_t bins = 0, frames = 0;
    const int32_t fst = m.mel->compute(pcm, n, s.mel_buffer, bins, frames, 0, 0);
    if (fst != 0) {
        log_msg(VELORA_LOG_ERROR, "%s: mel frontend failed (%s)", k_caller,
                velora_status_string(static_cast<velora_status>(fst)));
        return static_cast<velora_status>(fst);
    }
    out.frontend_us = ggml_time_us() - t0;
    // Counts whole hops, while the front end yields one frame more: 16000 samples at hop 160 give
    // 100 valid frames out of 101 computed. The encoder receives both numbers.
    out.n_mel_frames = static_cast<int32_t>(n / static_cast<size_t>(hop));
    if (bins != hp.encoder_num_mel_bins || frames != out.n_mel_frames + 1) {
        log_msg(VELORA_LOG_ERROR, "%s: unexpected mel shape [%d, %d] for %zu samples", k_caller, bins, frames, n);
        return VELORA_ERR_BACKEND;
    }
    if (o.long_form ? o.dump_level != 0 : o.dump_level >= 2) dump_host("enc.mel.in", s.mel_buffer, bins, frames);
    // The if-with-initializer form, used throughout, relies on VELORA_OK being zero.
    if (velora_status st = new_compute_ctx(s, 65536, 32768)) return st;
    const EncoderConfig cfg = encoder_config(m, frames, out.n_mel_frames, o);
    EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, cfg);
    out.n_enc_frames = g.n_frames;
    out.n_enc_valid = g.n_valid;
    // The valid count is known only once the graph builder has worked out the frame counts, so
    // this second length check sits after the build but before any allocation.
    if (out.n_enc_valid < 1) {
        log_msg(VELORA_LOG_ERROR, "%s: audio too short for the encoder", k_caller);
        return VELORA_ERR_AUDIO_TOO_SHORT;
    }
    if (hp.encoder_max_position_embeddings > 0 && out.n_enc_frames > hp.encoder_max_position_embeddings)
        log_msg(VELORA_LOG_WARNING,
                "%s: %d encoder frames exceed the trained %d (max_position_embeddings); proceeding (RoPE, soft window)",
                k_caller, out.n_enc_frames, hp.encoder_max_position_embeddings);
    if (velora_status st = ensure_sched(s, m)) return st;
    // Rotary tables are collected just for the full dump of a single pass; otherwise null pointers
    // tell the fill step not to return them.
    const bool want_rope = !o.long_form && o.dump_level > 2;
    std::vector<float> cos, sin;
    // The encode time covers allocation, input upload and compute, but not graph building.
    const int64_t t1 = ggml_time_us();
    velora_status st = alloc_and_compute(
        s, g.graph,
        [&] {
            ggml_backend_tensor_set(g.mel_in, s.mel_buffer.data(), 0, s.mel_buffer.size() * sizeof(float));
            fill_encoder_inputs(g, hp, want_rope ? &cos : nullptr, want_rope ? &sin : nullptr);
        },
        "encoder");
    out.encode_us = ggml_time_us() - t1;
    if (st != VELORA_OK) return st;
    // Copies only the leading valid rows, so padding frames never reach the decoder's cross
    // attention. The head logits below are read whole.
    graph_exec::read_f32(g.out, 0, static_cast<int64_t>(out.n_enc_valid) * hp.decoder_d_model, out.enc_out);
    out.ctc_logits.clear();
    out.boundary_logits.clear();
    if (o.want_heads) {
        out.ctc_logits = read_all(g.ctc_logits);
        out.boundary_logits = read_all(g.boundary_logits);
    }
    if (want_rope) {
        dump_host("enc.rope.cos", cos, out.n_enc_frames, hp.encoder_head_dim);
        dump_host("enc.rope.sin", sin, out.n_enc_frames, hp.encoder_head_dim);
    }
    // The dumped tensors still live in the scheduler's memory here; the next reset would
    // invalidate them.
    dump_list(g.dumps);
    if (o.dump_suffix.has_value() && debug::enabled())
        dump_host("dec.enc_out" + *o.dump_suffix, out.enc_out, out.n_enc_valid, hp.decoder_d_model);
    if (o.dump_suffix.has_value() && !o.dump_suffix->empty() && o.want_heads)
        dump_host("wbh.logits" + *o.dump_suffix, out.boundary_logits, out.n_mel_frames, 2);
    return VELORA_OK;
}

} // namespace cohere_v2
} // namespace velora
