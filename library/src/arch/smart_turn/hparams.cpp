// The smart_turn keys: the encoder geometry, the analysis window, the threshold and the waveform
// normalisation, then the whisper front end, all checked against one another.
#include "arch/smart_turn/smart_turn_model.h"
#include "common/whisper_encoder/frontend.h"
#include "common/whisper_encoder/keys.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace smart_turn {
namespace {

// Evaluates the expression once and returns its status from the enclosing function on failure, so
// it fits only functions returning velora_status. The do-while makes it a single statement.
#define SMART_TURN_TRY(expr)                                                                                           \
    do {                                                                                                               \
        const velora_status st_ = (expr);                                                                              \
        if (st_ != VELORA_OK) return st_;                                                                              \
    } while (0)

// Stops at the first key that fails, leaving the fields read so far in the model. A missing
// activation falls back to "gelu" and a missing waveform_normalize to true; the keys read as
// required have no default.
velora_status read_keys(const gguf_context *g, Model &m) {
    whisper_encoder::EncoderHParams &e = m.encoder;
    SMART_TURN_TRY(whisper_encoder::read_encoder_sizes(g, "stt.smart_turn.encoder.", k_family, e));
    SMART_TURN_TRY(read_required_u32_kv(g, "stt.smart_turn.max_audio_samples", k_family, m.max_audio_samples));
    SMART_TURN_TRY(read_optional_string_kv(g, "stt.smart_turn.encoder.activation", k_family, "gelu", e.activation));
    SMART_TURN_TRY(read_required_f32_kv(g, "stt.smart_turn.threshold", k_family, m.threshold));
    SMART_TURN_TRY(read_optional_bool_kv(g, "stt.smart_turn.waveform_normalize", k_family, true, m.waveform_normalize));
    return read_required_f32_kv(g, "stt.smart_turn.waveform_normalize_eps", k_family, m.waveform_normalize_eps);
}

velora_status validate(const Model &m) {
    const whisper_encoder::EncoderHParams &e = m.encoder;
    const FrontendHParams &fe = m.frontend;
    // The n_heads < 1 test comes before the remainder, so the division never sees a zero. The
    // remainder ensures that the heads split d_model evenly.
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.max_source_positions < 1 ||
        e.d_model % e.n_heads != 0)
        return refuse_load(k_family, "invalid encoder hparams");
    if (e.activation != "gelu")
        return refuse_load(k_family, "unsupported encoder activation \"%s\"", e.activation.c_str());
    if (fe.num_mels != e.num_mel_bins || fe.sample_rate != 16000)
        return refuse_load(k_family, "front end does not match the encoder (%d mels, %d Hz)", fe.num_mels,
                           fe.sample_rate);
    // The window must give exactly the frames the position table holds, two mel frames a position.
    const int64_t frames = 2 * static_cast<int64_t>(e.max_source_positions);
    // For example, 400 positions need 800 mel frames; with a hop of 160 that is exactly 128000
    // samples. The remainder test is needed because integer division alone would also accept
    // 128100.
    if (m.max_audio_samples < 1 || m.max_audio_samples % fe.hop_length != 0 ||
        m.max_audio_samples / fe.hop_length != frames)
        return refuse_load(k_family, "max_audio_samples %d does not give %lld mel frames", m.max_audio_samples,
                           static_cast<long long>(frames));
    // Written so that a NaN fails too.
    if (!(m.threshold >= 0.0f && m.threshold <= 1.0f) || !(m.waveform_normalize_eps > 0.0f))
        return refuse_load(k_family, "invalid threshold or normalisation eps");
    return VELORA_OK;
}

} // namespace

// Validation comes last because it compares the encoder sizes with the front end, and the two are
// read separately.
velora_status read_hparams(const gguf_context *gguf, Model &m) {
    SMART_TURN_TRY(read_keys(gguf, m));
    const velora_status st = whisper_encoder::read_frontend(gguf, k_family, m.frontend);
    if (st != VELORA_OK) {
        // Names the stage that failed; the status itself is passed on unchanged.
        log_msg(VELORA_LOG_ERROR, "%s: Whisper front-end metadata rejected", k_family);
        return st;
    }
    return validate(m);
}

} // namespace smart_turn
} // namespace velora
