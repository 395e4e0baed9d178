/*
 * Turns the GGUF metadata of a model into a checked hyper-parameter record and derives the frame
 * arithmetic from it. Reading comes first and validation second, so the checks see every field
 * filled, and the first failure in either ends the load with its status. The functions after that
 * are pure arithmetic on the record: sample counts to encoder frames, the reach of the stacked
 * attention windows, and the longest clip in milliseconds. They clamp or widen their intermediate
 * values, and the duration limit tolerates a record whose read stopped early.
 */
#include "arch/moonshine_streaming/hparams.h"

#include <algorithm>
#include <climits>

#include "common/load/plain_kv.h"
#include "common/moonshine_decoder/special_ids.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace moonshine_streaming {
namespace {

constexpr const char *k_caller = "moonshine_streaming";
// Second bound of max_audio_ms, independent of the frame length. It becomes the smaller one once
// frame_len exceeds 1000, because a position then spans more than 250 ms.
constexpr int64_t k_ms_per_position = 250;

// Fills hp in key order and stops at the first failing read, so after an error the record holds
// the values read so far and defaults for the rest. The order matters where one field is the
// default of another: the head counts must precede the n_kv_heads keys, and enc_d_model must
// precede encoder_hidden_size.
velora_status read_keys(const gguf_context *ctx, MoonshineStreamingHParams &hp) {
    const char *c = k_caller;
    velora_status st;
#define MS_TRY(expr)                                                                                                   \
    if ((st = (expr)) != VELORA_OK) return st
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.encoder.n_layers", c, hp.enc_n_layers));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.encoder.d_model", c, hp.enc_d_model));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.encoder.n_heads", c, hp.enc_n_heads));
    MS_TRY(
        read_optional_u32_kv(ctx, "stt.moonshine_streaming.encoder.n_kv_heads", c, hp.enc_n_heads, hp.enc_n_kv_heads));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.encoder.head_dim", c, hp.enc_head_dim));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.encoder.ffn_dim", c, hp.enc_ffn_dim));
    MS_TRY(read_required_string_kv(ctx, "stt.moonshine_streaming.encoder.activation", c, hp.enc_activation));
    MS_TRY(read_required_f32_kv(ctx, "stt.moonshine_streaming.encoder.frame_ms", c, hp.frame_ms));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.encoder.frame_len", c, hp.frame_len));
    MS_TRY(read_required_u32_array_kv(ctx, "stt.moonshine_streaming.encoder.sliding_windows", c, hp.sliding_windows));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.n_layers", c, hp.dec_n_layers));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.d_model", c, hp.dec_d_model));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.n_heads", c, hp.dec_n_heads));
    MS_TRY(
        read_optional_u32_kv(ctx, "stt.moonshine_streaming.decoder.n_kv_heads", c, hp.dec_n_heads, hp.dec_n_kv_heads));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.head_dim", c, hp.dec_head_dim));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.ffn_dim", c, hp.dec_ffn_dim));
    MS_TRY(read_required_string_kv(ctx, "stt.moonshine_streaming.decoder.activation", c, hp.dec_activation));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.vocab_size", c, hp.vocab_size));
    MS_TRY(read_required_u32_kv(ctx, "stt.moonshine_streaming.decoder.max_position_embeddings", c, hp.max_positions));
    MS_TRY(read_optional_bool_kv(ctx, "stt.moonshine_streaming.decoder.tie_word_embeddings", c, false,
                                 hp.tie_word_embeddings));
    // Token ids read as unsigned values into signed fields: 2^31 and above turn negative and are
    // refused by the validation.
    const struct {
        const char *key;
        int32_t *out;
    } ids[] = {{"stt.moonshine_streaming.bos_token_id", &hp.bos_token_id},
               {"stt.moonshine_streaming.eos_token_id", &hp.eos_token_id},
               {"stt.moonshine_streaming.pad_token_id", &hp.pad_token_id},
               {"stt.moonshine_streaming.decoder_start_token_id", &hp.decoder_start_token_id}};
    // The value goes through an unsigned local, so a signed field is written only after a
    // successful read. Any result other than 1 is refused, which gives a missing key and a key of
    // another type the same message.
    for (const auto &id : ids) {
        uint32_t v = 0;
        const int r = read_uint32_kv(ctx, id.key, v);
        if (r != 1) {
            log_msg(VELORA_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", c, id.key);
            return VELORA_ERR_GGUF_LOAD;
        }
        *id.out = static_cast<int32_t>(v);
    }
    MS_TRY(
        read_optional_f32_kv(ctx, "stt.moonshine_streaming.partial_rotary_factor", c, 0.8f, hp.partial_rotary_factor));
    MS_TRY(read_optional_f32_kv(ctx, "stt.moonshine_streaming.rope_theta", c, 10000.0f, hp.rope_theta));
    MS_TRY(read_optional_bool_kv(ctx, "stt.moonshine_streaming.attention_bias", c, false, hp.attention_bias));
    MS_TRY(read_optional_u32_kv(ctx, "stt.moonshine_streaming.pad_head_dim_to_multiple_of", c, 0,
                                hp.pad_head_dim_to_multiple_of));
    MS_TRY(read_optional_f32_kv(ctx, "stt.moonshine_streaming.cmvn_eps", c, 1e-6f, hp.cmvn_eps));
    // An absent key takes the encoder width just read, so the equality check in validate can only
    // fail for a file that states a different size.
    MS_TRY(read_optional_u32_kv(ctx, "stt.moonshine_streaming.encoder_hidden_size", c, hp.enc_d_model,
                                hp.encoder_hidden_size));
    MS_TRY(read_optional_bool_kv(ctx, "stt.moonshine_streaming.adapter_has_proj", c, false, hp.adapter_has_proj));
    MS_TRY(read_required_string_kv(ctx, "stt.frontend.type", c, hp.frontend_type));
    MS_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", c, hp.sample_rate));
    MS_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", c, false, hp.lang_detect));
    MS_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", c, false, hp.translate));
    MS_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", c, false, hp.timestamps));
    // Unlike the other capability flags, this one defaults to true, so a file without the key
    // still counts as streaming.
    MS_TRY(read_optional_bool_kv(ctx, "stt.capability.streaming", c, true, hp.streaming));
#undef MS_TRY
    return VELORA_OK;
}

