// The medasr metadata: the encoder keys and their invariants, the CTC keys, then the front end.
#include "arch/medasr/hparams.h"

#include "gguf.h"
#include "metadata.h"

namespace velora {
namespace medasr {
namespace {

constexpr const char *k_caller = "medasr";

velora_status read_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    return read_required_u32_kv(ctx, key, k_caller, out);
}

// Reads the keys through a table and then checks them together. Fields are written as they are
// read, so after a refusal hp is partly filled and must not be used. A layer count of zero passes
// and yields a graph without blocks.
velora_status read_encoder(const gguf_context *ctx, MedAsrHParams &hp) {
    const std::string e = "stt.medasr.encoder.";
    // Exactly one of the three pointers is set in a row, and it selects the reader. The string is
    // the fallback branch, so a row with none set would dereference null.
    struct Key {
        const char *name;
        int32_t *u32;
        float *f32;
        std::string *str;
    };
    const Key keys[] = {{"n_layers", &hp.n_layers, nullptr, nullptr},
                        {"hidden", &hp.hidden, nullptr, nullptr},
                        {"n_heads", &hp.n_heads, nullptr, nullptr},
                        {"n_kv_heads", &hp.n_kv_heads, nullptr, nullptr},
                        {"head_dim", &hp.head_dim, nullptr, nullptr},
                        {"intermediate", &hp.intermediate, nullptr, nullptr},
                        {"hidden_act", nullptr, nullptr, &hp.hidden_act},
                        {"conv_kernel", &hp.conv_kernel, nullptr, nullptr},
                        {"conv_residual_w0", nullptr, &hp.conv_residual_w0, nullptr},
                        {"conv_residual_w1", nullptr, &hp.conv_residual_w1, nullptr},
                        {"ff_residual_w0", nullptr, &hp.ff_residual_w0, nullptr},
                        {"ff_residual_w1", nullptr, &hp.ff_residual_w1, nullptr},
                        {"layer_norm_eps", nullptr, &hp.layer_norm_eps, nullptr},
                        {"max_pos_emb", &hp.max_pos_emb, nullptr, nullptr},
                        {"batch_norm_momentum", nullptr, &hp.batch_norm_momentum, nullptr},
                        {"rope_theta", nullptr, &hp.rope_theta, nullptr},
                        {"rope_type", nullptr, nullptr, &hp.rope_type},
                        {"num_mel_bins", &hp.num_mel_bins, nullptr, nullptr},
                        {"sub_kernel", &hp.sub_kernel, nullptr, nullptr},
                        {"sub_stride", &hp.sub_stride, nullptr, nullptr},
                        {"sub_channels", &hp.sub_channels, nullptr, nullptr},
                        {"sub_n_layers", &hp.sub_n_layers, nullptr, nullptr}};
    for (const Key &k : keys) {
        const std::string key = e + k.name;
        velora_status st;
        if (k.u32 != nullptr)
            st = read_u32(ctx, key.c_str(), *k.u32);
        else if (k.f32 != nullptr)
            st = read_required_f32_kv(ctx, key.c_str(), k_caller, *k.f32);
        else
            st = read_required_string_kv(ctx, key.c_str(), k_caller, *k.str);
        if (st != VELORA_OK) return st;
    }
    // The test for n_heads < 1 comes first so that the remainder never divides by zero. A hidden
    // size of 512 passes with 8 heads and fails with 7, which leaves 1. A hidden size of 0 also
    // passes here and is caught by the size check further down.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0)
        return refuse_load(k_caller, "invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    // The catalogue binds two convolutions, subsample() runs both, and encoder_frames() applies
    // the length formula twice, so another layer count would need changes in those places as well.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2)
        return refuse_load(k_caller,
                           "unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                           hp.sub_n_layers, hp.sub_stride);
    // rotary_attention passes no frequency factors and a scale of 1, which fits the unscaled
    // rotary embedding alone.
    if (hp.rope_type != "default")
        return refuse_load(k_caller, "unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    // Sizes that shape tensors and graph operations: a zero or negative one cannot be built.
    if (hp.n_layers < 0 || hp.hidden < 1 || hp.intermediate < 1 || hp.conv_kernel < 1 || hp.sub_kernel < 1 ||
        hp.sub_channels < 1 || hp.num_mel_bins < 1)
        return refuse_load(k_caller,
                           "encoder sizes must be positive (n_layers=%d, hidden=%d, intermediate=%d, conv_kernel=%d, "
                           "sub_kernel=%d, sub_channels=%d, num_mel_bins=%d)",
                           hp.n_layers, hp.hidden, hp.intermediate, hp.conv_kernel, hp.sub_kernel, hp.sub_channels,
                           hp.num_mel_bins);
    return VELORA_OK;
}

velora_status read_ctc(const gguf_context *ctx, MedAsrHParams &hp) {
    velora_status st = read_u32(ctx, "stt.medasr.ctc.vocab_size", hp.vocab_size);
    if (st == VELORA_OK) st = read_u32(ctx, "stt.medasr.ctc.blank_id", hp.blank_id);
    if (st != VELORA_OK) return st;
    // The size is settled before the blank id is checked against it.
    if (hp.vocab_size < 1) return refuse_load(k_caller, "stt.medasr.ctc.vocab_size must be positive");
    return check_token_id(k_caller, "stt.medasr.ctc.blank_id", hp.blank_id, hp.vocab_size);
}

// The kit's readers under the family's name, with every key the file must hold required: the
// optional strings of the layout (pad mode, mel norm) are required here, and the dither and
// pre-emphasis, which a medasr file does not carry, take their defaults.
FrontendKeyReaders medasr_readers(const gguf_context *ctx) {
    // Starts from the shared readers and replaces two of them. The replacements capture the ctx
    // pointer, so the returned set may be used only while the metadata context is alive.
    FrontendKeyReaders r = core_frontend_readers(ctx, k_caller);
    // The default argument is left unnamed and ignored, which turns a missing string into a
    // refusal.
    r.optional_string = [ctx](const char *key, const char *, std::string &out) {
        return read_required_string_kv(ctx, key, k_caller, out);
    };
    r.f32 = [ctx](const char *key, float dflt, float &out) {
        // Only an absent key takes the default; one that is present still goes through the
        // required reader and can fail there.
        if (gguf_find_key(ctx, key) < 0) {
            out = dflt;
            return VELORA_OK;
        }
        return read_required_f32_kv(ctx, key, k_caller, out);
    };
    return r;
}

// Must run after read_encoder, because the last check compares num_mel_bins, which that function
// fills.
velora_status read_frontend(const gguf_context *ctx, MedAsrHParams &hp) {
    velora_status st = read_frontend_keys(medasr_readers(ctx), k_frontend_type | k_frontend_layout, hp.fe);
    const struct {
        const char *key;
        float *out;
    } reals[] = {{"stt.frontend.log_clamp_min", &hp.log_clamp_min},
                 {"stt.frontend.mel_lower_hz", &hp.mel_lower_hz},
                 {"stt.frontend.mel_upper_hz", &hp.mel_upper_hz}};
    // Once st holds a failure the remaining keys are skipped, so the first error is the one
    // returned.
    for (const auto &k : reals)
        if (st == VELORA_OK) st = read_required_f32_kv(ctx, k.key, k_caller, *k.out);
    if (st != VELORA_OK) return st;
    FrontendRules rules;
    rules.band = false; // the filter bank is the file's own
    if ((st = validate_frontend(hp.fe, rules, k_caller)) != VELORA_OK) return st;
    // The first subsampling projection reads num_mel_bins values of every mel frame.
    if (hp.num_mel_bins != hp.fe.num_mels)
        return refuse_load(k_caller, "stt.medasr.encoder.num_mel_bins=%d differs from stt.frontend.num_mels=%d",
                           hp.num_mel_bins, hp.fe.num_mels);
    return VELORA_OK;
}

} // namespace

// The order matters: the front end is checked against values from the encoder keys. The first
// failure ends the chain, and hp may then hold a mix of read and default values.
velora_status read_medasr_hparams(const gguf_context *ctx, MedAsrHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_encoder(ctx, hp);
    if (st == VELORA_OK) st = read_ctc(ctx, hp);
    if (st == VELORA_OK) st = read_frontend(ctx, hp);
    return st;
}

int32_t subsampled_frames(const MedAsrHParams &hp, int32_t n) {
    // The guard is more than a shortcut. Integer division truncates toward zero, so 4 frames with
    // a kernel of 5 and stride 2 would give (4 - 5) / 2 + 1 = 1, a frame that does not exist.
    if (n < hp.sub_kernel || hp.sub_stride < 1) return 0;
    return (n - hp.sub_kernel) / hp.sub_stride + 1;
}

int32_t encoder_frames(const MedAsrHParams &hp, int32_t n_mel) {
    // For a kernel of 5 and stride 2, 100 mel frames become 48 and then 22. A zero from the inner
    // call stays zero, since the kernel is at least 1 after loading.
    return subsampled_frames(hp, subsampled_frames(hp, n_mel));
}

int64_t medasr_ms_per_encoder_frame(const MedAsrHParams &hp) {
    if (hp.fe.hop_length <= 0 || hp.fe.sample_rate <= 0) return 0;
    // Used when the subsampling fields are not set; it equals two layers of stride 2, the one
    // shape read_encoder accepts.
    int32_t factor = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        factor = 1;
        for (int32_t i = 0; i < hp.sub_n_layers; ++i)
            factor *= hp.sub_stride;
    }
    // Widened to 64 bits first and divided last, so that precision is lost once. A hop of 160 at
    // 16000 Hz gives 160 * 4 * 1000 / 16000 = 40 ms; a hop of 256 at 22050 Hz gives 46.4, cut to
    // 46.
    return static_cast<int64_t>(hp.fe.hop_length) * factor * 1000 / hp.fe.sample_rate;
}

// Multiplies the truncated frame length, so a fractional one makes the limit slightly short rather
// than long. At 40 ms, 512 positions give 20480 ms. Zero means that no limit could be derived, not
// that no audio fits.
int64_t medasr_max_audio_ms(const MedAsrHParams &hp) {
    const int64_t frame = medasr_ms_per_encoder_frame(hp);
    if (frame < 1 || hp.max_pos_emb < 1) return 0;
    return frame * hp.max_pos_emb;
}

} // namespace medasr
} // namespace velora
