// Reading and validating the sortformer hyper-parameters.
#include "arch/sortformer/hparams.h"

#include <cstdint>

#include "log.h"
#include "metadata.h"

namespace velora {
namespace sortformer {
namespace {

constexpr const char *k_caller = "sortformer";

// Any reader result other than 1 for a required integer, string or float key ends here, so those
// failures share one log line and one status.
velora_status missing(const char *key) {
    log_msg(VELORA_LOG_ERROR, "sortformer: missing KV %s", key);
    return VELORA_ERR_GGUF_LOAD;
}

// Sizes are kept in signed fields, so an unsigned value past INT32_MAX is refused rather than
// turned negative.
velora_status read_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    // The output is written only on success. A stored 2147483647 is accepted, while 2147483648 is
    // refused and leaves the field as it was.
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != 1) return missing(key);
    if (v > static_cast<uint32_t>(INT32_MAX)) {
        log_msg(VELORA_LOG_ERROR, "sortformer: KV %s = %u out of range", key, v);
        return VELORA_ERR_GGUF_LOAD;
    }
    out = static_cast<int32_t>(v);
    return VELORA_OK;
}

velora_status read_str(const gguf_context *ctx, const char *key, std::string &out) {
    return read_string_kv(ctx, key, out) == 1 ? VELORA_OK : missing(key);
}

velora_status read_f32(const gguf_context *ctx, const char *key, float &out) {
    return read_float32_kv(ctx, key, out) == 1 ? VELORA_OK : missing(key);
}

// The format string must contain exactly two %d conversions, matching the two integers passed on.
velora_status refuse(const char *fmt, int a, int b) {
    log_msg(VELORA_LOG_ERROR, fmt, a, b);
    return VELORA_ERR_GGUF_LOAD;
}

// Sizes that the encoder catalog and graphs divide by or build from, and the front-end values the
// mel front end divides by; refused the way the parakeet record refuses them.
velora_status check_encoder_and_frontend(const SortformerHParams &hp) {
    // These positivity tests come first because the remainder below divides by enc_n_heads.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1) {
        log_msg(VELORA_LOG_ERROR, "sortformer: encoder hparams must be positive");
        return VELORA_ERR_GGUF_LOAD;
    }
    // Each attention head takes an equal share of the width: 512 over 8 heads gives 64 each, while
    // 512 over 7 leaves a remainder of 1 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse("sortformer: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    // The pre-encoder always subsamples by 8; the chunk windows are counted with the stored factor.
    if (hp.subsampling_factor != 8)
        return refuse("sortformer: unsupported subsampling_factor=%d (only %d implemented)", hp.subsampling_factor, 8);
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1) {
        log_msg(VELORA_LOG_ERROR, "sortformer: frontend dimensions must be positive");
        return VELORA_ERR_GGUF_LOAD;
    }
    // The analysis window has to fit in one FFT frame: 400 samples fit in 512 points, 600 do not.
    if (hp.win_length > hp.n_fft)
        return refuse("sortformer: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    // The negated comparison also refuses NaN, for which every ordered comparison is false;
    // testing dither < 0 would let it through.
    if (!(hp.dither >= 0.0f)) {
        log_msg(VELORA_LOG_ERROR, "sortformer: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.dither));
        return VELORA_ERR_GGUF_LOAD;
    }
    if (hp.normalize != "per_feature" && hp.normalize != "none") {
        log_msg(VELORA_LOG_ERROR,
                "sortformer: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                hp.normalize.c_str());
        return VELORA_ERR_GGUF_LOAD;
    }
    // A power of two shares no bit with the number below it: 512 & 511 is 0, while 400 & 399 is
    // 384. Zero would pass this test too, but the positivity check above has already refused it.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0) {
        log_msg(VELORA_LOG_ERROR, "sortformer: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)",
                hp.n_fft);
        return VELORA_ERR_GGUF_LOAD;
    }
    return VELORA_OK;
}

} // namespace

