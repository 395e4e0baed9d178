#include "arch/whisper/hparams.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "log.h"
#include "metadata.h"

namespace velora {
namespace whisper {
namespace {

constexpr const char *k_caller = "whisper";
// Front-end geometry bounds, well above what any model uses (FFT 400 or 512, 80 or 128 mels); the
// front end's tables grow with their product.
constexpr int32_t k_max_n_fft = 8192;
constexpr int32_t k_max_num_mels = 1024;

velora_status wrong_type(const char *key) {
    log_msg(VELORA_LOG_ERROR, "%s: KV %s has wrong type", k_caller, key);
    return VELORA_ERR_GGUF_LOAD;
}

velora_status invalid(const char *format, ...) __attribute__((format(printf, 1, 2)));

velora_status invalid(const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_msg(VELORA_LOG_ERROR, "%s", text);
    return VELORA_ERR_GGUF_LOAD;
}

// Absent leaves `out` as it is.
velora_status optional_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    const int r = read_uint32_kv(ctx, key, v);
    if (r == 2) return wrong_type(key);
    if (r == 1) out = static_cast<int32_t>(v);
    return VELORA_OK;
}

velora_status optional_f32(const gguf_context *ctx, const char *key, float dflt, float &out) {
    float v = dflt;
    const int r = read_float32_kv(ctx, key, v);
    if (r == 2) return wrong_type(key);
    out = r == 1 ? v : dflt;
    return VELORA_OK;
}

velora_status optional_i32_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    std::vector<int> v;
    const int r = read_int32_array_kv(ctx, key, v);
    if (r == 2) {
        log_msg(VELORA_LOG_ERROR, "%s: KV %s has wrong type (expected int32 array)", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (r == 1) out.assign(v.begin(), v.end());
    return VELORA_OK;
}

velora_status validate_frontend(const WhisperFrontendHParams &fe) {
    if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
        return invalid("whisper: frontend dimensions must be positive");
    if (fe.n_fft > k_max_n_fft || fe.num_mels > k_max_num_mels)
        return invalid("whisper: frontend n_fft (%d) or num_mels (%d) too large (at most %d and %d)", fe.n_fft,
                       fe.num_mels, k_max_n_fft, k_max_num_mels);
    if (fe.win_length != fe.n_fft)
        return invalid("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                       fe.win_length, fe.n_fft);
    if (fe.type != "mel") return invalid("whisper: unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
    if (fe.window != "hann" && fe.window != "hann_periodic")
        return invalid("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                       fe.window.c_str());
    if (fe.normalize != "whisper_logmel")
        return invalid("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                       fe.normalize.c_str());
    if (fe.mel_norm != "slaney")
        return invalid("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                       fe.mel_norm.c_str());
    if (fe.pad_mode != "reflect")
        return invalid("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                       fe.pad_mode.c_str());
    if (!fe.center) return invalid("whisper: non-centered STFT is not supported");
    if (fe.dither != 0.0f)
        return invalid("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                       static_cast<double>(fe.dither));
    return VELORA_OK;
}

// A token id that the decoder feeds or looks up must lie inside the vocabulary.
velora_status check_token_in_vocab(const char *what, int32_t id, int32_t vocab_size) {
    if (id < 0 || id < vocab_size) return VELORA_OK;
    return invalid("whisper: %s (%d) is outside the vocabulary (vocab_size %d)", what, id, vocab_size);
}

velora_status validate(const WhisperHParams &hp) {
    const WhisperEncoderHParams &e = hp.encoder;
    const WhisperDecoderHParams &d = hp.decoder;
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1 ||
        e.max_source_positions < 1)
        return invalid("whisper: encoder hparams must be positive");
    if (e.d_model % e.n_heads != 0)
        return invalid("whisper: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    if (d.n_layers < 1 || d.d_model < 1 || d.n_heads < 1 || d.ffn_dim < 1 || d.max_target_positions < 1 ||
        d.vocab_size < 1)
        return invalid("whisper: decoder hparams must be positive");
    if (d.d_model % d.n_heads != 0)
        return invalid("whisper: decoder d_model (%d) not divisible by n_heads (%d)", d.d_model, d.n_heads);
    if (e.d_model != d.d_model)
        return invalid("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                       e.d_model, d.d_model);
    if (e.activation != "gelu" || d.activation != "gelu")
        return invalid("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", e.activation.c_str(),
                       d.activation.c_str());
    if (!d.tie_word_embeddings)
        return invalid("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                       "tensor in the catalog)");
    if (d.scale_embedding)
        return invalid("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not "
                       "apply the sqrt(d_model) embed scale)");
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0)
        return invalid("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    if (hp.frontend.num_mels != e.num_mel_bins)
        return invalid("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.frontend.num_mels,
                       e.num_mel_bins);
    const struct {
        const char *what;
        int32_t id;
    } tokens[] = {
        {"decoder_start_token_id", hp.decoder_start_token_id},
        {"no_timestamps_token_id", hp.no_timestamps_token_id},
        {"sot_token_id", hp.sot_token_id},
        {"transcribe_token_id", hp.transcribe_token_id},
        {"translate_token_id", hp.translate_token_id},
        {"prev_sot_token_id", hp.prev_sot_token_id},
    };
    for (const auto &t : tokens) {
        const velora_status st = check_token_in_vocab(t.what, t.id, d.vocab_size);
        if (st != VELORA_OK) return st;
    }
    return VELORA_OK;
}

#define WHISPER_TRY(expr)                                                                                              \
    do {                                                                                                               \
        const velora_status st_ = (expr);                                                                              \
        if (st_ != VELORA_OK) return st_;                                                                              \
    } while (0)

} // namespace

velora_status read_whisper_frontend_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperFrontendHParams &fe = hp.frontend;
    WHISPER_TRY(read_required_string_kv(ctx, "stt.frontend.type", k_caller, fe.type));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.frontend.num_mels", k_caller, fe.num_mels));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.frontend.sample_rate", k_caller, fe.sample_rate));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.frontend.n_fft", k_caller, fe.n_fft));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.frontend.win_length", k_caller, fe.win_length));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.frontend.hop_length", k_caller, fe.hop_length));
    WHISPER_TRY(read_required_string_kv(ctx, "stt.frontend.window", k_caller, fe.window));
    WHISPER_TRY(read_required_string_kv(ctx, "stt.frontend.normalize", k_caller, fe.normalize));
    WHISPER_TRY(optional_f32(ctx, "stt.frontend.dither", 0.0f, fe.dither));
    WHISPER_TRY(optional_f32(ctx, "stt.frontend.pre_emphasis", 0.0f, fe.pre_emphasis));
    WHISPER_TRY(optional_f32(ctx, "stt.frontend.f_min", 0.0f, fe.f_min));
    WHISPER_TRY(optional_f32(ctx, "stt.frontend.f_max", 8000.0f, fe.f_max));
    WHISPER_TRY(read_optional_string_kv(ctx, "stt.frontend.pad_mode", k_caller, "reflect", fe.pad_mode));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", k_caller, true, fe.center));
    WHISPER_TRY(read_optional_string_kv(ctx, "stt.frontend.mel_norm", k_caller, "slaney", fe.mel_norm));
    WHISPER_TRY(optional_u32(ctx, "stt.frontend.chunk_length", fe.chunk_length));
    WHISPER_TRY(optional_u32(ctx, "stt.frontend.n_samples", fe.n_samples));
    WHISPER_TRY(optional_u32(ctx, "stt.frontend.nb_max_frames", fe.nb_max_frames));
    return validate_frontend(fe);
}

velora_status read_whisper_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperEncoderHParams &e = hp.encoder;
    WhisperDecoderHParams &d = hp.decoder;
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.n_layers", k_caller, e.n_layers));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.d_model", k_caller, e.d_model));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.n_heads", k_caller, e.n_heads));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.ffn_dim", k_caller, e.ffn_dim));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.encoder.num_mel_bins", k_caller, e.num_mel_bins));
    WHISPER_TRY(
        read_required_u32_kv(ctx, "stt.whisper.encoder.max_source_positions", k_caller, e.max_source_positions));
    WHISPER_TRY(read_required_string_kv(ctx, "stt.whisper.encoder.activation", k_caller, e.activation));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.n_layers", k_caller, d.n_layers));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.d_model", k_caller, d.d_model));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.n_heads", k_caller, d.n_heads));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.ffn_dim", k_caller, d.ffn_dim));
    WHISPER_TRY(
        read_required_u32_kv(ctx, "stt.whisper.decoder.max_target_positions", k_caller, d.max_target_positions));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder.vocab_size", k_caller, d.vocab_size));
    WHISPER_TRY(read_required_string_kv(ctx, "stt.whisper.decoder.activation", k_caller, d.activation));
    WHISPER_TRY(
        read_optional_bool_kv(ctx, "stt.whisper.decoder.tie_word_embeddings", k_caller, true, d.tie_word_embeddings));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.whisper.decoder.scale_embedding", k_caller, false, d.scale_embedding));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.decoder_start_token_id", k_caller, hp.decoder_start_token_id));
    WHISPER_TRY(read_required_u32_kv(ctx, "stt.whisper.no_timestamps_token_id", k_caller, hp.no_timestamps_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id));
    WHISPER_TRY(optional_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id));
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    WHISPER_TRY(optional_i32_array(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens));
    WHISPER_TRY(optional_i32_array(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens));
    WHISPER_TRY(read_whisper_frontend_hparams(ctx, hp));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", k_caller, false, hp.lang_detect));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", k_caller, false, hp.translate));
    WHISPER_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", k_caller, false, hp.timestamps));
    return validate(hp);
}

} // namespace whisper
} // namespace velora
