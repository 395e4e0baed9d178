/*
 * Reads the voxtral hyperparameters from the GGUF metadata, refuses sets that do not fit together,
 * and derives audio limits and window sizes from them. All keys are read before validation starts,
 * so the checks can compare encoder, projector and decoder values with each other. The remaining
 * functions are plain arithmetic on the result and guard their own divisors.
 */
#include "arch/voxtral/hparams.h"

#include <cmath>

#include "common/llm/model_setup.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace voxtral {
namespace {

constexpr const char *k_caller = "voxtral";
// Used when the metadata gives neither a sample count nor a positive chunk length.
constexpr int32_t k_default_window_seconds = 30;

// The order matters: the positivity checks come before the divisions and remainders that use
// n_heads and downsample as divisors. The graph code depends on these relations when it reshapes
// the encoder output.
velora_status validate_encoder(const VoxtralHParams &hp) {
    const whisper_encoder::EncoderHParams &e = hp.enc;
    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.ffn_dim < 1 || e.num_mel_bins < 1 ||
        e.max_source_positions <= 0)
        return refuse_load(k_caller, "encoder hparams must be positive");
    if (e.d_model % e.n_heads != 0)
        return refuse_load(k_caller, "encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
    // The stored head size is redundant and must agree with the derived one: 1280 / 20 = 64.
    if (hp.enc_head_dim != e.d_model / e.n_heads)
        return refuse_load(k_caller, "encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                           e.d_model / e.n_heads);
    if (hp.downsample < 1 || hp.proj_input_dim <= 0) return refuse_load(k_caller, "projector hparams must be positive");
    // Computed in 64 bits, so a large d_model times downsample cannot overflow and match by
    // accident.
    if (int64_t{hp.proj_input_dim} != int64_t{e.d_model} * hp.downsample)
        return refuse_load(k_caller, "projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                           static_cast<long long>(int64_t{e.d_model} * hp.downsample));
    // Each window must give a whole number of audio tokens, as 1500 / 4 = 375 does.
    if (e.max_source_positions % hp.downsample != 0)
        return refuse_load(k_caller, "max_source_positions (%d) not divisible by downsample (%d)",
                           e.max_source_positions, hp.downsample);
    return VELORA_OK;
}

// Runs the encoder checks first and returns the first refusal, so later checks can rely on the
// earlier ones.
velora_status validate(const VoxtralHParams &hp) {
    if (velora_status st = validate_encoder(hp)) return st;
    if (velora_status st = llm::check_decoder(k_caller, hp)) return st;
    if (hp.enc.activation != "gelu")
        return refuse_load(k_caller, "unsupported encoder activation \"%s\" (only gelu)", hp.enc.activation.c_str());
    // The projector graph applies GELU whatever this string says, so another activation has to be
    // refused at load time.
    if (hp.proj_hidden_act != "gelu")
        return refuse_load(k_caller, "unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    if (hp.frontend.type != "mel")
        return refuse_load(k_caller, "unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    // Every decoder RMS norm divides by sqrt(mean + eps).
    if (!(std::isfinite(hp.dec_rms_norm_eps) && hp.dec_rms_norm_eps > 0.0f))
        return refuse_load(k_caller, "decoder rms_norm_eps=%g must be finite and positive",
                           static_cast<double>(hp.dec_rms_norm_eps));
    // The placeholders' embeddings are gathered (and then replaced), so the id must index them.
    if (velora_status st = check_token_id(k_caller, "stt.voxtral.audio_token_id", hp.audio_token_id, hp.dec_vocab_size))
        return st;
    return validate_frontend(hp.frontend, FrontendRules{}, k_caller);
}

// Pairs a metadata key with the address of the field it fills. The pointers lead into the caller's
// record, so a table must not outlive it.
struct U32Key {
    const char *key;
    int32_t *field;
};

// Stops at the first key that fails; fields from earlier entries have already been written by
// then.
velora_status read_u32s(const gguf_context *ctx, const U32Key *keys, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (velora_status st = read_required_u32_kv(ctx, keys[i].key, k_caller, *keys[i].field)) return st;
    return VELORA_OK;
}

} // namespace

// Each read runs only while st is still OK, so the first failure skips the rest and is the status
// returned. On failure hp may be partly filled and should not be used.
velora_status read_voxtral_hparams(const gguf_context *ctx, VoxtralHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    whisper_encoder::EncoderHParams &e = hp.enc;
    const U32Key enc[] = {{"stt.voxtral.encoder.n_layers", &e.n_layers},
                          {"stt.voxtral.encoder.d_model", &e.d_model},
                          {"stt.voxtral.encoder.n_heads", &e.n_heads},
                          {"stt.voxtral.encoder.head_dim", &hp.enc_head_dim},
                          {"stt.voxtral.encoder.ffn_dim", &e.ffn_dim},
                          {"stt.voxtral.encoder.num_mel_bins", &e.num_mel_bins},
                          {"stt.voxtral.encoder.max_source_positions", &e.max_source_positions}};
    const U32Key proj[] = {{"stt.voxtral.projector.downsample_factor", &hp.downsample},
                           {"stt.voxtral.projector.input_dim", &hp.proj_input_dim}};
    const U32Key dec[] = {{"stt.voxtral.decoder.n_layers", &hp.dec_n_layers},
                          {"stt.voxtral.decoder.hidden_size", &hp.dec_hidden},
                          {"stt.voxtral.decoder.intermediate_size", &hp.dec_intermediate},
                          {"stt.voxtral.decoder.n_heads", &hp.dec_n_heads},
                          {"stt.voxtral.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                          {"stt.voxtral.decoder.head_dim", &hp.dec_head_dim}};
    auto str = [&](const char *key, std::string &out) { return read_required_string_kv(ctx, key, k_caller, out); };
    auto f32 = [&](const char *key, float &out) { return read_required_f32_kv(ctx, key, k_caller, out); };
    auto u32 = [&](const char *key, int32_t &out) { return read_required_u32_kv(ctx, key, k_caller, out); };
    velora_status st = read_u32s(ctx, enc, sizeof enc / sizeof enc[0]);
    if (st == VELORA_OK) st = str("stt.voxtral.encoder.activation", e.activation);
    if (st == VELORA_OK) st = read_u32s(ctx, proj, sizeof proj / sizeof proj[0]);
    if (st == VELORA_OK) st = str("stt.voxtral.projector.hidden_act", hp.proj_hidden_act);
    if (st == VELORA_OK) st = read_u32s(ctx, dec, sizeof dec / sizeof dec[0]);
    if (st == VELORA_OK) st = str("stt.voxtral.decoder.hidden_act", hp.dec_hidden_act);
    if (st == VELORA_OK) st = f32("stt.voxtral.decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    if (st == VELORA_OK) st = f32("stt.voxtral.decoder.rope_theta", hp.dec_rope_theta);
    if (st == VELORA_OK) st = u32("stt.voxtral.decoder.max_position_embeddings", hp.dec_max_positions);
    // A missing tie flag counts as false. build_voxtral_weights binds the separate output head in
    // either case.
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.voxtral.decoder.tie_word_embeddings", k_caller, false,
                                   hp.dec_tie_word_embeddings);
    if (st == VELORA_OK) st = u32("stt.voxtral.decoder.vocab_size", hp.dec_vocab_size);
    if (st == VELORA_OK) st = u32("stt.voxtral.audio_token_id", hp.audio_token_id);
    if (st == VELORA_OK) {
        FrontendKeyReaders readers = core_frontend_readers(ctx, k_caller);
        readers.optional_count = llm::family_count_reader(ctx, k_caller); // absent leaves 0
        // Only the key groups named in this mask are requested.
        st = read_frontend_keys(
            readers, k_frontend_type | k_frontend_band | k_frontend_layout | k_frontend_window_sizes, hp.frontend);
    }
    if (st != VELORA_OK) return st;
    return validate(hp);
}

// Estimates the longest audio whose tokens fit in the decoder's positions. A window of 3000 frames
// at hop 160 and 16000 Hz lasts 30000 ms and yields 1500 / 4 = 375 tokens. With 1000 positions
// left after the reserve, the limit is 30000 x 1000 / 375 = 80000 ms.
int64_t voxtral_max_audio_ms(const VoxtralHParams &hp) {
    const int64_t P = hp.enc.max_source_positions, k = hp.downsample, frames = hp.frontend.nb_max_frames;
    const int64_t hop = hp.frontend.hop_length, sr = hp.frontend.sample_rate, ctx = hp.dec_max_positions;
    // Positions held back for the prompt and the generated text, so audio cannot claim the whole
    // context.
    const int64_t reserve = k_prompt_overhead + k_generation_reserve;
    // Zero means that no limit could be worked out. The test k > P matters because P / k would
    // then be 0 and become the divisor below.
    if (P < 1 || k < 1 || k > P || frames < 1 || hop < 1 || sr < 1 || ctx < reserve + 1) return 0;
    const uint64_t window_ms =
        static_cast<uint64_t>(frames) * static_cast<uint64_t>(hop) * 1000u / static_cast<uint64_t>(sr);
    const uint64_t per_window = static_cast<uint64_t>(P / k);
    // Multiplying before dividing loses less to rounding: with 187 tokens per window and 1000
    // positions this gives 160427 ms, while dividing first would give 160000.
    return static_cast<int64_t>(window_ms * static_cast<uint64_t>(ctx - reserve) / per_window);
}

WindowGeometry window_geometry(const VoxtralHParams &hp) {
    const FrontendHParams &fe = hp.frontend;
    WindowGeometry g;
    // An explicit sample count wins over the one derived from seconds. With neither n_samples nor
    // chunk_length set, 30 s at 16000 Hz gives 480000 samples.
    if (fe.n_samples > 0)
        g.samples = fe.n_samples;
    else
        g.samples = int64_t{fe.chunk_length > 0 ? fe.chunk_length : k_default_window_seconds} * fe.sample_rate;
    // The stored frame count wins here too; otherwise 480000 samples at hop 160 give 3000 frames.
    // The hop is tested because it is the divisor.
    if (fe.nb_max_frames > 0)
        g.frames = fe.nb_max_frames;
    else if (fe.hop_length > 0)
        g.frames = static_cast<int32_t>(g.samples / fe.hop_length);
    const int32_t P = hp.enc.max_source_positions, k = hp.downsample;
    // Zero tokens when either value is below 1, which also avoids dividing by zero.
    g.tokens = P >= 1 && k >= 1 ? P / k : 0;
    return g;
}

// Rounds up, so a partly filled last window counts: with 480000 samples per window, 480000 samples
// need one and 480001 need two. Empty audio still takes one window, while an invalid window size
// gives 0.
int64_t window_count(int64_t n_samples, int64_t window_samples) {
    if (window_samples < 1) return 0;
    if (n_samples < 1) return 1;
    return (n_samples + window_samples - 1) / window_samples;
}

} // namespace voxtral
} // namespace velora