// Checks run from basic to dependent: the sizes are proved positive before they are multiplied,
// cast to unsigned or used as a length. Each refusal returns at once, so a file with several
// problems reports just the first.
velora_status validate(const MoonshineStreamingHParams &hp) {
    const char *c = k_caller;
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1)
        return refuse_load(c, "encoder hparams must be positive");
    // The product is taken in 64 bits because two positive 32-bit factors can exceed the int32
    // range. The encoder may be wider than its heads together (d_model 320 with 8 heads of 32
    // passes), whereas the decoder below needs exact equality.
    if (static_cast<uint64_t>(hp.enc_d_model) <
        static_cast<uint64_t>(hp.enc_n_heads) * static_cast<uint64_t>(hp.enc_head_dim))
        return refuse_load(c, "encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model, hp.enc_n_heads,
                           hp.enc_head_dim);
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 || hp.dec_ffn_dim < 1 ||
        hp.max_positions < 1 || hp.vocab_size < 1)
        return refuse_load(c, "decoder hparams must be positive");
    if (static_cast<int64_t>(hp.dec_d_model) != static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim)
        return refuse_load(c, "decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model, hp.dec_n_heads,
                           hp.dec_head_dim);
    if (hp.enc_activation != "gelu")
        return refuse_load(c, "only \"gelu\" encoder activation supported (got \"%s\")", hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return refuse_load(c, "only \"silu\" decoder activation supported (got \"%s\")", hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return refuse_load(
            c, "tie_word_embeddings=true is not supported (reference always carries a separate proj_out.weight)");
    if (hp.attention_bias) return refuse_load(c, "attention_bias=true is not supported");
    // Written as a negated range so that NaN is refused too: both comparisons are false for it,
    // and the negation turns that into an error.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return refuse_load(c, "invalid partial_rotary_factor=%g (expected (0, 1])",
                           static_cast<double>(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return refuse_load(c, "unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    // max_audio_ms depends on this rate: its division by 4 is the conversion from samples to
    // milliseconds at 16 samples per millisecond.
    if (hp.sample_rate != 16000) return refuse_load(c, "unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    // Four input frames make one encoder frame: a frame length whose fourfold overflows the sample
    // arithmetic is as invalid as none.
    if (hp.frame_len < 1 || hp.frame_len > INT32_MAX / 4)
        return refuse_load(c, "invalid encoder frame_len=%d", hp.frame_len);
    // The table is flat, with left at the even and right at the odd indices, so layer i owns
    // entries 2i and 2i + 1. A table of 6 layers must hold exactly 12 values.
    if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers))
        return refuse_load(c, "encoder.sliding_windows length %zu != 2 * n_layers (%d)", hp.sliding_windows.size(),
                           hp.enc_n_layers);
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return refuse_load(c, "encoder_hidden_size (%d) disagrees with encoder.d_model (%d)", hp.encoder_hidden_size,
                           hp.enc_d_model);
    return moonshine_decoder::check_special_ids(c, "stt.moonshine_streaming", hp.bos_token_id, hp.eos_token_id,
                                                hp.pad_token_id, hp.decoder_start_token_id, hp.vocab_size);
}

// The sum over layers of max(window - 1, 0) for one side (0 left, 1 right); each window is bounded
// by the frame limit, past which a wider window sees nothing more.
int32_t context_sum(const MoonshineStreamingHParams &hp, size_t side) {
    int64_t sum = 0;
    // At least 1, so a record without a valid position count still gives a usable bound.
    const int64_t cap = std::max<int64_t>(hp.max_positions, 1);
    // Starting at side and stepping by two keeps to one half of the pairs. A window of 0 or 1 adds
    // nothing.
    for (size_t i = side; i < hp.sliding_windows.size(); i += 2)
        sum += std::min<int64_t>(std::max<int64_t>(hp.sliding_windows[i] - 1, 0), cap);
    // Half of INT32_MAX leaves room for a caller to add the left and right contexts in 32 bits
    // without overflow.
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX / 2));
}

} // namespace

