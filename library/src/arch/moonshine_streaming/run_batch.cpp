// The run-batch hook: on CPU-type backends (and while dumping) the clips run one by one through the
// run hook; elsewhere each clip is encoded alone and all of them decode together in lockstep over
// one batched cache.
#include <algorithm>
#include <utility>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/run.h"
#include "arch/moonshine_streaming/runners.h"
#include "backend_kind.h"
#include "batch.h"
#include "common/decode/batched_cross.h"
#include "common/decode/lockstep.h"
#include "common/moonshine_decoder/batched_step.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "repetition.h"
#include "result_builder.h"

namespace velora {
namespace moonshine_streaming {
namespace {

// Upper bound on decoder positions per clip in the batched cache. run_batch takes the smaller of
// this and max_positions, so a model with 4096 positions gets a cap of 2048 and one with 512 keeps
// 512.
constexpr int32_t k_batch_positions = 2048;

// Logs and returns the code in one step, so call sites can return it directly. decode_batched also
// hands it to ready_batched_step as a callback, so its signature must stay compatible with that
// parameter.
velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "moonshine_streaming run_batch: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

// The outcome of preparing one clip. The defaults describe a clip that is left out, so each early
// return in prepare_clip yields a rejected clip unless it sets another status first.
struct Clip {
    bool valid = false;
    int32_t status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> adapted; // T x U
    int32_t T = 0;
};

// Picks the clip-by-clip route. The testing override is looked at first and skips the backend and
// dump checks, but a single clip still goes through the serial hook.
bool serial_route(const MoonshineStreamingModel &m, int n) {
    if (graph_exec::testing::force_batched_route) return n == 1;
    const int kind = m.plan.primary_kind;
    return kind == backend_kind_unknown || kind == backend_kind_cpu || kind == backend_kind_accel || n == 1 ||
           debug::enabled();
}

// Encodes and adapts clip i; its status says why it is left out.
void prepare_clip(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *pcm, int count, int i,
                  Clip &c) {
    // A null or empty clip keeps its default status, so only its own result reports the error and
    // the rest of the batch goes on.
    if (pcm == nullptr || count <= 0) return;
    const MoonshineStreamingHParams &hp = m.hparams;
    // The encoder takes whole frames of frame_len samples. With a frame_len of 80, a clip of 200
    // samples is padded with zeros to 240.
    const std::vector<float> padded = right_pad_pcm(pcm, count, hp.frame_len);
    const int32_t T = encoder_t_enc(hp, static_cast<int64_t>(padded.size()));
    // Checked on the padded length and before encoding, so a clip that is too long costs no
    // encoder work.
    if (T > hp.max_positions) {
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the model's "
                "%d-frame limit. See velora_capabilities.max_audio_ms.",
                i, T, hp.max_positions);
        c.status = VELORA_ERR_AUDIO_TOO_LONG;
        return;
    }
    std::vector<float> frames;
    int got = 0;
    // The encoder's own error code is not passed on: the clip keeps VELORA_ERR_INVALID_ARGUMENT
    // and the other clips still run. The same holds for the adapter call below.
    if (encode_pcm_to_host(s, m, padded.data(), static_cast<int>(padded.size()), false, frames, got) != VELORA_OK ||
        got <= 0)
        return;
    // Positions start at 0 because each clip is an utterance of its own.
    if (apply_adapter_window(s, m, frames.data(), got, 0, false, c.adapted) != VELORA_OK) return;
    // Set only after both stages succeeded, since valid is what lets the later steps read adapted
    // and T. T takes the frame count the encoder returned, not the estimate used for the limit
    // check.
    c.valid = true;
    c.status = VELORA_OK;
    c.T = got;
}

// Computes the cross keys and values of the whole batch in one graph. s.kv must already be sized
// for t_max frames and n clips. Left-out clips keep their slot, so a clip's index is the same in
// the cache, the mask and the results.
velora_status project_cross_batched(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                    const std::vector<Clip> &clips, int32_t t_max) {
    const int n = static_cast<int>(clips.size());
    if (!graph_exec::ensure_compute_ctx(s, k_ctx_batch_cross))
        return oom("compute context allocation failed (cross_kv)");
    CrossKVBuild g = build_cross_kv_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, t_max, n);
    if (g.graph == nullptr || g.input == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 9)) return oom("cross_kv graph allocation failed");
    std::vector<const std::vector<float> *> adapted;
    // The null entry holds the place of a left-out clip; skipping it would shift the later clips
    // onto the wrong slots.
    for (const Clip &c : clips)
        adapted.push_back(c.valid ? &c.adapted : nullptr);
    graph_exec::set_input_f32(g.input, decode::pack_encoder_outputs(adapted, m.hparams.dec_d_model, t_max));
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming run_batch: cross_kv compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Raised only after the compute succeeded, so a failed projection doesn't mark the cache as
    // ready.
    s.kv.cross_ready = true;
    return VELORA_OK;
}

