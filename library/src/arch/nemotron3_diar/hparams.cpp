#include "arch/nemotron3_diar/hparams.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "common/audio/frontend_keys.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace nemotron3_diar {
namespace {

constexpr const char *k_caller = "nemotron3_diar";
// Largest stream size accepted from the file: the chunk loop allocates rows of these counts.
constexpr int32_t k_max_stream_frames = 1000000;

velora_status key_result(int found, const char *key) {
    if (found == 1) return VELORA_OK;
    if (found == 0)
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: missing KV %s", key);
    else
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: KV %s has wrong type", key);
    return VELORA_ERR_GGUF_LOAD;
}

// The keys of the front-end group through this family's readers (every key required).
FrontendKeyReaders frontend_readers(const gguf_context *ctx) {
    FrontendKeyReaders r;
    r.string = [ctx](const char *key, std::string &out) { return kv_str(ctx, key, out); };
    r.u32 = [ctx](const char *key, int32_t &out) { return kv_u32(ctx, key, out); };
    r.f32 = [ctx](const char *key, float, float &out) { return kv_f32(ctx, key, out); };
    return r;
}

velora_status read_keys(const gguf_context *ctx, Nemotron3DiarHParams &hp) {
    const std::string p = "stt.nemotron3_diar.";
    const auto u32 = [&](const char *k, int32_t &f) { return kv_u32(ctx, (p + k).c_str(), f); };
    const auto f32 = [&](const char *k, float &f) { return kv_f32(ctx, (p + k).c_str(), f); };
    const auto str = [&](const char *k, std::string &f) { return kv_str(ctx, (p + k).c_str(), f); };
    velora_status st = VELORA_OK;
    const auto step = [&](velora_status s) {
        if (st == VELORA_OK) st = s;
        return st == VELORA_OK;
    };
    step(u32("max_speakers", hp.max_speakers)) && step(u32("frame_hop", hp.frame_hop)) &&
        step(u32("output_hop", hp.output_hop)) && step(u32("upsample_factor", hp.upsample_factor)) &&
        step(u32("encoder.n_layers", hp.n_layers)) && step(u32("encoder.d_model", hp.d_model)) &&
        step(u32("encoder.n_heads", hp.n_heads)) && step(u32("encoder.d_ff", hp.d_ff)) &&
        step(u32("encoder.feat_in", hp.feat_in)) && step(u32("encoder.subsampling_factor", hp.subsampling_factor)) &&
        step(str("encoder.subsampling", hp.subsampling)) && step(f32("encoder.rope_base", hp.rope_base)) &&
        step(f32("encoder.rotary_fraction", hp.rotary_fraction)) &&
        step(f32("encoder.layer_norm_eps", hp.layer_norm_eps)) && step(str("encoder.activation", hp.activation)) &&
        step(u32("head.d_model", hp.head_d_model)) &&
        step(u32("aosc.spkcache_sil_frames_per_spk", hp.spkcache_sil_frames_per_spk)) &&
        step(f32("aosc.pred_score_threshold", hp.pred_score_threshold)) &&
        step(f32("aosc.scores_boost_latest", hp.scores_boost_latest)) &&
        step(f32("aosc.sil_threshold", hp.sil_threshold)) &&
        step(f32("aosc.strong_boost_rate", hp.strong_boost_rate)) &&
        step(f32("aosc.weak_boost_rate", hp.weak_boost_rate)) &&
        step(f32("aosc.min_pos_scores_rate", hp.min_pos_scores_rate)) && step(u32("aosc.max_index", hp.max_index)) &&
        step(u32("stream.spkcache_len", hp.spkcache_len)) && step(u32("stream.fifo_len", hp.fifo_len)) &&
        step(u32("stream.chunk_len", hp.chunk_len)) &&
        step(u32("stream.chunk_right_context", hp.chunk_right_context)) &&
        step(u32("stream.spkcache_update_period", hp.spkcache_update_period));
    if (st != VELORA_OK) return st;
    FrontendHParams fe;
    st = read_frontend_keys(frontend_readers(ctx), 0, fe);
    if (st != VELORA_OK) return st;
    hp.num_mels = fe.num_mels;
    hp.sample_rate = fe.sample_rate;
    hp.n_fft = fe.n_fft;
    hp.win_length = fe.win_length;
    hp.hop_length = fe.hop_length;
    hp.window = fe.window;
    hp.normalize = fe.normalize;
    hp.dither = fe.dither;
    hp.pre_emphasis = fe.pre_emphasis;
    return VELORA_OK;
}

// What the step graph and the chunk loop index with: positive widths, one stacked row per encoder
// frame of feat_in bins, a runnable front end and stream sizes the loop can finish with.
velora_status check_sizes(const Nemotron3DiarHParams &hp) {
    if (hp.max_speakers < 1 || hp.d_model < 1 || hp.d_ff < 1 || hp.head_d_model < 1 || hp.n_layers < 1)
        return refuse_load(k_caller,
                           "sizes must be positive (max_speakers=%d d_model=%d d_ff=%d head_d_model=%d "
                           "n_layers=%d)",
                           hp.max_speakers, hp.d_model, hp.d_ff, hp.head_d_model, hp.n_layers);
    if (hp.feat_in != hp.num_mels)
        return refuse_load(k_caller, "feat_in %d differs from the front end's num_mels %d", hp.feat_in, hp.num_mels);
    const FrontendHParams fe = frontend_of(hp);
    FrontendRules rules;
    rules.band = false;
    if (velora_status st = validate_frontend(fe, rules, k_caller)) return st;
    const int32_t sizes[] = {hp.chunk_len,    hp.chunk_right_context,    hp.fifo_len,
                             hp.spkcache_len, hp.spkcache_update_period, hp.spkcache_sil_frames_per_spk};
    bool fits = hp.chunk_len >= 1;
    for (int32_t v : sizes)
        fits = fits && v <= k_max_stream_frames;
    if (!fits)
        return refuse_load(k_caller,
                           "bad stream sizes (chunk_len=%d chunk_right_context=%d fifo_len=%d spkcache_len=%d "
                           "spkcache_update_period=%d sil_frames_per_spk=%d; chunk_len 1 to %d, others at most %d)",
                           hp.chunk_len, hp.chunk_right_context, hp.fifo_len, hp.spkcache_len,
                           hp.spkcache_update_period, hp.spkcache_sil_frames_per_spk, k_max_stream_frames,
                           k_max_stream_frames);
    return VELORA_OK;
}

} // namespace

