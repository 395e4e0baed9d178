/*
 * Turns the metadata of an open GGUF file into a hyper-parameter record and refuses combinations
 * the moonshine graphs cannot run. Reading comes first and stops at the first key that fails; the
 * checks then run over the complete record, in an order where later ones lean on earlier ones. The
 * record that passes supplies the encoder and decoder geometry, the token ids and the stem's
 * length arithmetic. Counting the frames of a clip needs just that record, with no GGUF context.
 */
#include "arch/moonshine/hparams.h"

#include "common/load/plain_kv.h"
#include "common/moonshine_decoder/special_ids.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace moonshine {
namespace {

constexpr const char *k_caller = "moonshine";
// Decoder positions accepted, far above the 194 to 448 of the published checkpoints: the KV cache
// holds this many rows per layer.
constexpr int32_t k_max_positions = 4096;
// Largest head-width padding multiple: fused attention kernels want widths of 32 to 256.
constexpr int32_t k_max_head_pad_multiple = 256;

velora_status req_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    return read_required_u32_kv(ctx, key, k_caller, out);
}

velora_status req_str(const gguf_context *ctx, const char *key, std::string &out) {
    return read_required_string_kv(ctx, key, k_caller, out);
}

// Copies keys into hp in sequence and returns the first failing status, so after a failure hp
// holds the values read so far and defaults for the rest. No value is judged here; that waits for
// validate, which compares fields with each other and so needs them all read.
velora_status read_keys(const gguf_context *ctx, MoonshineHParams &hp) {
    velora_status st;
// Returns from read_keys itself on failure, through the local st; the #undef after the last read
// keeps the macro out of the rest of the file.
#define MS_TRY(expr)                                                                                                   \
    if ((st = (expr)) != VELORA_OK) return st
    MS_TRY(req_u32(ctx, "stt.moonshine.encoder.n_layers", hp.enc_n_layers));
    MS_TRY(req_u32(ctx, "stt.moonshine.encoder.d_model", hp.enc_d_model));
    MS_TRY(req_u32(ctx, "stt.moonshine.encoder.n_heads", hp.enc_n_heads));
    // The fallback is the head count read just above, so this must stay after enc_n_heads: a file
    // with 8 heads and no n_kv_heads key gets 8 here. The decoder's pair depends on the same
    // order.
    MS_TRY(load_common::read_plain_optional_u32(ctx, "stt.moonshine.encoder.n_kv_heads", k_caller, hp.enc_n_heads,
                                                hp.enc_n_kv_heads));
    MS_TRY(req_u32(ctx, "stt.moonshine.encoder.ffn_dim", hp.enc_ffn_dim));
    MS_TRY(req_str(ctx, "stt.moonshine.encoder.activation", hp.enc_activation));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder.n_layers", hp.dec_n_layers));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder.d_model", hp.dec_d_model));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder.n_heads", hp.dec_n_heads));
    MS_TRY(load_common::read_plain_optional_u32(ctx, "stt.moonshine.decoder.n_kv_heads", k_caller, hp.dec_n_heads,
                                                hp.dec_n_kv_heads));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder.ffn_dim", hp.dec_ffn_dim));
    MS_TRY(req_str(ctx, "stt.moonshine.decoder.activation", hp.dec_activation));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder.vocab_size", hp.vocab_size));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder.max_position_embeddings", hp.max_positions));
    // A missing key counts as tied, the one setting validate accepts.
    MS_TRY(load_common::read_plain_optional_bool(ctx, "stt.moonshine.decoder.tie_word_embeddings", k_caller, true,
                                                 hp.tie_word_embeddings));
    MS_TRY(req_u32(ctx, "stt.moonshine.bos_token_id", hp.bos_token_id));
    MS_TRY(req_u32(ctx, "stt.moonshine.eos_token_id", hp.eos_token_id));
    MS_TRY(req_u32(ctx, "stt.moonshine.pad_token_id", hp.pad_token_id));
    MS_TRY(req_u32(ctx, "stt.moonshine.decoder_start_token_id", hp.decoder_start_token_id));
    MS_TRY(load_common::read_plain_optional_f32(ctx, "stt.moonshine.partial_rotary_factor", k_caller, 0.9f,
                                                hp.partial_rotary_factor));
    MS_TRY(load_common::read_plain_optional_f32(ctx, "stt.moonshine.rope_theta", k_caller, 10000.0f, hp.rope_theta));
    MS_TRY(
        load_common::read_plain_optional_bool(ctx, "stt.moonshine.attention_bias", k_caller, false, hp.attention_bias));
    // The fallback 0 stands for a file that asks for no padding multiple.
    MS_TRY(load_common::read_plain_optional_u32(ctx, "stt.moonshine.pad_head_dim_to_multiple_of", k_caller, 0,
                                                hp.pad_head_dim_to_multiple_of));
    // The stem arrays are taken at whatever length the file gives; validate insists on three
    // entries before it indexes them.
    MS_TRY(load_common::read_plain_required_int_array(ctx, "stt.moonshine.conv_stem.channels", k_caller,
                                                      hp.stem_channels));
    MS_TRY(load_common::read_plain_required_int_array(ctx, "stt.moonshine.conv_stem.kernel_sizes", k_caller,
                                                      hp.stem_kernel_sizes));
    MS_TRY(
        load_common::read_plain_required_int_array(ctx, "stt.moonshine.conv_stem.strides", k_caller, hp.stem_strides));
    MS_TRY(load_common::read_plain_optional_u32(ctx, "stt.moonshine.conv_stem.groupnorm_num_groups", k_caller, 1,
                                                hp.groupnorm_groups));
    MS_TRY(load_common::read_plain_optional_f32(ctx, "stt.moonshine.conv_stem.groupnorm_eps", k_caller, 1e-5f,
                                                hp.groupnorm_eps));
    MS_TRY(req_str(ctx, "stt.frontend.type", hp.frontend_type));
    MS_TRY(req_u32(ctx, "stt.frontend.sample_rate", hp.sample_rate));
    MS_TRY(load_common::read_plain_optional_bool(ctx, "stt.capability.lang_detect", k_caller, false, hp.lang_detect));
    MS_TRY(load_common::read_plain_optional_bool(ctx, "stt.capability.translate", k_caller, false, hp.translate));
    MS_TRY(load_common::read_plain_optional_bool(ctx, "stt.capability.timestamps", k_caller, false, hp.timestamps));
