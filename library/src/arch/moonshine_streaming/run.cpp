// The offline run: the clip encoded (in windows when long), the adapter over every frame, the cross
// keys and values projected straight into the KV cache, greedy decoding.
#include "arch/moonshine_streaming/run.h"

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/runners.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace moonshine_streaming {
namespace {

// Logs and returns in one expression, so each allocation failure names its own stage.
velora_status oom(const char *what) {
    log_msg(VELORA_LOG_ERROR, "moonshine_streaming decode: %s — out of memory.", what);
    return VELORA_ERR_OUT_OF_MEMORY;
}

// Writes the cross keys and values of T adapted frames into s.kv, which must already be sized for
// that T by ensure_kv_cache_for_T. The graph has no output to read back; its effect is the filled
// cache.
velora_status project_cross_clip(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                 const std::vector<float> &adapted, int32_t T) {
    const int64_t t0 = now_us();
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross_clip)) return oom("compute context allocation failed (cross_kv)");
    CrossKVBuild g = build_cross_kv_graph(s.graph_ctx, m.weights, m.hparams, s.kv, T);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!ensure_sched(s, m)) return VELORA_ERR_BACKEND;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 8)) return oom("cross_kv graph allocation failed");
    // Possible only after the allocation above, which gives the input tensor its memory.
    graph_exec::set_input_f32(g.input, adapted);
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
        return VELORA_ERR_BACKEND;
    }
    // Set only once the compute has succeeded, so a failed projection leaves the cache marked as
    // not ready.
    s.kv.cross_ready = true;
    s.decode_us += us_since(t0);
    return VELORA_OK;
}

} // namespace

// Appends zeros up to the next multiple: 100 samples with a multiple of 80 become 160. An exact
// multiple, an empty input or a multiple of 0 adds nothing.
std::vector<float> right_pad_pcm(const float *pcm, int n, int multiple) {
    std::vector<float> out(pcm, pcm + (n > 0 ? n : 0));
    if (multiple > 0 && out.size() % static_cast<size_t>(multiple) != 0)
        out.resize((out.size() / multiple + 1) * static_cast<size_t>(multiple), 0.0f);
    return out;
}

velora_status run(velora_session *base, const float *pcm, int n, const velora_run_params *params) {
    (void)params;
    if (base == nullptr || pcm == nullptr || n <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel *mp = loaded_model(base);
    if (mp == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const MoonshineStreamingModel &m = *mp;
    auto &s = static_cast<MoonshineStreamingSession &>(*base);
    s.clear_result();
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    s.frontend_us = s.encode_us = s.decode_us = 0;
    const MoonshineStreamingHParams &hp = m.hparams;
    // Without the padding, encoder_t_enc would ignore a tail shorter than one input frame, and a
    // very short clip would give no frames at all.
    const std::vector<float> padded = right_pad_pcm(pcm, n, hp.frame_len);
    const int32_t T = encoder_t_enc(hp, static_cast<int64_t>(padded.size()));
    // Checked before any encoding, so an overlong clip costs no compute.
    if (T > hp.max_positions) {
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
                "s). Shorten the audio or stream it. See velora_capabilities.max_audio_ms.",
                T, hp.max_positions, static_cast<double>(max_audio_ms(hp)) / 1000.0);
        return VELORA_ERR_AUDIO_TOO_LONG;
    }
    std::vector<float> frames, adapted;
    int got = 0;
    if (velora_status st = encode_pcm_to_host(s, m, padded.data(), static_cast<int>(padded.size()), true, frames, got))
        return st;
    // From here on the frame count the encoder returned is used, not the estimate T, so that
    // adapter, cache and cross projection agree on one size.
    if (got <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    // The adapter, the cross projection and the decoder run on buffers of their own size, not the encoder's.
    if (!graph_exec::renew_scheduler(s, m.plan, k_family, k_sched_nodes)) return VELORA_ERR_BACKEND;
    if (velora_status st = apply_adapter_window(s, m, frames.data(), got, 0, true, adapted)) return st;
    // Has to precede the projection, which writes into this cache, and it resets the positions for
    // the new decode.
    if (velora_status st = ensure_kv_cache_for_T(s, m, got)) return st;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    if (velora_status st = project_cross_clip(s, m, adapted, got)) return st;
    if (velora_status st = decode_from_kv_cache(s, m, got, true, false)) return st;
    // The decode itself has finished at this point; the two flags turn its outcome into a status,
    // and repetition wins when both are set.
    if (s.repetition) return VELORA_ERR_OUTPUT_REPETITION;
    if (s.truncated) return VELORA_ERR_OUTPUT_TRUNCATED;
    return VELORA_OK;
}

} // namespace moonshine_streaming
} // namespace velora
