/*
 * Fills HParams from the model file's metadata and refuses the load at the first missing or
 * unusable value. read_hparams reads the keys group by group, through helpers for the layer list,
 * the horizons and the attention groups, and calls validate last. validate checks the values
 * against each other and then computes the derived sizes, which are 0 until that point. After a
 * failure the struct may be partly filled, so it is usable only when read_hparams returns
 * VELORA_OK.
 */
#include "arch/sava/hparams.h"

#include <cmath>

#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace sava {
namespace {

constexpr const char *k_caller = "sava";
constexpr const char *k_frame_reason =
    "frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length";

velora_status refuse(const char *why) { return refuse_load(k_caller, "invalid hparams: %s", why); }

// Both ends are included.
bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The list order is the trunk order, and its length is the layer count: "mamba", "attention" gives
// {true, false}, whose positions also name the tensors "trunk.0" and "trunk.1".
velora_status read_layers(const gguf_context *ctx, HParams &hp) {
    const char *key = "stt.sava.layers";
    std::vector<std::string> kinds;
    // Any result but 1 is refused, so an absent key and an unusable one end the same way.
    if (read_string_array_kv(ctx, key, kinds) != 1 || kinds.empty() || kinds.size() > k_max_layers) {
        log_msg(VELORA_LOG_ERROR, "%s: KV \"%s\" missing or invalid", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    // Without this, a struct used for a second read would gain layers instead of replacing them.
    hp.layer_is_mamba.clear();
    for (const std::string &kind : kinds) {
        if (kind == "mamba")
            hp.layer_is_mamba.push_back(true);
        else if (kind == "attention")
            hp.layer_is_mamba.push_back(false);
        else {
            // Skipping an unknown kind would shift the index of every later layer, so the load
            // stops.
            log_msg(VELORA_LOG_ERROR, "%s: unknown trunk layer kind \"%s\"", k_caller, kind.c_str());
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    return VELORA_OK;
}

// The first horizon must be 0. Beyond that only the number of horizons is kept, as the width of
// the turn readout; the values themselves are not stored.
velora_status read_horizons(const gguf_context *ctx, HParams &hp) {
    const char *key = "stt.sava.turn_horizons";
    std::vector<int> horizons;
    if (read_int32_array_kv(ctx, key, horizons) != 1 || horizons.empty() || horizons.size() > k_max_horizons ||
        horizons[0] != 0) {
        log_msg(VELORA_LOG_ERROR, "%s: KV \"%s\" missing or invalid", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    hp.n_turn_horizons = static_cast<int>(horizons.size());
    return VELORA_OK;
}

// The order of the checks matters: each range test comes before the divisions and products that
// rely on it, so no divisor is 0 and no narrowing loses bits. Derived fields are written along the
// way, and hold together only on VELORA_OK.
velora_status validate(HParams &hp) {
    if (hp.sample_rate != 16000) return refuse("stt.frontend.sample_rate must be 16000");
    // hop_length is at least 1, which the modulo below needs, and at most n_fft, so the context
    // length cannot be negative.
    if (!in_range(hp.n_fft, 1, 4096) || !in_range(hp.hop_length, 1, hp.n_fft) || !in_range(hp.num_mels, 1, 1024))
        return refuse("front end sizes");
    if (!in_range(hp.frame_samples, 1, 16000) || hp.frame_samples % hp.hop_length != 0) return refuse(k_frame_reason);
    // A window of context plus frame then holds a whole number of sub-frames: 400 - 160 = 240.
    // When the hop equals n_fft there is no overlap and the context is 0.
    if (hp.context_samples != hp.n_fft - hp.hop_length) return refuse(k_frame_reason);
    // Written as positive tests so that a NaN fails.
    if (!(hp.mel_floor > 0.0f) || !(hp.log_energy_floor > 0.0f) || !(hp.rms_eps > 0.0f))
        return refuse("floors and rms_eps must be positive");
    if (!in_range(hp.hidden_size, 1, 65536) || !in_range(hp.ffn_size, 1, 65536))
        return refuse("hidden_size / ffn_size");
    if (hp.mixer_context_frames != 2) return refuse("mixer_context_frames must be 2");
    if (!in_range(hp.mamba_expand, 1, 64) || !in_range(hp.mamba_head_dim, 1, 65536) ||
        !in_range(hp.mamba_state_size, 1, 65536) || !in_range(hp.mamba_num_groups, 1, 65536) ||
        !in_range(hp.mamba_conv_kernel, 2, 64))
        return refuse("mamba sizes");
    // 64-bit because 2 * 65536 * 65536 does not fit an int. The defaults give inner = 2 * 512 =
    // 1024 and conv = 1024 + 2 * 1 * 128 = 1280.
    const int64_t inner = int64_t{hp.mamba_expand} * hp.hidden_size;
    const int64_t conv = inner + 2 * int64_t{hp.mamba_num_groups} * hp.mamba_state_size;
    // Tested before the casts to int below, which are exact within these limits.
    if (inner > 65536 || conv > 262144) return refuse("mamba inner / conv widths");
    hp.mamba_inner = static_cast<int>(inner);
    if (hp.mamba_inner % hp.mamba_head_dim != 0) return refuse("expand * hidden must divide by mamba head_dim");
    // 1024 / 64 = 16 heads with the defaults; the check above makes the division exact.
    hp.mamba_heads = hp.mamba_inner / hp.mamba_head_dim;
    // Heads and channels must split evenly among the groups, each of which has its own part of the
    // convolution width.
    if (hp.mamba_heads % hp.mamba_num_groups != 0 || hp.mamba_inner % hp.mamba_num_groups != 0)
        return refuse("mamba heads must divide by num_groups");
    hp.conv_dim = static_cast<int>(conv);
    if (!attn_ok(hp.trunk_attention) || !attn_ok(hp.vad_attention) || !attn_ok(hp.turn_attention))
        return refuse("attention sizes");
    const AttnHParams &t = hp.trunk_attention, &v = hp.vad_attention, &u = hp.turn_attention;
    // Head counts, windows and the xsa settings may differ between groups; only these two values
    // must match. Comparing with a negated == also refuses a NaN rope_theta, which attn_ok does
    // not test.
    if (t.head_dim != v.head_dim || t.head_dim != u.head_dim || !(t.rope_theta == v.rope_theta) ||
        !(t.rope_theta == u.rope_theta))
        return refuse("every attention layer must share head_dim and rope_theta");
    if (!in_range(hp.vad_hidden_size, 1, 65536) || !in_range(hp.turn_hidden_size, 1, 65536) ||
        !in_range(hp.vad_ffn_size, 1, 65536) || !in_range(hp.turn_ffn_size, 1, 65536) ||
        !in_range(hp.vad_embed_size, 1, 65536))
        return refuse("branch sizes");
    // Zero is accepted and means that the look-ahead score needs no later frames.
    if (hp.lookahead_frames > 64) return refuse("lookahead_frames");
    if (!(hp.threshold >= 0.0 && hp.threshold <= 1.0)) return refuse("stt.sava.threshold must be 0 to 1");
    // With the defaults: 640 / 160 = 4 sub-frames, 400 / 2 + 1 = 201 bins, 128 * 4 = 512 mel
    // values, and 513 features once the log energy is added.
    hp.frames_per_step = hp.frame_samples / hp.hop_length;
    hp.n_bins = hp.n_fft / 2 + 1;
    hp.mel_width = hp.num_mels * hp.frames_per_step;
    hp.feature_width = hp.mel_width + 1;
    return VELORA_OK;
}

} // namespace

// Counts the layers not marked as Mamba; n_attention_groups adds the two heads to it.
int HParams::n_trunk_attention() const {
    int n = 0;
    for (bool mamba : layer_is_mamba)
        n += mamba ? 0 : 1;
    return n;
}

// The lower bounds are tested first, so the modulo never divides by 0. Query heads must share
// key/value heads evenly: 8 and 2 pass with four to each, 8 and 3 fail.
bool attn_ok(const AttnHParams &a) {
    if (a.num_heads < 1 || a.num_kv_heads < 1 || a.num_heads % a.num_kv_heads != 0 || a.num_heads > 65536) return false;
    // Rotary embedding turns channels in pairs, so head_dim must be even.
    if (a.head_dim % 2 != 0 || !in_range(a.head_dim, 1, 65536) || !in_range(a.sliding_window, 1, 65536)) return false;
    if (!std::isfinite(a.xsa_alpha)) return false;
    // The same width as the fused qkv matrix in bind_attn, computed in 64 bits since the separate
    // limits alone would let it overflow an int.
    return (int64_t{a.num_heads} + 2 * int64_t{a.num_kv_heads}) * a.head_dim <= 65536;
}

// A null context takes the same path as a missing key. The type must be exactly float64: a float32
// value is refused, not widened, and `out` is left untouched on failure.
velora_status read_required_f64(const gguf_context *ctx, const char *key, double &out) {
    const int64_t id = ctx != nullptr ? gguf_find_key(ctx, key) : -1;
    if (id < 0 || gguf_get_kv_type(ctx, id) != GGUF_TYPE_FLOAT64) {
        log_msg(VELORA_LOG_ERROR, "%s: KV \"%s\" missing or not float64", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    out = gguf_get_val_f64(ctx, id);
    return VELORA_OK;
}

// Reads one group of seven keys under `prefix`, for example "stt.sava.attention.num_heads". Values
// are stored as found; attn_ok judges them later, from validate.
velora_status read_attn(const gguf_context *ctx, const std::string &prefix, AttnHParams &out) {
    // Named strings rather than temporaries, as the pointers from c_str are used again in the log
    // message.
    const std::string heads = prefix + ".num_heads", kv = prefix + ".num_kv_heads", hd = prefix + ".head_dim",
                      window = prefix + ".sliding_window", theta = prefix + ".rope_theta", xsa = prefix + ".xsa",
                      alpha = prefix + ".xsa_alpha";
    velora_status st = VELORA_OK;
    if ((st = read_required_u32_kv(ctx, heads.c_str(), k_caller, out.num_heads)) != VELORA_OK) return st;
    if ((st = read_required_u32_kv(ctx, kv.c_str(), k_caller, out.num_kv_heads)) != VELORA_OK) return st;
    if ((st = read_required_u32_kv(ctx, hd.c_str(), k_caller, out.head_dim)) != VELORA_OK) return st;
    if ((st = read_required_u32_kv(ctx, window.c_str(), k_caller, out.sliding_window)) != VELORA_OK) return st;
    if ((st = read_required_f32_kv(ctx, theta.c_str(), k_caller, out.rope_theta)) != VELORA_OK) return st;
    // This reader is not given the caller's name, so the error is logged here.
    if (read_bool_kv(ctx, xsa.c_str(), out.xsa) != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: KV \"%s\" missing or not a bool", k_caller, xsa.c_str());
        return VELORA_ERR_GGUF_LOAD;
    }
    // Required even when xsa is false.
    return read_required_f32_kv(ctx, alpha.c_str(), k_caller, out.xsa_alpha);
}

velora_status read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Pairs each key with its field so that one loop reads them all; the loop stops at the first
    // failure and returns its status.
    const struct {
        const char *key;
        int *out;
    } sizes[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate}, {"stt.frontend.n_fft", &hp.n_fft},
        {"stt.frontend.hop_length", &hp.hop_length},   {"stt.frontend.num_mels", &hp.num_mels},
        {"stt.sava.frame_samples", &hp.frame_samples}, {"stt.sava.context_samples", &hp.context_samples},
    };
    velora_status st = VELORA_OK;
    for (const auto &s : sizes)
        if ((st = read_required_u32_kv(ctx, s.key, k_caller, *s.out)) != VELORA_OK) return st;
    if ((st = read_required_f32_kv(ctx, "stt.sava.mel_floor", k_caller, hp.mel_floor)) != VELORA_OK) return st;
    if ((st = read_required_f32_kv(ctx, "stt.sava.log_energy_floor", k_caller, hp.log_energy_floor)) != VELORA_OK)
        return st;
    if ((st = read_required_u32_kv(ctx, "stt.sava.hidden_size", k_caller, hp.hidden_size)) != VELORA_OK) return st;
    if ((st = read_required_u32_kv(ctx, "stt.sava.ffn_size", k_caller, hp.ffn_size)) != VELORA_OK) return st;
    if ((st = read_required_f32_kv(ctx, "stt.sava.rms_eps", k_caller, hp.rms_eps)) != VELORA_OK) return st;
    if ((st = read_required_u32_kv(ctx, "stt.sava.mixer_context_frames", k_caller, hp.mixer_context_frames)) !=
        VELORA_OK)
        return st;
    if ((st = read_layers(ctx, hp)) != VELORA_OK) return st;
    const struct {
        const char *key;
        int *out;
    } mamba[] = {
        {"stt.sava.mamba.expand", &hp.mamba_expand},           {"stt.sava.mamba.head_dim", &hp.mamba_head_dim},
        {"stt.sava.mamba.state_size", &hp.mamba_state_size},   {"stt.sava.mamba.num_groups", &hp.mamba_num_groups},
        {"stt.sava.mamba.conv_kernel", &hp.mamba_conv_kernel},
    };
    for (const auto &m : mamba)
        if ((st = read_required_u32_kv(ctx, m.key, k_caller, *m.out)) != VELORA_OK) return st;
    if ((st = read_attn(ctx, "stt.sava.attention", hp.trunk_attention)) != VELORA_OK) return st;
    const struct {
        const char *prefix;
        int *hidden;
        int *ffn;
        AttnHParams *attn;
    } branches[] = {
        {"stt.sava.vad_branch", &hp.vad_hidden_size, &hp.vad_ffn_size, &hp.vad_attention},
        {"stt.sava.turn_branch", &hp.turn_hidden_size, &hp.turn_ffn_size, &hp.turn_attention},
    };
    // Both heads use the same key layout, so their attention keys become
    // "stt.sava.vad_branch.attention.num_heads" and the like.
    for (const auto &b : branches) {
        const std::string p = b.prefix;
        if ((st = read_required_u32_kv(ctx, (p + ".hidden_size").c_str(), k_caller, *b.hidden)) != VELORA_OK) return st;
        if ((st = read_required_u32_kv(ctx, (p + ".ffn_size").c_str(), k_caller, *b.ffn)) != VELORA_OK) return st;
        if ((st = read_attn(ctx, p + ".attention", *b.attn)) != VELORA_OK) return st;
    }
    if ((st = read_horizons(ctx, hp)) != VELORA_OK) return st;
    if ((st = read_required_u32_kv(ctx, "stt.sava.vad_embed_size", k_caller, hp.vad_embed_size)) != VELORA_OK)
        return st;
    if ((st = read_required_u32_kv(ctx, "stt.sava.lookahead_frames", k_caller, hp.lookahead_frames)) != VELORA_OK)
        return st;
    if ((st = read_required_f32_kv(ctx, "stt.sava.no_speech_logit", k_caller, hp.no_speech_logit)) != VELORA_OK)
        return st;
    // Stored as a double and read as one, so the threshold does not pass through float rounding.
    if ((st = read_required_f64(ctx, "stt.sava.threshold", hp.threshold)) != VELORA_OK) return st;
    // Last, because its checks compare values from several groups, such as head_dim across all
    // three attention groups.
    return validate(hp);
}

} // namespace sava
} // namespace velora
