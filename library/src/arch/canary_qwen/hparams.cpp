/*
 * Fills the family's hyper-parameters from GGUF metadata and refuses a file whose values the
 * graphs could not be built from. Reading runs encoder, perception, decoder, front end, and
 * validation comes last because its checks compare values across those groups. The shared
 * front-end reader is reused through a table of callbacks, three of which are replaced to change
 * which keys are required. Token ids are checked in a separate call, since the end token comes
 * from the tokenizer and not from the keys read here.
 */
#include "arch/canary_qwen/hparams.h"

#include <cmath>
#include <cstring>
#include <string>

#include "common/audio/frontend_keys.h"
#include "common/llm/decoder_keys.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace canary_qwen {
namespace {

constexpr const char *k_caller = "canary_qwen";
constexpr const char *k_prefix = "stt.canary_qwen.";
constexpr const char *k_locator_key = "stt.canary_qwen.perception.audio_locator_id";

// The front-end keys the family requires: the geometry, pre-emphasis, band, padding and
// normalisation. The window and dither are not part of its files; when present they are read and
// checked like every other key.
velora_status read_frontend(const gguf_context *ctx, FrontendHParams &fe) {
    FrontendKeyReaders r = core_frontend_readers(ctx, k_caller);
    // The replaced callbacks forward to this untouched copy, captured by value. Forwarding to r
    // itself would make them call their own replacements.
    const FrontendKeyReaders core = r;
    // Turns the window from a required key into an optional one: an absent key yields "hann",
    // while a present one still has to pass the rules below.
    r.string = [core](const char *key, std::string &out) {
        if (std::strcmp(key, "stt.frontend.window") == 0) return core.optional_string(key, "hann", out);
        return core.string(key, out);
    };
    // The dither also becomes optional, but with its own default: an absent key gives 0 whatever
    // dflt the shared reader passes. A result of 2 means the key exists with another type, which
    // refuses the load instead of falling back.
    r.f32 = [ctx, core](const char *key, float dflt, float &out) {
        if (std::strcmp(key, "stt.frontend.dither") == 0) {
            float v = 0.0f;
            const int found = read_float32_kv(ctx, key, v);
            if (found == 2) return refuse_load(k_caller, "optional KV \"%s\" has wrong type", key);
            out = found == 1 ? v : 0.0f;
            return VELORA_OK;
        }
        return core.f32(key, dflt, out);
    };
    // Works the other way round for the padding mode: the shared reader treats it as optional, and
    // here its default is dropped so that a file without the key is refused.
    r.optional_string = [core](const char *key, const char *dflt, std::string &out) {
        if (std::strcmp(key, "stt.frontend.pad_mode") == 0) return core.string(key, out);
        return core.optional_string(key, dflt, out);
    };
    return read_frontend_keys(r, k_frontend_band | k_frontend_layout, fe);
}

// What the NeMo log-mel front end runs: a Hann window no longer than a power-of-two FFT, per-feature
// normalisation, reflect or constant padding.
FrontendRules frontend_rules() {
    FrontendRules r;
    r.fft_power_of_two = true;
    r.dither = FrontendDither::non_negative;
    r.window = {{"hann"}, "\"hann\""};
    r.normalize = {{"per_feature"}, "\"per_feature\""};
    r.pad_mode = {{"reflect", "constant"}, "\"reflect\" and \"constant\""};
    return r;
}

// Each read runs only while st is still OK, so the first failing key decides the status and the
// later ones are not tried. The tie flag alone may be missing and then counts as true.
velora_status read_decoder(const gguf_context *ctx, CanaryQwenHParams &hp) {
    velora_status st = llm::read_decoder_sizes(ctx, "stt.canary_qwen.decoder.", k_caller, llm::record_size_fields(hp));
    if (st == VELORA_OK)
        st = read_required_u32_kv(ctx, "stt.canary_qwen.decoder.max_position_embeddings", k_caller,
                                  hp.dec_max_positions);
    if (st == VELORA_OK)
        st = read_required_u32_kv(ctx, "stt.canary_qwen.decoder.vocab_size", k_caller, hp.dec_vocab_size);
    if (st == VELORA_OK)
        st = read_required_f32_kv(ctx, "stt.canary_qwen.decoder.rms_norm_eps", k_caller, hp.dec_rms_norm_eps);
    if (st == VELORA_OK)
        st = read_required_f32_kv(ctx, "stt.canary_qwen.decoder.rope_theta", k_caller, hp.dec_rope_theta);
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", k_caller, true,
                                   hp.dec_tie_word_embeddings);
    return st;
}

