/*
 * Creates sessions and keeps their key/value cache sized for the clip being decoded. The cache is
 * allocated on demand, not at creation, and is kept between decodes as long as its dimensions
 * match. Whoever asks for it must write the cross entries again before decoding, even when the
 * buffer was reused.
 */
#include "arch/moonshine_streaming/moonshine_streaming_session.h"

#include <memory>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/runners.h"
#include "env.h"
#include "log.h"

namespace velora {
namespace moonshine_streaming {

MoonshineStreamingSession::~MoonshineStreamingSession() {
    kv.free();
    decode_history.clear();
    cross_k_windows.clear();
    cross_v_windows.clear();
    pcm_buffer.clear();
}

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out) {
    if (model == nullptr || out == nullptr || model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto s = std::make_unique<MoonshineStreamingSession>();
    s->model = model;
    s->n_threads = params != nullptr ? params->n_threads : 0;
    s->kv_type = params != nullptr ? params->kv_type : 0;
    s->enc_flash = true;
    s->dec_flash = true;
    // Must follow the defaults above, since it adjusts both switches in place.
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    *out = s.release();
    return VELORA_OK;
}

ggml_type kv_cache_type(const MoonshineStreamingSession &s) { return s.kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

int32_t decoder_positions(const MoonshineStreamingModel &m) {
    return m.hparams.max_positions > 0 ? m.hparams.max_positions : 512;
}

int32_t cache_positions(const MoonshineStreamingModel &m, int32_t T) {
    const int32_t positions = decoder_positions(m), budget = token_budget(m.hparams, T);
    // A budget below 1 falls back to the full position count. With 4096 positions, a budget of 200
    // gives 200, while 0 or 5000 gives 4096.
    return budget >= 1 && budget < positions ? budget : positions;
}

velora_status ensure_kv_cache_for_T(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T) {
    MoonshineStreamingKvCache &kv = s.kv;
    const int32_t positions = cache_positions(m, T);
    // All dimensions must match exactly: a larger cache is replaced too, and so is one laid out
    // for several sequences.
    if (kv.buffer != nullptr && kv.n_seq == 1 && kv.n_cross == T && kv.n_ctx == positions) {
        kv.n_past[0] = kv.n_past[1] = 0;
        // The old cross entries belong to the previous clip; the flag stays false until a new
        // projection has been computed.
        kv.cross_ready = false;
        return VELORA_OK;
    }
    kv.free();
    const MoonshineStreamingHParams &hp = m.hparams;
    if (!decode::kv_cache_init(kv, m.plan.primary, positions, T, hp.dec_d_model, hp.dec_n_layers, kv_cache_type(s),
                               "moonshine_streaming")) {
        // Drops whatever a failed initialisation left, so the next call starts from an empty
        // cache.
        kv.free();
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming: KV cache allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

} // namespace moonshine_streaming
} // namespace velora
