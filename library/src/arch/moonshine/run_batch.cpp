// The moonshine run-batch hook: on backends without a batched decoder the clips run one by one
// through the run hook; elsewhere each clip is encoded alone and all of them decode together in
// lockstep over one batched cache.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "arch/moonshine/graphs.h"
#include "arch/moonshine/moonshine_run.h"
#include "arch/moonshine/run_parts.h"
#include "batch.h"
#include "common/decode/batched_cross.h"
#include "common/decode/lockstep.h"
#include "common/moonshine_decoder/batched_step.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "result_builder.h"

namespace velora {
namespace moonshine {
namespace {

// Logs the failure and hands back the status in one expression, so an allocation branch can simply
// return its result. The build hook also passes it on as a callback, which is why it takes only
// the text that names the failed stage.
velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "moonshine run_batch: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

// One slot per input clip, in input order. A skipped or failed clip keeps its slot with valid left
// false, so index k means the same clip in the encoder outputs, the mask, the active flags and the
// results.
struct Clip {
    bool valid = false;
    std::vector<float> enc; // T_enc x D
    int32_t t_enc = 0;
};

// Sizes the session cache for n rows, with span decoder positions and t_max encoder frames. n
// counts the left-out clips as well, so a row number equals a clip number. It has to run before
// the cross projection, which writes into this cache.
velora_status prepare_batched_cache(MoonshineSession &s, const MoonshineModel &m, int n, int32_t t_max, int32_t span) {
    const MoonshineHParams &hp = m.hparams;
    if (!decode::kv_cache_reuse_or_init_batched(s.kv, m.plan.primary, span, t_max, hp.dec_d_model, hp.dec_n_layers, n,
                                                kv_cache_type(s), k_family))
        return oom("batched KV cache allocation failed");
    return VELORA_OK;
}

// Computes the cross-attention keys and values of the whole batch in one graph, padded to t_max
// frames, and stores them in s.kv.
velora_status project_cross_batched(MoonshineSession &s, const MoonshineModel &m, const std::vector<Clip> &clips,
                                    int32_t t_max) {
    const int n = static_cast<int>(clips.size());
    const int64_t D = m.hparams.dec_d_model;
    if (!graph_exec::new_compute_ctx(s, k_ctx_batch_cross)) return oom("compute context allocation failed (cross_kv)");
    MoonshineDecoderGraph g = build_cross_kv_graph_batched(s.graph_ctx, m.weights, m.hparams, s.kv, t_max, n);
    if (g.graph == nullptr || g.encoder_out == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 7)) return oom("cross_kv graph allocation failed");
    std::vector<const std::vector<float> *> encoders;
    // A null entry holds the place of a left-out clip so later clips keep their row. The list only
    // points at the clips' own buffers, so clips must stay unchanged until packing is done.
    for (const Clip &c : clips)
        encoders.push_back(c.valid ? &c.enc : nullptr);
    graph_exec::set_input_f32(g.encoder_out, decode::pack_encoder_outputs(encoders, D, t_max));
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine run_batch: cross_kv compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Set only once the compute has succeeded; every earlier return leaves the flag untouched.
    s.kv.cross_ready = true;
    return VELORA_OK;
}

// Every clip's cross row: its own frames visible, or the first frame for a clip left out.
std::vector<float> cross_mask(const std::vector<Clip> &clips, int32_t t_max) {
    // With t_max 100 and clips of 100 frames, left out, and 40 frames, this gives 100, 1, 40. The
    // left-out clip still sees one frame because a softmax over a fully masked row has nothing
    // finite to normalise and yields NaN.
    std::vector<int> visible;
    for (const Clip &c : clips)
        visible.push_back(c.valid ? c.t_enc : 1);
    return decode::batched_cross_mask(visible, t_max);
}

velora_status run_serial(velora_session *s, const float *const *pcm, const int *n_samples, int n_clips,
                         const velora_run_params *params) {
    return run_batch_serial(s, pcm, n_samples, n_clips,
                            [&](const float *clip, int n) { return moonshine_run(s, clip, n, params); });
}

} // namespace

velora_status moonshine_run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n_clips,
                                  const velora_run_params *params) {
    // The arch comparison must come before the casts below: it shows that the session's model
    // belongs to this family, which is what makes the static downcasts valid.
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n_clips < 1 || base->model == nullptr ||
        base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    MoonshineSession &s = static_cast<MoonshineSession &>(*base);
    const MoonshineModel &m = static_cast<const MoonshineModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    debug::init();
    // A single clip gains nothing from lockstep decoding, so it takes the serial route even where
    // the batched one is available.
    if (n_clips == 1 || !graph_exec::batched_route_available(m.plan, true))
        return run_serial(base, pcm, n_samples, n_clips, params);

    const MoonshineHParams &hp = m.hparams;
    std::vector<Clip> clips(static_cast<size_t>(n_clips));
    int32_t t_max = 0, n_valid = 0;
    int64_t enc_us = 0;
    for (int k = 0; k < n_clips; ++k) {
        // Abort is polled before each encode, so a request waits for at most one encoder pass
        // here.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Clip &c = clips[static_cast<size_t>(k)];
        if (pcm[k] == nullptr || n_samples[k] < 1) continue;
        const int64_t t0 = now_us();
        // A failed encode drops this clip alone and the loop goes on. Time, count and t_max are
        // updated only after success, so a dropped clip affects neither the batch width nor the
        // averages.
        if (encode_clip(s, m, pcm[k], n_samples[k], c.enc, c.t_enc, "moonshine encode", true) != VELORA_OK) continue;
        enc_us += us_since(t0);
        c.valid = true;
        ++n_valid;
        t_max = std::max(t_max, c.t_enc);
    }
    // With no usable clip t_max is still 0 and there is nothing to size a cache for. The call
    // itself succeeds, and the error is carried by one result set per clip.
    if (n_valid == 0) {
        for (int k = 0; k < n_clips; ++k) {
            velora_session::ResultSet empty;
            empty.status = VELORA_ERR_INVALID_ARGUMENT;
            s.result_sets.push_back(std::move(empty));
        }
        return VELORA_OK;
    }

    // The window is rounded up to a power of two of at least 64: 194 positions give 256, and 40
    // give 64.
    const int32_t span = step_span(hp.max_positions);
    if (velora_status st = prepare_batched_cache(s, m, n_clips, t_max, span)) return st;
    // The clock starts before the cross projection, so decode_us covers that as well as the token
    // steps.
    const int64_t decode_start = now_us();
    if (velora_status st = project_cross_batched(s, m, clips, t_max)) return st;
    const std::vector<float> cmask = cross_mask(clips, t_max);

    MoonshineBatchStepGraph g;
    decode::LockstepHooks hooks;
    // The hook captures locals by reference, and g lives outside it so the built graph outlasts
    // the call. Those locals must therefore stay alive until decode returns.
    hooks.build = [&](int32_t n_kv, EncDecStepIO &io) -> velora_status {
        if (!graph_exec::new_compute_ctx(s, k_ctx_batch_step)) return oom("compute context allocation failed (step)");
        g = build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv, n_kv, t_max, n_clips, true);
        return moonshine_decoder::ready_batched_step(s, g, cmask, k_family, 8, oom, io);
    };
    const int32_t start = hp.decoder_start_token_id;
    // The prompt is one start token, the same for each row, which matches the prompt length of 1
    // given to decode.
    hooks.prompt_token = [&](int32_t, int32_t) { return start; };
    std::vector<uint8_t> active(static_cast<size_t>(n_clips));
    // Left-out clips occupy a row in the batch but start inactive.
    for (int k = 0; k < n_clips; ++k)
        active[static_cast<size_t>(k)] = clips[static_cast<size_t>(k)].valid ? 1 : 0;
    const decode::LockstepParams lp{n_clips, span, span, hp.eos_token_id, true};
    decode::LockstepDecoder decoder(&s, s.sched, lp, std::move(hooks));
    std::vector<std::vector<int32_t>> tokens;
    std::vector<int32_t> reasons;
    if (velora_status st = decoder.decode(1, hp.max_positions, active, tokens, nullptr, &reasons)) return st;
    const int64_t decode_us = us_since(decode_start);

    int n_cut = 0;
    // A stop for repetition counts as cut too, since anything but the end token does. Left-out
    // clips are not counted.
    for (int k = 0; k < n_clips; ++k)
        if (active[static_cast<size_t>(k)] && reasons[static_cast<size_t>(k)] != k_stop_end_token) ++n_cut;
    if (n_cut > 0) {
        s.truncated = true;
        log_msg(VELORA_LOG_WARNING,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or began "
                "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for "
                "short utterances. See velora_capabilities.max_audio_ms.",
                n_cut, n_clips, hp.max_positions);
    }
    // Batch time is split evenly over the encoded clips: 300 ms of decoding with 3 valid clips out
    // of 4 reports 100 ms for each of the 3.
    const int64_t share = std::max(n_valid, 1);
    for (int k = 0; k < n_clips; ++k) {
        const size_t i = static_cast<size_t>(k);
        velora_session::ResultSet r;
        // A left-out clip still gets a result set, so results are appended one per clip in input
        // order.
        if (!clips[i].valid) {
            r.status = VELORA_ERR_INVALID_ARGUMENT;
            s.result_sets.push_back(std::move(r));
            continue;
        }
        fill_untimed_result(r, m.vocab, tokens[i]);
        // Repetition is tested first because it also differs from the end token and would
        // otherwise be reported as truncation.
        r.status = reasons[i] == k_stop_repetition  ? VELORA_ERR_OUTPUT_REPETITION
                   : reasons[i] != k_stop_end_token ? VELORA_ERR_OUTPUT_TRUNCATED
                                                    : VELORA_OK;
        r.frontend_us = 0;
        r.encode_us = enc_us / share;
        r.decode_us = decode_us / share;
        s.result_sets.push_back(std::move(r));
    }
    if (env::flag("VELORA_PERF_DEBUG"))
        log_msg(
            VELORA_LOG_DEBUG,
            "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
            n_clips, t_max, span, enc_us / 1000.0, n_valid, decode_us / 1000.0);
    return VELORA_OK;
}

} // namespace moonshine
} // namespace velora