// The family's own checks in their order, then the sizes the graphs, caches and front end are made by.
velora_status validate(const CanaryQwenHParams &hp) {
    const fastconformer::EncoderHParams &e = hp.encoder;
    // The sign test must come first, as it keeps a zero count out of the modulo. With 16 heads, 8
    // key/value heads pass and 6 are refused.
    if (hp.dec_n_kv_heads <= 0 || hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return refuse_load(k_caller, "dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    // The product is taken in 64 bits so that large values from the file cannot overflow before
    // the comparison. For example, 16 heads of 128 need a hidden size of 2048.
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden)
        return refuse_load(k_caller, "dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", hp.dec_n_heads,
                           hp.dec_head_dim, hp.dec_hidden);
    if (hp.perception_output_dim != hp.dec_hidden)
        return refuse_load(k_caller,
                           "perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                           "stream",
                           hp.perception_output_dim, hp.dec_hidden);
    if (hp.audio_locator_id < 0) return refuse_load(k_caller, "audio_locator_id must be >= 0");
    // build_encoder_graph tests the same two values again, so support for another geometry has to
    // be added in both places.
    if (e.subsampling_factor != 8 || e.frontend.num_mels != 128)
        return refuse_load(k_caller, "only subsampling_factor=8 num_mels=128 supported (got %d, %d)",
                           e.subsampling_factor, e.frontend.num_mels);
    // The equalities above do not imply positive sizes: -2 heads of -4 with one key/value head and
    // a hidden size of 8 satisfy them and are stopped only here.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_intermediate < 1 || hp.dec_n_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_vocab_size < 1 || hp.dec_max_positions < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    // Every decoder RMS norm divides by sqrt(mean + eps).
    if (!(std::isfinite(hp.dec_rms_norm_eps) && hp.dec_rms_norm_eps > 0.0f))
        return refuse_load(k_caller, "decoder rms_norm_eps=%g must be finite and positive",
                           static_cast<double>(hp.dec_rms_norm_eps));
    if (!(std::isfinite(hp.dec_rope_theta) && hp.dec_rope_theta > 0.0f))
        return refuse_load(k_caller, "decoder rope_theta=%g must be finite and positive",
                           static_cast<double>(hp.dec_rope_theta));
    if (velora_status st = fastconformer::check_encoder_sizes(e, k_caller)) return st;
    if (velora_status st = validate_frontend(e.frontend, frontend_rules(), k_caller)) return st;
    return fastconformer::check_encoder_geometry(e, k_caller);
}

} // namespace

// On failure hp may be partly filled, because values are stored as they are read; use it only
// after VELORA_OK.
velora_status read_canary_qwen_hparams(const gguf_context *ctx, CanaryQwenHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = fastconformer::read_encoder_hparams(ctx, k_prefix, k_caller, hp.encoder);
    if (st != VELORA_OK) return st;
    // The encoder's catalog is canary's: every bias is part of the file.
    hp.encoder.use_bias = true;
    // A missing width is logged and then taken from the decoder.
    if (read_required_u32_kv(ctx, "stt.canary_qwen.perception.output_dim", k_caller, hp.perception_output_dim) !=
        VELORA_OK)
        hp.perception_output_dim = 0;
    int32_t locator = -1;
    // Only a result of 1 counts as found, so an absent key and an unusable value end in the same
    // error.
    if (read_token_id_kv(ctx, k_locator_key, locator) != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: missing or invalid %s", k_caller, k_locator_key);
        return VELORA_ERR_GGUF_LOAD;
    }
    hp.audio_locator_id = locator;
    if ((st = read_decoder(ctx, hp)) != VELORA_OK) return st;
    // Has to wait for read_decoder, which supplies dec_hidden. A width of 0 written in the file
    // takes this path too, and the equality check in validate then holds by construction.
    if (hp.perception_output_dim == 0) hp.perception_output_dim = hp.dec_hidden;
    if ((st = read_frontend(ctx, hp.encoder.frontend)) != VELORA_OK) return st;
    return validate(hp);
}

// Call this once the tokenizer has set eos_token_id; until then it is -1, which is no valid index.
velora_status check_token_ids(const CanaryQwenHParams &hp) {
    if (velora_status st = check_token_id(k_caller, k_locator_key, hp.audio_locator_id, hp.dec_vocab_size)) return st;
    return check_token_id(k_caller, "tokenizer.ggml.eos_token_id", hp.eos_token_id, hp.dec_vocab_size);
}

// Counts below 1 give 0 frames and never reach the subsampling formula.
int32_t encoder_frames(const CanaryQwenHParams &hp, int32_t n_mel_frames) {
    return n_mel_frames < 1 ? 0 : hp.encoder.subsampled_length(n_mel_frames);
}

} // namespace canary_qwen
} // namespace velora
