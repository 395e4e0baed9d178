// Running the encoder, the adapter and the cross projection of new frames on a session.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/runners.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace moonshine_streaming {
namespace {

// Runs the audio side of the model in three stages, each taking and returning host floats: PCM to
// encoder frames, frames to adapted frames with positions, and adapted frames to per-layer cross
// keys and values. Each stage makes a new compute context on the session, builds its graph,
// allocates it, uploads inputs, computes and reads back, so the tensors of one stage are not to be
// used after the next begins. Long audio goes through the encoder in overlapping windows and is
// joined to one result. The session's scheduler is shared by all the stages and created on first
// need.
constexpr int32_t k_default_window = 1024;
constexpr long k_max_window = 1048576;

// Logs and returns the status in one expression, so that a failed allocation can be a single
// return statement.
velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "moonshine_streaming %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

using debug::Tap;

// The first string of an entry matches the name that the encoder graph builder gives the tensor,
// so a rename has to be made in both places.
const Tap k_encoder_taps[] = {{"enc.audio.in", "encoder.audio.in"},
                              {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
                              {"enc.embedder.comp.out", "encoder.embedder.comp"},
                              {"enc.embedder.linear.out", "encoder.embedder.linear"},
                              {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
                              {"enc.embedder.conv2.out", "encoder.embedder.conv2"}};

void dump_encoder(const EncoderBuild &g) {
    debug::dump_taps(g.graph, k_encoder_taps);
    const int n = static_cast<int>(g.block_outputs.size());
    char name[48], stage[48];
    for (int i = 0; i < n; ++i) {
        if (!dump_block_index(i, n)) continue;
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", i);
        debug::dump_tensor(name, g.block_outputs[static_cast<size_t>(i)], stage);
    }
    debug::dump_tensor("enc.final", g.final_tap, "encoder.final");
}

} // namespace

// Read from the environment on each call. An unset variable, text without a leading number, zero,
// a negative number or one above k_max_window gives the default of 1024; a value that is too large
// is not clamped.
int32_t encoder_window_frames() {
    const char *v = env::str("VELORA_MOONSHINE_STREAMING_ENC_WINDOW");
    if (v == nullptr) return k_default_window;
    char *end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (end == v || errno != 0 || n < 1 || n > k_max_window) return k_default_window;
    return static_cast<int32_t>(n);
}

// Creates the scheduler once; later calls return at the first line, so every stage can call this
// before allocating.
bool ensure_sched(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
    if (s.sched != nullptr) return true;
    if (!graph_exec::ensure_session_scheduler(s, m.plan, k_family, k_sched_nodes)) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming: ggml_backend_sched_new failed");
        return false;
    }
    return true;
}

// Encodes one stretch of audio in a single graph. n_samples must be a positive multiple of
// frame_len, as the graph reshapes the samples into whole frames. On success out holds enc_d_model
// floats for each of the out_T frames, frame after frame.
velora_status encode_window_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm,
                                    int n_samples, bool dump, std::vector<float> &out, int &out_T) {
    const MoonshineStreamingHParams &hp = m.hparams;
    if (pcm == nullptr || n_samples < 1 || hp.frame_len < 1 || n_samples % hp.frame_len != 0) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)", n_samples,
                hp.frame_len);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t start = now_us();
    if (!graph_exec::new_compute_ctx(s, k_ctx_encoder)) return oom("encode_window: compute context allocation failed");
    EncoderBuild g = build_encoder_graph(s.graph_ctx, m.weights, hp, n_samples, s.enc_flash);
    if (g.audio_in == nullptr || g.output == nullptr || g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!ensure_sched(s, m)) return VELORA_ERR_BACKEND;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 1)) return oom("encode_window: encoder graph allocation failed");
    // Inputs can be written only now, because the tensors have no memory until the graph is
    // allocated.
    ggml_backend_tensor_set(g.audio_in, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
    const int T = g.T_enc;
    std::vector<float> mask(static_cast<size_t>(T) * T);
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        // Layers with equal windows point to one mask tensor, so filling it at the first of them
        // serves the others. The host buffer is reused from window to window, which works because
        // the mask builder writes every cell.
        if (first_layer_of_window(hp, i) != i) continue; // the mask of an earlier layer's window
        build_sliding_window_mask(T, hp.sliding_windows[2 * static_cast<size_t>(i)],
                                  hp.sliding_windows[2 * static_cast<size_t>(i) + 1], mask.data());
        graph_exec::set_input_f32(g.masks[static_cast<size_t>(i)], mask);
    }
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
        return VELORA_ERR_BACKEND;
    }
    if (dump) dump_encoder(g);
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), out);
    out_T = T;
    s.encode_us += us_since(start);
    return VELORA_OK;
}