// Decodes every valid clip in lockstep; tokens and stop reasons per clip.
velora_status decode_batched(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                             const std::vector<Clip> &clips, int32_t t_max, int32_t cap,
                             std::vector<std::vector<int32_t>> &tokens, std::vector<int32_t> &reasons,
                             int32_t &window) {
    const MoonshineStreamingHParams &hp = m.hparams;
    const int n = static_cast<int>(clips.size());
    std::vector<int> visible;
    std::vector<uint8_t> active;
    for (const Clip &c : clips) {
        // A left-out clip gets one visible frame so that its mask row isn't blocked completely,
        // and active 0 keeps it out of decoding. Clips of 50 frames, left out and 30 frames give
        // visible 50, 1, 30 with a t_max of 50.
        visible.push_back(c.valid ? c.T : 1);
        active.push_back(c.valid ? 1 : 0);
    }
    const std::vector<float> cmask = decode::batched_cross_mask(visible, t_max);
    int32_t W = 64;
    // Halves the starting window until it fits under the cap: a cap of 2048 leaves 64, a cap of 40
    // gives 32.
    while (W > cap)
        W /= 2;
    StepBatchedBuild g;
    decode::LockstepHooks hooks;
    // Each call starts a fresh compute context and replaces g with a step graph for n_kv
    // positions. The hook captures g, cmask and window by reference, so they must outlive the
    // decoder declared below.
    hooks.build = [&](int32_t n_kv, EncDecStepIO &io) -> velora_status {
        if (!graph_exec::new_compute_ctx(s, k_ctx_batch_step)) return oom("compute context allocation failed (step)");
        g = build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv, n_kv, t_max, n, true);
        const velora_status st = moonshine_decoder::ready_batched_step(s, g, cmask, k_family, 10, oom, io);
        // Recorded only once the graph is ready, so the performance log shows the last window that
        // could be used.
        if (st == VELORA_OK) window = n_kv;
        return st;
    };
    const int32_t start = hp.decoder_start_token_id;
    hooks.prompt_token = [start](int32_t, int32_t) { return start; };
    const decode::LockstepParams lp{n, W, cap, hp.eos_token_id, true};
    decode::LockstepDecoder decoder(&s, s.sched, lp, std::move(hooks));
    return decoder.decode(1, cap, active, tokens, nullptr, &reasons);
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcms, const int *counts, int n,
                        const velora_run_params *params) {
    if (base == nullptr || pcms == nullptr || counts == nullptr || n <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel *mp = loaded_model(base);
    if (mp == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel &m = *mp;
    // The serial route goes through run for each clip and is the only one that passes params on.
    if (serial_route(m, n))
        return run_batch_serial(base, pcms, counts, n,
                                [&](const float *pcm, int count) { return run(base, pcm, count, params); });

    auto &s = static_cast<MoonshineStreamingSession &>(*base);
    const MoonshineStreamingHParams &hp = m.hparams;
    debug::init();
    std::vector<Clip> clips(static_cast<size_t>(n));
    const int64_t enc_start = now_us();
    int32_t t_max = 0, n_valid = 0;
    for (int i = 0; i < n; ++i) {
        // Looked at before each clip. An abort here returns before this function has added any
        // result set.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Clip &c = clips[static_cast<size_t>(i)];
        prepare_clip(s, m, pcms[i], counts[i], i, c);
        if (!c.valid) continue;
        ++n_valid;
        t_max = std::max(t_max, c.T);
    }
    const int64_t enc_us = us_since(enc_start);
    // With no valid clip t_max is still 0 and there is nothing to size a cache for. Each clip
    // reports its own status while the call itself succeeds.
    if (n_valid == 0) {
        for (const Clip &c : clips) {
            velora_session::ResultSet r;
            r.status = c.status;
            s.result_sets.push_back(std::move(r));
        }
        return VELORA_OK;
    }
    const int32_t cap = std::min(hp.max_positions, k_batch_positions);
    if (!decode::kv_cache_reuse_or_init_batched(s.kv, m.plan.primary, cap, t_max, hp.dec_d_model, hp.dec_n_layers, n,
                                                kv_cache_type(s), k_family)) {
        // Frees whatever the failed call left in the cache, so a later run doesn't find a partly
        // built one.
        s.kv.free();
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    const int64_t dec_start = now_us();
    // Decoding reads the cross entries, so they must be in place first. The clock started before
    // this step, so decode_us includes the projection.
    if (velora_status st = project_cross_batched(s, m, clips, t_max)) return st;
    std::vector<std::vector<int32_t>> tokens;
    std::vector<int32_t> reasons;
    int32_t window = 0;
    if (velora_status st = decode_batched(s, m, clips, t_max, cap, tokens, reasons, window)) return st;
    const int64_t dec_us = us_since(dec_start);

    int n_cut = 0;
    for (int i = 0; i < n; ++i)
        if (clips[static_cast<size_t>(i)].valid && reasons[static_cast<size_t>(i)] == k_stop_budget) ++n_cut;
    if (n_cut > 0) {
        s.truncated = true;
        log_msg(VELORA_LOG_WARNING,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                "See velora_capabilities.max_audio_ms.",
                n_cut, n, cap);
    }
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        velora_session::ResultSet r;
        r.status = clips[k].status;
        if (clips[k].valid) {
            fill_untimed_result(r, m.vocab, tokens[k]);
            // Assigned after the text is filled in, so a clip stopped by the budget or by
            // repetition keeps its partial transcript next to the error status.
            r.status = reasons[k] == k_stop_repetition ? VELORA_ERR_OUTPUT_REPETITION
                       : reasons[k] == k_stop_budget   ? VELORA_ERR_OUTPUT_TRUNCATED
                                                       : VELORA_OK;
            if (reasons[k] == k_stop_repetition) s.truncated = true;
            // The batch is timed as a whole and shared out evenly: 900 microseconds over 3 valid
            // clips gives 300 each. n_valid can't be 0 here because of the early return above.
            r.encode_us = enc_us / n_valid;
            r.decode_us = dec_us / n_valid;
        }
        s.result_sets.push_back(std::move(r));
    }
    if (env::flag("VELORA_PERF_DEBUG"))
        log_msg(VELORA_LOG_DEBUG,
                "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
                "x%d)  decode=%.1fms (batched)",
                n, t_max, window, cap, static_cast<double>(enc_us) / 1000.0, n, static_cast<double>(dec_us) / 1000.0);
    return VELORA_OK;
}

} // namespace moonshine_streaming
} // namespace velora
