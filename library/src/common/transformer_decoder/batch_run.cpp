/*
 * Transcribes several clips in one batch: features are computed in parallel, the encoder runs clip
 * by clip, and the decoder then advances all clips together. The longest encoder output sets the
 * common length for the cross-attention cache, its mask and the step graphs. A clip that fails
 * keeps its place with `ok` false, so index i means the same clip in the inputs, tokens, stop
 * reasons and result sets. The stages share the session's graph context, scheduler and cache, so
 * they must run in this order. An error of the whole batch returns before any result set is
 * appended.
 */
#include "common/transformer_decoder/batch_run.h"

#include <algorithm>
#include <utility>

#include "common/decode/batched_cross.h"
#include "common/decode/lockstep.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace transformer_decoder {
namespace {

constexpr uint64_t k_ctx_batch_cross = 8u << 20;
constexpr uint64_t k_ctx_batch_step = 16u << 20;
constexpr int32_t k_initial_window = 64;
// Scheduler nodes of the batched decoding: the default scheduler size, the batched step graph's
// node capacity.
constexpr size_t k_batched_sched_nodes = 16384;

velora_status oom(const ClipDecoder &d, const char *what) {
    log_msg(VELORA_LOG_ERROR, "%s: %s — out of memory.", d.tag, what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

// Carries one clip from its features to its encoder output. Once `ok` has turned false again,
// later stages skip the clip and only its status is reported.
struct Clip {
    bool ok = false;
    // Stands for clips without samples and for those whose features or encoding fail; only a clip
    // that is too long gets another status.
    int32_t status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    std::vector<float> enc; // T rows of H
    int32_t T = 0;
};

struct BatchDecode {
    std::vector<std::vector<int32_t>> tokens;
    std::vector<int32_t> reasons;
    int32_t kv_cap = 0;
};

// Totals for the whole batch; append_results() divides them among the clips.
struct Timing {
    int64_t mel_us = 0, enc_us = 0, decode_us = 0;
};

void compute_mels(const EncDecSession &s, const BatchHooks &h, const float *const *pcm, const int *n_samples,
                  std::vector<Clip> &clips) {
    const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Each task writes only to its own clip, so no lock is needed, but the `mel` hook is called
    // from several threads at once. The task returns true even for a bad clip, whose failure shows
    // only in `ok`.
    parallel_for_all(static_cast<int>(clips.size()), threads, [&](int i) {
        Clip &c = clips[static_cast<size_t>(i)];
        if (pcm[i] == nullptr || n_samples[i] < 1) return true;
        if (h.mel(pcm[i], n_samples[i], c.mel, c.frames) == VELORA_OK && c.frames >= 1) c.ok = true;
        return true;
    });
}

// Encodes every clip whose features exist; a clip that fails leaves the batch with its status.
velora_status encode_clips(EncDecSession &s, const BatchHooks &h, std::vector<Clip> &clips, int32_t &t_max) {
    for (size_t i = 0; i < clips.size(); ++i) {
        // An abort is noticed between clips and ends the whole batch, including clips that are
        // already encoded.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Clip &c = clips[i];
        if (!c.ok) continue;
        // Tested on the feature frames, before any encoder time is spent on the clip.
        if (h.too_long(c.frames, static_cast<int>(i))) {
            c.status = VELORA_ERR_AUDIO_TOO_LONG;
            c.ok = false;
            continue;
        }
        if (h.encode(c.mel, c.frames, c.enc, c.T) != VELORA_OK) {
            c.ok = false;
            continue;
        }
        // Only encoded clips count, so t_max stays 0 when none succeeds; run_batched() relies on
        // this to skip the decoder.
        t_max = std::max(t_max, c.T);
    }
    return VELORA_OK;
}

velora_status project_cross_batched(ClipDecoder &d, const std::vector<Clip> &clips, int32_t t_max) {
    EncDecSession &s = d.s;
    const int n = static_cast<int>(clips.size());
    // The encoder's compute buffers are not held while the batch decodes.
    if (!graph_exec::renew_scheduler(s, d.plan, d.config.family, k_batched_sched_nodes)) return VELORA_ERR_BACKEND;
    if (!graph_exec::new_compute_ctx(s, k_ctx_batch_cross)) return oom(d, d.messages.cross_context);
    DecoderGraph g = build_cross_kv_graph_batched(s.graph_ctx, d.view, d.config, s.kv, t_max, n);
    if (g.graph == nullptr || g.encoder_out == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, d.config.family, 7)) return oom(d, d.messages.cross_alloc);
    std::vector<const std::vector<float> *> encoders;
    // A failed clip is passed as null rather than left out, which keeps the batch rows in line
    // with the clip indices.
    for (const Clip &c : clips)
        encoders.push_back(c.ok ? &c.enc : nullptr);
    // The graph's tensors have memory only after alloc_graph(), so the input is filled here and
    // not while the graph is built.
    graph_exec::set_input_f32(g.encoder_out, decode::pack_encoder_outputs(encoders, d.config.d_model, t_max));
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) return VELORA_ERR_BACKEND;
    // Set only after a successful compute, so a failed projection does not mark the cross cache as
    // filled.
    s.kv.cross_ready = true;
    return VELORA_OK;
}

velora_status decode_batch(ClipDecoder &d, const BatchHooks &h, const std::vector<Clip> &clips, int32_t t_max,
                           const std::vector<int32_t> &prompt, int32_t n_ctx, int32_t end_token, BatchDecode &out) {
    EncDecSession &s = d.s;
    const int n = static_cast<int>(clips.size());
    const int32_t prompt_len = static_cast<int32_t>(prompt.size());
    const int32_t budget = h.budget(t_max, n_ctx);
    // The cache has to hold the prompt as well as the generated tokens, hence the sum. The rounded
    // window is cut to n_ctx, so a small context wins over the budget.
    out.kv_cap = std::min(decode::power_of_two_window(k_step_window_floor, budget + prompt_len), n_ctx);
    // Comes before the cross projection, whose graph is built on this cache with the same t_max
    // and batch size.
    if (!decode::kv_cache_reuse_or_init_batched(s.kv, d.plan.primary, out.kv_cap, t_max, d.config.d_model,
                                                d.config.n_layers, n, kv_cache_type(s), d.config.family)) {
        if (h.cache_failure) h.cache_failure(out.kv_cap, t_max, n);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    if (velora_status st = project_cross_batched(d, clips, t_max)) return st;
    std::vector<int> visible;
    std::vector<uint8_t> active;
    for (const Clip &c : clips) {
        // A failed clip gets one visible frame instead of none, so its mask row is not entirely
        // closed, and it is marked inactive for the step loop.
        visible.push_back(c.ok ? c.T : 1);
        active.push_back(c.ok ? 1 : 0);
    }
    const std::vector<float> cmask = decode::batched_cross_mask(visible, t_max);
    // Builds the step graph for a window of n_kv positions and hands its input and output tensors
    // to the step loop. It captures locals by reference, which works because the loop finishes
    // before this function returns.
    auto step = [&](int32_t n_kv, EncDecStepIO &io) -> velora_status {
        if (!graph_exec::new_compute_ctx(s, k_ctx_batch_step)) return VELORA_ERR_OUT_OF_MEMORY;
        BatchedStepGraph g = build_step_graph_batched(s.graph_ctx, d.view, d.config, s.kv, n_kv, t_max, n, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return VELORA_ERR_GGUF_LOAD;
        // The cross mask is uploaded once per graph: keep the allocator from reusing its memory.
        ggml_set_output(g.cross_mask);
        if (!graph_exec::alloc_graph(s, g.graph, d.config.family, 8)) return VELORA_ERR_OUT_OF_MEMORY;
        graph_exec::set_input_f16(g.cross_mask, cmask);
        io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return VELORA_OK;
    };
    // The first window: 64 positions, or the largest power of two within a smaller cache.
    int32_t initial = 1;
    // A cache of 448 gives a limit of 64, and doubling from 1 stops at 64. A cache of 48 stops at
    // 32, since 64 would exceed it.
    while (initial * 2 <= std::min(out.kv_cap, k_initial_window))
        initial *= 2;
    return run_batched_encdec_step_loop(&s, s.sched, step, prompt.data(), prompt_len, initial, budget, out.kv_cap,
                                        end_token, n, active, out.tokens, nullptr, &out.reasons);
}

void append_results(EncDecSession &s, const BatchHooks &h, const std::vector<Clip> &clips, const BatchDecode &b,
                    const Timing &t) {
    const std::vector<std::vector<int32_t>> &tokens = b.tokens;
    const std::vector<int32_t> &reasons = b.reasons;
    int n_ok = 0;
    for (const Clip &c : clips)
        n_ok += c.ok ? 1 : 0;
    // At least 1, so the divisions below are defined even when no clip is ok.
    const int64_t share = std::max(n_ok, 1);
    for (size_t i = 0; i < clips.size(); ++i) {
        velora_session::ResultSet r;
        if (!clips[i].ok) {
            // A failed clip still gets a result set, without text or times, so the sets stay in
            // the order of the input clips.
            r.status = clips[i].status;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        h.fill(r, tokens[i]);
        r.result_valid = true;
        // Every stop other than the end token marks the session as truncated, repetition included.
        // The text decoded so far is kept as a valid result beside the error status.
        if (reasons[i] != k_stop_end_token) s.truncated = true;
        r.status = reasons[i] == k_stop_repetition  ? VELORA_ERR_OUTPUT_REPETITION
                   : reasons[i] != k_stop_end_token ? VELORA_ERR_OUTPUT_TRUNCATED
                                                    : VELORA_OK;
        // Times are split evenly, not measured per clip: 90000 us over 3 good clips is reported as
        // 30000 us each. Integer division drops the remainder.
        r.frontend_us = t.mel_us / share;
        r.encode_us = t.enc_us / share;
        r.decode_us = t.decode_us / share;
        s.result_sets.push_back(std::move(r));
    }
}

} // namespace

// VELORA_OK means the batch ran through, not that every clip succeeded; each clip's own outcome is
// in its result set.
velora_status run_batched(ClipDecoder &d, const BatchHooks &h, const float *const *pcm, const int *n_samples, int n,
                          const std::vector<int32_t> &prompt, int32_t n_ctx, int32_t end_token) {
    EncDecSession &s = d.s;
    std::vector<Clip> clips(static_cast<size_t>(n));
    Timing t;
    int64_t start = now_us();
    compute_mels(s, h, pcm, n_samples, clips);
    t.mel_us = us_since(start);
    int32_t t_max = 0;
    // Cleared so that the value read after encoding covers this batch only.
    s.encode_us = 0;
    if (velora_status st = encode_clips(s, h, clips, t_max)) return st;
    t.enc_us = s.encode_us;
    // Nothing was encoded, so there is no length to build a decoder graph for. Each clip is
    // reported with its own status and the call still succeeds.
    if (t_max < 1) {
        for (const Clip &c : clips) {
            velora_session::ResultSet r;
            r.status = c.status;
            s.result_sets.push_back(std::move(r));
        }
        return VELORA_OK;
    }
    start = now_us();
    BatchDecode b;
    if (velora_status st = decode_batch(d, h, clips, t_max, prompt, n_ctx, end_token, b)) return st;
    // Covers the cache setup and the cross projection as well as the token steps.
    t.decode_us = us_since(start);
    append_results(s, h, clips, b, t);
    if (env::flag("VELORA_PERF_DEBUG"))
        log_msg(VELORA_LOG_DEBUG,
                "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms "
                "(serial x%d)  decode=%.1fms (batched)",
                d.tag, n, t_max, b.kv_cap, static_cast<int>(prompt.size()), t.mel_us / 1000.0, t.enc_us / 1000.0, n,
                t.decode_us / 1000.0);
    return VELORA_OK;
}

} // namespace transformer_decoder
} // namespace velora