#undef MS_TRY
    return VELORA_OK;
}

// Returns at the first broken rule, so one load reports one problem. The order matters: positive
// values are established before they serve as divisors, and array sizes before the arrays are
// indexed.
velora_status validate(const MoonshineHParams &hp) {
    // Must precede the modulo below, which would divide by zero for a head count of 0.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    // Each head gets an equal share of the width: 288 over 8 heads gives 36, while 290 over 8
    // leaves a remainder of 2 and is refused.
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return refuse_load(k_caller, "enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 || hp.max_positions < 1 ||
        hp.vocab_size < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return refuse_load(k_caller, "dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
    // Encoder output feeds the decoder's cross-attention at its own width, so the two sides have
    // to agree.
    if (hp.enc_d_model != hp.dec_d_model)
        return refuse_load(k_caller, "encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                           hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu")
        return refuse_load(k_caller, "only \"gelu\" encoder activation is supported (got \"%s\")",
                           hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return refuse_load(k_caller, "only \"silu\" decoder activation is supported (got \"%s\")",
                           hp.dec_activation.c_str());
    // The output head reuses the token embedding, so a file that declares a separate head has no
    // place to put it.
    if (!hp.tie_word_embeddings)
        return refuse_load(
            k_caller, "stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
    if (hp.attention_bias)
        return refuse_load(k_caller,
                           "stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    // Written as a negated range so that NaN is refused too: both comparisons are false for NaN,
    // and a plain test for values outside the range would let it through.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return refuse_load(k_caller, "invalid partial_rotary_factor=%g (expected (0, 1])",
                           static_cast<double>(hp.partial_rotary_factor));
    // Bounds the decode as well as the cache, since the run hook uses max_positions as its
    // position cap.
    if (hp.max_positions > k_max_positions)
        return refuse_load(k_caller, "stt.moonshine.decoder.max_position_embeddings=%d is too large (at most %d)",
                           hp.max_positions, k_max_positions);
    if (hp.pad_head_dim_to_multiple_of > k_max_head_pad_multiple)
        return refuse_load(k_caller, "stt.moonshine.pad_head_dim_to_multiple_of=%d is too large (at most %d)",
                           hp.pad_head_dim_to_multiple_of, k_max_head_pad_multiple);
    // The rotation turns pairs of dimensions: a width that rounds to nothing leaves the positions
    // unused, and an odd one cannot be rotated as the checkpoint was.
    const struct {
        const char *side;
        int32_t d_model, n_heads;
    } sides[] = {{"encoder", hp.enc_d_model, hp.enc_n_heads}, {"decoder", hp.dec_d_model, hp.dec_n_heads}};
    // Both sides share one partial_rotary_factor but may differ in head count, so each width is
    // checked by itself; the side name goes into the error line.
    for (const auto &side : sides) {
        // Exact, because both divisibility checks have already passed.
        const int32_t head_dim = side.d_model / side.n_heads;
        // The cast truncates: a head of 36 at factor 0.9 gives 32.4 and so 32, which passes; a
        // head of 48 gives 43.2 and so 43, which is odd and refused.
        const int32_t width = static_cast<int32_t>(static_cast<float>(head_dim) * hp.partial_rotary_factor);
        if (width < 2 || width % 2 != 0)
            return refuse_load(
                k_caller, "%s rotary width %d (head_dim %d x partial_rotary_factor %g) must be even and at least 2",
                side.side, width, head_dim, static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw")
        return refuse_load(k_caller, "unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    // Clips arrive as bare samples with no resampling in the run hook, so the rate the model
    // expects is pinned here.
    if (hp.sample_rate != 16000)
        return refuse_load(k_caller, "unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // Everything below indexes entries 0 to 2, which is in bounds after this check.
    if (hp.stem_channels.size() != 3 || hp.stem_kernel_sizes.size() != 3 || hp.stem_strides.size() != 3)
        return refuse_load(k_caller, "conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                           hp.stem_channels.size(), hp.stem_kernel_sizes.size(), hp.stem_strides.size());
    // A kernel or stride of zero or less would divide by zero or run backwards in the stem's length
    // arithmetic.
    for (size_t i = 0; i < 3; ++i)
        if (hp.stem_kernel_sizes[i] < 1 || hp.stem_strides[i] < 1 || hp.stem_channels[i] < 1)
            return refuse_load(
                k_caller,
                "conv stem kernel sizes, strides and channels must be positive (kernel_sizes=[%d, %d, %d], "
                "strides=[%d, %d, %d], channels=[%d, %d, %d])",
                hp.stem_kernel_sizes[0], hp.stem_kernel_sizes[1], hp.stem_kernel_sizes[2], hp.stem_strides[0],
                hp.stem_strides[1], hp.stem_strides[2], hp.stem_channels[0], hp.stem_channels[1], hp.stem_channels[2]);
    // The first stage's width and the last stage's width must equal the encoder's; the middle
    // entry may differ, so [288, 576, 288] fits an encoder of width 288.
    if (hp.stem_channels[0] != hp.enc_d_model || hp.stem_channels[2] != hp.enc_d_model)
        return refuse_load(k_caller, "conv stem channels [%d, %d, %d] disagree with enc_d_model=%d",
                           hp.stem_channels[0], hp.stem_channels[1], hp.stem_channels[2], hp.enc_d_model);
    if (hp.groupnorm_groups != 1)
        return refuse_load(k_caller, "only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_groups);
    // Comes last because the ids are checked against vocab_size, already known to be at least 1.
    return moonshine_decoder::check_special_ids(k_caller, "stt.moonshine", hp.bos_token_id, hp.eos_token_id,
                                                hp.pad_token_id, hp.decoder_start_token_id, hp.vocab_size);
}

} // namespace

velora_status read_moonshine_hparams(const gguf_context *ctx, MoonshineHParams &hp) {
    // Tells a caller's mistake apart from a bad file, which comes back as a load error from the
    // steps below.
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_keys(ctx, hp);
    if (st != VELORA_OK) return st;
    return validate(hp);
}

// Applies the length rule of an unpadded convolution once per stem stage. With kernels 127, 7, 3
// and strides 64, 3, 2, a clip of 16000 samples becomes 249, then 81, then 40 frames.
int32_t encoder_frames(const MoonshineHParams &hp, int64_t n_samples) {
    // Lets the function answer 0 for a record that was never filled, instead of indexing empty
    // vectors.
    if (hp.stem_kernel_sizes.size() < 3 || hp.stem_strides.size() < 3) return 0;
    int64_t len = n_samples;
    for (size_t i = 0; i < 3; ++i) {
        const int64_t k = hp.stem_kernel_sizes[i], s = hp.stem_strides[i];
        // Tested at each stage, since a clip can pass the first kernel and still be too short for
        // a later one. Because k is at least 1, a zero or negative length also ends here, and the
        // subtraction below never goes negative.
        if (k < 1 || s < 1 || len < k) return 0;
        len = (len - k) / s + 1;
    }
    // The arithmetic is 64-bit; a count that does not fit the 32-bit result is reported as 0, like
    // a clip that is too short, rather than wrapped.
    return len > INT32_MAX ? 0 : static_cast<int32_t>(len);
}

} // namespace moonshine
} // namespace velora