FrontendHParams frontend_of(const Nemotron3DiarHParams &hp) {
    FrontendHParams fe;
    set_frontend_geometry(fe, hp);
    fe.dither = hp.dither;
    fe.pre_emphasis = hp.pre_emphasis;
    return fe;
}

velora_status kv_u32(const gguf_context *ctx, const char *key, int &out) {
    uint32_t v = 0;
    int found = read_uint32_kv(ctx, key, v);
    if (found == 1 && v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) found = 2;
    if (found == 1) out = static_cast<int>(v);
    return key_result(found, key);
}

velora_status kv_str(const gguf_context *ctx, const char *key, std::string &out) {
    return key_result(read_string_kv(ctx, key, out), key);
}

velora_status kv_f32(const gguf_context *ctx, const char *key, float &out) {
    return key_result(read_float32_kv(ctx, key, out), key);
}

velora_status read_hparams(const gguf_context *ctx, Nemotron3DiarHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = read_keys(ctx, hp)) return st;
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: d_model %d not divisible by n_heads %d", hp.d_model, hp.n_heads);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (hp.subsampling != "feature_stacking" || hp.activation != "gelu" || hp.rotary_fraction != 1.0f) {
        log_msg(VELORA_LOG_ERROR,
                "nemotron3_diar: unsupported encoder config (subsampling=%s activation=%s rotary_fraction=%g)",
                hp.subsampling.c_str(), hp.activation.c_str(), static_cast<double>(hp.rotary_fraction));
        return VELORA_ERR_GGUF_LOAD;
    }
    const int64_t hop = hp.hop_length, sub = hp.subsampling_factor, up = hp.upsample_factor;
    if (sub < 1 || up < 1 || hp.frame_hop != hop * sub || hp.frame_hop != static_cast<int64_t>(hp.output_hop) * up) {
        log_msg(VELORA_LOG_ERROR,
                "nemotron3_diar: inconsistent frame geometry (hop=%d sub=%d frame_hop=%d output_hop=%d upsample=%d)",
                hp.hop_length, hp.subsampling_factor, hp.frame_hop, hp.output_hop, hp.upsample_factor);
        return VELORA_ERR_GGUF_LOAD;
    }
    return check_sizes(hp);
}

} // namespace nemotron3_diar
} // namespace velora