velora_status read_optional_u32_kv(const gguf_context *ctx, const char *key, const char *caller, int32_t dflt,
                                   int32_t &out) {
    return load_common::read_plain_optional_u32(ctx, key, caller, dflt, out);
}

velora_status read_optional_f32_kv(const gguf_context *ctx, const char *key, const char *caller, float dflt,
                                   float &out) {
    return load_common::read_plain_optional_f32(ctx, key, caller, dflt, out);
}

velora_status read_required_u32_array_kv(const gguf_context *ctx, const char *key, const char *caller,
                                         std::vector<int32_t> &out) {
    return load_common::read_plain_required_int_array(ctx, key, caller, out);
}

velora_status read_moonshine_streaming_hparams(const gguf_context *ctx, MoonshineStreamingHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // A nonzero status returns here, so validate does not see a partly filled record.
    if (velora_status st = read_keys(ctx, hp)) return st;
    return validate(hp);
}

// Each of the two halvings rounds up. With frame_len 80, 16000 samples give f = 200, then 100,
// then 50 frames; 400 samples give f = 5, then 3, then 2.
int32_t encoder_t_enc(const MoonshineStreamingHParams &hp, int64_t n_samples) {
    // The frame_len test also protects the division below from a zero divisor.
    if (n_samples <= 0 || hp.frame_len < 1 || n_samples < hp.frame_len) return 0;
    // Samples past the last whole input frame are dropped by this division, so a caller that wants
    // them counted must pad first, as the offline run does.
    const int64_t f = n_samples / hp.frame_len;
    const int64_t t = (((f + 1) / 2) + 1) / 2;
    // Saturates instead of wrapping, so an extremely long input still compares as greater than the
    // frame limit.
    return t > INT32_MAX ? INT32_MAX : static_cast<int32_t>(t);
}

int64_t samples_per_encoder_frame(const MoonshineStreamingHParams &hp) {
    // Widened before the multiplication, so the result is exact even for a frame length that has
    // not been validated.
    return 4 * static_cast<int64_t>(hp.frame_len);
}

int32_t left_context(const MoonshineStreamingHParams &hp) { return context_sum(hp, 0); }
int32_t right_context(const MoonshineStreamingHParams &hp) { return context_sum(hp, 1); }

int64_t max_audio_ms(const MoonshineStreamingHParams &hp) {
    // The model loader calls this even when reading the keys failed, so unset fields must give 0.
    if (hp.max_positions < 1 || hp.frame_len < 1) return 0;
    const uint64_t P = static_cast<uint64_t>(hp.max_positions);
    // One position is an encoder frame of 4 x frame_len samples, which at 16 kHz lasts frame_len /
    // 4 ms. With P = 4096 and frame_len = 80 this is 81920 ms, below the other bound of 1024000
    // ms. Multiplying before dividing loses less than one millisecond in total, and the product of
    // two positive int32 values fits in 64 bits.
    const uint64_t by_frames = P * static_cast<uint64_t>(hp.frame_len) / 4;
    return static_cast<int64_t>(std::min(by_frames, P * k_ms_per_position));
}

} // namespace moonshine_streaming
} // namespace velora
