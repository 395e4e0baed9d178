// Reading and validating the sortformer hyper-parameters.
#include "common/sortformer_core/hparams.h"

#include <cstdint>

#include "log.h"
#include "metadata.h"

namespace velora {
namespace sortformer {
namespace {

// Loads the model's metadata into SortformerHParams and refuses a record the graphs cannot run.
// read_sortformer_hparams pulls the keys through small readers that share one status, so the first
// failure turns the later reads into no-ops; only a complete record goes on to the checks of head,
// encoder, front end and timing. The two functions after it translate an accepted record for the
// FastConformer builders and the mel front end. They report no errors, so callers should run the
// reader first.
constexpr const char *k_caller = "sortformer";

// Reached for every reader result other than 1, so the log line says "missing" whatever the
// reader's reason was.
velora_status missing(const char *key) {
    log_msg(VELORA_LOG_ERROR, "sortformer: missing KV %s", key);
    return VELORA_ERR_GGUF_LOAD;
}

// Sizes are kept in signed fields, so an unsigned value past INT32_MAX is refused rather than
// turned negative.
velora_status read_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    if (read_uint32_kv(ctx, key, v) != 1) return missing(key);
    // 2147483647 is the largest value accepted; 2147483648 would wrap to a negative size. `out` is
    // assigned only after this test, so a refused key leaves the field as it was.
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

// What the diarizer's front end runs: a Hann window no longer than a power-of-two FFT over a fixed
// 0 to 8000 Hz band, per-feature or no normalisation; the dither is never applied.
FrontendRules frontend_rules() {
    FrontendRules r;
    r.fft_power_of_two = true;
    r.band = false;
    r.dither = FrontendDither::non_negative;
    r.window = {{"hann", "hann_periodic"}, "\"hann\"/\"hann_periodic\" is supported"};
    r.normalize = {{"per_feature", "none"}, "\"per_feature\" and \"none\" are implemented"};
    return r;
}

// Sizes that the encoder catalog and graphs divide by or build from, refused as every FastConformer
// record refuses them, and the encoder and head variants the graphs implement.
velora_status check_encoder(const SortformerHParams &hp) {
    // The status doubles as the condition, which relies on VELORA_OK being zero.
    if (velora_status st = fastconformer::check_encoder_sizes(encoder_hparams(hp), k_caller)) return st;
    // The pre-encoder always subsamples by 8; the chunk windows are counted with the stored factor.
    if (hp.subsampling_factor != 8)
        return refuse_load(k_caller, "unsupported subsampling_factor=%d (only %d implemented)", hp.subsampling_factor,
                           8);
    // The depthwise convolution pads (conv_kernel - 1) / 2 on each side.
    if (hp.enc_conv_kernel % 2 == 0)
        return refuse_load(k_caller, "encoder conv_kernel (%d) must be odd (symmetric convolution context)",
                           hp.enc_conv_kernel);
    // encoder_hparams sets batch norm without looking at this string, so this test is what stops a
    // record with another norm from being run as if it had batch norm.
    if (hp.conv_norm_type != "batch_norm")
        return refuse_load(k_caller, "unsupported encoder conv_norm_type \"%s\" (only \"batch_norm\" is implemented)",
                           hp.conv_norm_type.c_str());
    if (hp.tf_activation != "relu")
        return refuse_load(k_caller, "unsupported transformer activation \"%s\" (only \"relu\" is implemented)",
                           hp.tf_activation.c_str());
    return VELORA_OK;
}

// Output frames are frame_hop samples apart: any other value than one hop per subsampled frame
// would time the speaker segments wrongly.
velora_status check_timing(const SortformerHParams &hp) {
    // The product is widened to 64 bits because both factors can be as large as INT32_MAX. With a
    // hop of 160 samples and a factor of 8 the only accepted frame_hop is 1280, which frame_ms
    // turns into 80 ms at 16000 Hz.
    const int64_t frame = int64_t{hp.frontend.hop_length} * hp.subsampling_factor;
    if (hp.frame_hop != frame)
        return refuse_load(k_caller, "frame_hop (%d) != hop_length (%d) x subsampling_factor (%d)", hp.frame_hop,
                           hp.frontend.hop_length, hp.subsampling_factor);
    // Each value travels with its key so that the error names the setting at fault. Only the upper
    // bound needs a test: read_u32 has already ruled out negative values, and zero passes.
    const struct {
        const char *key;
        int32_t value;
    } stream[] = {{"stt.sortformer.stream.chunk_len", hp.chunk_len},
                  {"stt.sortformer.stream.spkcache_len", hp.spkcache_len},
                  {"stt.sortformer.stream.fifo_len", hp.fifo_len},
                  {"stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period}};
    for (const auto &k : stream)
        if (k.value > k_max_stream_frames)
            return refuse_load(k_caller, "%s=%d is too large (at most %d frames)", k.key, k.value, k_max_stream_frames);
    return VELORA_OK;
}

} // namespace

velora_status read_sortformer_hparams(const gguf_context *ctx, SortformerHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = VELORA_OK;
    // Does nothing once `st` holds an error, so the list below needs no test after each key and
    // logs only the first failure. New keys should go through these lambdas to keep that property.
    auto u32 = [&](const char *key, int32_t &out) {
        if (st == VELORA_OK) st = read_u32(ctx, key, out);
    };
    auto str = [&](const char *key, std::string &out) {
        if (st == VELORA_OK) st = read_str(ctx, key, out);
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
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.sortformer.transformer.pre_ln", k_caller, false, hp.pre_ln);
    // read_frontend_keys does not see the shared status, so it needs its own guard; its result
    // goes back into `st` and thereby also stops the stream keys that follow.
    if (st == VELORA_OK) {
        FrontendKeyReaders readers;
        readers.u32 = [ctx](const char *key, int32_t &out) { return read_u32(ctx, key, out); };
        readers.string = [ctx](const char *key, std::string &out) { return read_str(ctx, key, out); };
        // The unnamed float is ignored, so a float key that is absent is an error here and no
        // substitute value is used.
        readers.f32 = [ctx](const char *key, float, float &out) { return read_f32(ctx, key, out); };
        st = read_frontend_keys(readers, 0, hp.frontend);
    }
    u32("stt.sortformer.stream.chunk_len", hp.chunk_len);
    u32("stt.sortformer.stream.spkcache_len", hp.spkcache_len);
    u32("stt.sortformer.stream.fifo_len", hp.fifo_len);
    u32("stt.sortformer.stream.spkcache_update_period", hp.spkcache_update_period);
    // Validation must not start on a half-filled record, where untouched fields still hold their
    // zero defaults.
    if (st != VELORA_OK) return st;

    // The zero test comes first because the remainder by zero is undefined. A width of 192 with 8
    // heads passes, 24 values per head; 190 leaves a remainder of 6 and is refused.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0)
        return refuse_load(k_caller, "tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model, hp.tf_n_heads);
    if (hp.pre_ln) return refuse_load(k_caller, "pre_ln=true transformer not supported (post-LN only)");
    // Runs before check_timing, which can then count on a subsampling factor of 8.
    if ((st = check_encoder(hp)) != VELORA_OK) return st;
    if ((st = validate_frontend(hp.frontend, frontend_rules(), k_caller)) != VELORA_OK) return st;
    return check_timing(hp);
}

// check_encoder calls this before the sizes have been validated, so it may copy fields but must
// not divide by them.
fastconformer::EncoderHParams encoder_hparams(const SortformerHParams &hp) {
    fastconformer::EncoderHParams e;
    e.n_layers = hp.enc_n_layers;
    e.d_model = hp.enc_d_model;
    e.n_heads = hp.enc_n_heads;
    e.d_ff = hp.enc_d_ff;
    e.conv_kernel = hp.enc_conv_kernel;
    e.subsampling_factor = hp.subsampling_factor;
    e.subsampling_channels = hp.subsampling_channels;
    e.pos_emb_max_len = hp.pos_emb_max_len;
    // From here to conv_norm_type the values are constants of this model family's graphs, not
    // metadata; a record cannot change them.
    e.use_bias = true;
    e.xscaling = true;
    e.att_context_left = -1;
    e.att_context_right = -1;
    e.att_context_style = fastconformer::att_regular;
    e.conv_context_left = -1;
    e.conv_context_right = -1;
    e.conv_norm_type = fastconformer::conv_norm_batch;
    // The mel count copied here is what diar_stream_advance compares with the view's n_mels. The
    // front end is copied field by field, so a new field the encoder needs must be added by hand.
    e.frontend.num_mels = hp.frontend.num_mels;
    e.frontend.sample_rate = hp.frontend.sample_rate;
    e.frontend.n_fft = hp.frontend.n_fft;
    e.frontend.win_length = hp.frontend.win_length;
    e.frontend.hop_length = hp.frontend.hop_length;
    e.frontend.normalize = hp.frontend.normalize;
    e.frontend.dither = hp.frontend.dither;
    e.frontend.pre_emphasis = hp.frontend.pre_emphasis;
    return e;
}

MelConfig diarizer_mel_config(const SortformerHParams &hp) {
    MelConfig c = mel_config(hp.frontend);
    // The band is fixed and replaces whatever mel_config derived from the record.
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    // Replaces the window name from the record: "hann" and "hann_periodic" both pass validation
    // and both end up as the symmetric window.
    c.window = "hann_symmetric";
    c.ceil_frames = true;
    return c;
}

} // namespace sortformer
} // namespace velora