// Encodes in one piece when the audio is short, else in windows of W own frames with context on
// both sides. With T 3000, W 1024, Lx 100 and R 20, the step at v = 1024 encodes frames 924 to
// 2067, skips the first 100 results and keeps 1024. out and out_T are set only after the last
// window has succeeded.
velora_status encode_pcm_to_host(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm,
                                 int n_samples, bool dump, std::vector<float> &out, int &out_T) {
    const MoonshineStreamingHParams &hp = m.hparams;
    const int32_t T = encoder_t_enc(hp, n_samples);
    const int32_t W = encoder_window_frames();
    const bool layered = hp.enc_n_layers >= 1;
    // The extra 4 frames cover the look-back of the convolutions: 4 + 2 * 4 = 12 input frames, or
    // 3 encoder frames, beyond which the zero padding at a window's start has no influence.
    const int64_t Lx = layered ? left_context(hp) + 4 : 4;
    const int64_t R = layered ? right_context(hp) : 0;
    // Windows pay off only if one with its context is shorter than the whole audio.
    if (!(T > 0 && hp.frame_len > 0 && Lx + W + R < T))
        return encode_window_to_host(s, m, pcm, n_samples, dump, out, out_T);

    if (dump)
        log_msg(VELORA_LOG_DEBUG,
                "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps skipped", T, W);
    const int64_t D = hp.enc_d_model, S = samples_per_encoder_frame(hp);
    std::vector<float> result(static_cast<size_t>(D * T), 0.0f), window;
    for (int64_t v = 0; v < T; v += W) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        const int64_t first = std::max<int64_t>(v - Lx, 0);
        const int64_t own_end = std::min<int64_t>(v + W, T);
        const int64_t e = own_end + R;
        const bool inner = e < T;
        const int64_t begin_sample = S * first;
        // The last window runs to the end of the samples instead of S * T, since the strides round
        // up: 10 input frames become 5 and then 3 encoder frames, the third covering only two
        // input frames.
        const int64_t end_sample = inner ? S * e : n_samples;
        const int64_t expected = (inner ? e : T) - first;
        if (begin_sample >= end_sample || end_sample > n_samples) return VELORA_ERR_INVALID_ARGUMENT;
        int got = 0;
        if (velora_status st = encode_window_to_host(s, m, pcm + begin_sample,
                                                     static_cast<int>(end_sample - begin_sample), false, window, got))
            return st;
        // The copy below relies on this count; with fewer frames it would read past the window,
        // and with a different one the frames would be misplaced.
        if (got != expected) {
            log_msg(VELORA_LOG_ERROR, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                    static_cast<int>(first), static_cast<int>(first + expected), got, static_cast<int>(expected));
            return VELORA_ERR_GGUF_LOAD;
        }
        // Drops the left context at the front and whatever follows own_end, so each output frame
        // is written by exactly one window.
        std::copy_n(window.begin() + (v - first) * D, (own_end - v) * D, result.begin() + v * D);
    }
    out.swap(result);
    out_T = T;
    return VELORA_OK;
}

// start is the position of the first frame in the whole stream, so successive calls must pass on
// the running count for the position embeddings to continue.
velora_status apply_adapter_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *frames,
                                   int n, int start, bool dump, std::vector<float> &out) {
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    if (frames == nullptr || n < 1 || start < 0) return VELORA_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingHParams &hp = m.hparams;
    // Summed in 64 bits so that a large start cannot wrap. With a table of 4096 entries, start
    // 4000 allows 96 frames and refuses 97.
    if (static_cast<int64_t>(start) + n > hp.max_positions) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table",
                start, start + n, hp.max_positions);
        return VELORA_ERR_AUDIO_TOO_LONG;
    }
    const int64_t t0 = now_us();
    if (!ensure_sched(s, m)) return VELORA_ERR_BACKEND;
    if (!graph_exec::new_compute_ctx(s, k_ctx_adapter)) return oom("adapter: compute context allocation failed");
    AdapterBuild g = build_adapter_graph(s.graph_ctx, m.weights, hp, n);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 2)) return oom("adapter: graph allocation failed");
    ggml_backend_tensor_set(g.encoder_in, frames, 0, static_cast<size_t>(hp.enc_d_model) * n * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pos[static_cast<size_t>(i)] = start + i;
    graph_exec::set_input_i32(g.pos_ids, pos);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming adapter: compute failed");
        return VELORA_ERR_BACKEND;
    }
    if (dump) {
        debug::dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        debug::dump_tensor("adapter.out", g.output, "adapter.out");
    }
    graph_exec::read_f32(g.output, 0, ggml_nelements(g.output), out);
    // Adapter and cross projection time is counted as decoding, not encoding.
    s.decode_us += us_since(t0);
    return VELORA_OK;
}

// Appends the keys and values of n new frames to the per-layer lists, so repeated calls build up
// the cross input of a growing stream. The lists are not touched until the graph has been
// computed.
velora_status project_cross_kv_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                      const float *adapted, int n, std::vector<std::vector<float>> &k_lists,
                                      std::vector<std::vector<float>> &v_lists) {
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    if (adapted == nullptr || n <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingHParams &hp = m.hparams;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    // The caller sizes both outer lists to the decoder's layer count before the first call; the
    // inner ones may start empty.
    if (k_lists.size() != layers || v_lists.size() != layers) {
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
                k_lists.size(), v_lists.size(), hp.dec_n_layers);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();
    if (!ensure_sched(s, m)) return VELORA_ERR_BACKEND;
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross_proj))
        return oom("cross_kv_proj: compute context allocation failed");
    CrossKVProjectionBuild g = build_cross_kv_projection_graph(s.graph_ctx, m.weights, hp, n);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 3)) return oom("cross_kv_proj: graph allocation failed");
    ggml_backend_tensor_set(g.input, adapted, 0, static_cast<size_t>(hp.dec_d_model) * n * sizeof(float));
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Read every layer first, so that a failure leaves the lists as they were.
    std::vector<float> k, v;
    for (size_t l = 0; l < layers; ++l) {
        graph_exec::read_f32(g.k_out[l], 0, ggml_nelements(g.k_out[l]), k);
        graph_exec::read_f32(g.v_out[l], 0, ggml_nelements(g.v_out[l]), v);
        k_lists[l].insert(k_lists[l].end(), k.begin(), k.end());
        v_lists[l].insert(v_lists[l].end(), v.begin(), v.end());
    }
    s.decode_us += us_since(t0);
    return VELORA_OK;
}

} // namespace moonshine_streaming
} // namespace velora