// Fills the record key by key, then validates it. On failure the fields read so far keep their new
// values, so the record is usable only when the result is VELORA_OK.
velora_status read_sortformer_hparams(const gguf_context *ctx, SortformerHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = VELORA_OK;
    // The three helpers share st by reference and do nothing once it holds an error. The first bad
    // key is therefore the one that is logged and returned, and the long list below needs a single
    // check at its end.
    auto u32 = [&](const char *key, int32_t &out) {
        if (st == VELORA_OK) st = read_u32(ctx, key, out);
    };
    auto str = [&](const char *key, std::string &out) {
        if (st == VELORA_OK) st = read_str(ctx, key, out);
    };
    auto f32 = [&](const char *key, float &out) {
        if (st == VELORA_OK) st = read_f32(ctx, key, out);
    };
    u32("stt.sortformer.max_speakers", hp.max_speakers);
    u32("stt.sortformer.frame_hop", hp.frame_hop);
    u32("stt.sortformer.encoder.n_layers", hp.enc_n_layers);
    u32("stt.sortformer.encoder.d_model", hp.enc_d_model);
    u32("stt.sortformer.encoder.n_heads", hp.enc_n_heads);
    u32("stt.sortformer.encoder.d_ff", hp.enc_d_ff);
    u32("stt.sortformer.encoder.conv_kernel", hp.enc_conv_kernel);
    u32("stt.sortformer.encoder.subsampling_factor", hp.subsampling_factor);
    u32("stt.sortformer.encoder.subsampling_channels", hp.subsampling_channels);
    u32("stt.sortformer.encoder.feat_in", hp.feat_in);
    u32("stt.sortformer.encoder.pos_emb_max_len", hp.pos_emb_max_len);
    str("stt.sortformer.encoder.conv_norm_type", hp.conv_norm_type);
    u32("stt.sortformer.transformer.n_layers", hp.tf_n_layers);
    u32("stt.sortformer.transformer.d_model", hp.tf_d_model);
    u32("stt.sortformer.transformer.n_heads", hp.tf_n_heads);
    u32("stt.sortformer.transformer.d_ff", hp.tf_d_ff);
    str("stt.sortformer.transformer.activation", hp.tf_activation);
    // This reader is called directly, so it needs its own status test; without it, a success here
    // would overwrite an earlier error. The key is optional and an absent one gives false.
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.sortformer.transformer.pre_ln", k_caller, false, hp.pre_ln);
    u32("stt.frontend.num_mels", hp.num_mels);
    u32("stt.frontend.sample_rate", hp.sample_rate);
    u32("stt.frontend.n_fft", hp.n_fft);
    u32("stt.frontend.win_length", hp.win_length);
    u32("stt.frontend.hop_length", hp.hop_length);
    str("stt.frontend.window", hp.window);
    str("stt.frontend.normalize", hp.normalize);
    f32("stt.frontend.dither", hp.dither);
    f32("stt.frontend.pre_emphasis", hp.pre_emphasis);
    u32("stt.sortformer.stream.chunk_len", hp.chunk_len);
    u32("stt.sortformer.stream.spkcache_len", hp.spkcache_len);
    u32("stt.sortformer.stream.fifo_len", hp.fifo_len);
    u32("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period);
    if (st != VELORA_OK) return st;

    // read_u32 accepts zero, so the head count is tested before the remainder: the short-circuit
    // avoids a division by zero. A width of 192 with 8 heads passes, with 7 it does not.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
        return refuse("sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
    if (hp.pre_ln) {
        log_msg(VELORA_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
        return VELORA_ERR_GGUF_LOAD;
    }
    return check_encoder_and_frontend(hp);
}

// Translates the record into the form the shared parakeet encoder code takes. It checks nothing
// itself, so it expects values that read_sortformer_hparams has accepted.
parakeet::ParakeetHParams encoder_hparams(const SortformerHParams &hp) {
    parakeet::ParakeetHParams e;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.enc_conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.subsampling_channels = hp.subsampling_channels;
    e.pos_emb_max_len = hp.pos_emb_max_len;
    // From here to conv_norm_type the values are constants of this family, not taken from the
    // record, apart from the sizes copied above.
    e.use_bias = true;
    e.xscaling = true;
    e.att_context_left = -1;
    e.att_context_right = -1;
    e.att_context_style = parakeet::att_regular;
    e.conv_context_left = -1;
    e.conv_context_right = -1;
    e.conv_norm_type = parakeet::conv_norm_batch;
    e.frontend.num_mels = hp.num_mels;
    e.frontend.sample_rate = hp.sample_rate;
    e.frontend.n_fft = hp.n_fft;
    e.frontend.win_length = hp.win_length;
    e.frontend.hop_length = hp.hop_length;
    e.frontend.normalize = hp.normalize;
    e.frontend.dither = hp.dither;
    e.frontend.pre_emphasis = hp.pre_emphasis;
    return e;
}

// Builds the mel settings from the stored sizes, pre-emphasis and normalization; the remaining
// fields are fixed here, so changing them for a model means changing this function.
MelConfig diarizer_mel_config(const SortformerHParams &hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    // The upper band edge is fixed and does not follow the sample rate; 8000 Hz is half of a 16000
    // Hz rate.
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.normalize = hp.normalize;
    c.global_log_mel_max = 1.5f;
    c.log_clamp_min = 0.0f;
    c.top_db = 0.0f;
    c.ceil_frames = true;
    return c;
}

} // namespace sortformer
} // namespace velora
