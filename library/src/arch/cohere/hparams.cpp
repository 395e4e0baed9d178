/*
 * Reads the cohere hyperparameters from the GGUF metadata and refuses at load what the graphs
 * could not run. read_cohere_hparams reads first the encoder and decoder sizes, then the frontend
 * keys, and only then runs the checks, from plain validity to what is implemented. Each step
 * returns its status at once when it fails, so the later checks can rely on the earlier ones. The
 * remaining functions derive the frame duration, the audio limit and the encoder length from the
 * values read.
 */
#include "arch/cohere/hparams.h"

#include "common/fastconformer/encoder_run.h"
#include "metadata.h"

namespace velora {
namespace cohere {
namespace {

constexpr const char *k_caller = "cohere";

// Each table pairs a key with the field it fills, so a new required size needs one more row. A
// missing required key ends the read, leaving hp partly filled; the optional flags default to
// true.
velora_status read_sizes(const gguf_context *ctx, CohereHParams &hp) {
    const struct {
        const char *key;
        int32_t *out;
    } encoder[] = {{"stt.cohere.encoder.n_layers", &hp.enc_n_layers},
                   {"stt.cohere.encoder.d_model", &hp.enc_d_model},
                   {"stt.cohere.encoder.n_heads", &hp.enc_n_heads},
                   {"stt.cohere.encoder.d_ff", &hp.enc_d_ff},
                   {"stt.cohere.encoder.conv_kernel", &hp.enc_conv_kernel},
                   {"stt.cohere.encoder.subsampling_factor", &hp.enc_subsampling_factor},
                   {"stt.cohere.encoder.subsampling_channels", &hp.enc_subsampling_channels},
                   {"stt.cohere.encoder.pos_emb_max_len", &hp.enc_pos_emb_max_len}};
    for (const auto &k : encoder)
        if (velora_status st = read_required_u32_kv(ctx, k.key, k_caller, *k.out)) return st;
    if (velora_status st = read_optional_bool_kv(ctx, "stt.cohere.encoder.use_bias", k_caller, true, hp.enc_use_bias))
        return st;
    const struct {
        const char *key;
        int32_t *out;
    } decoder[] = {{"stt.cohere.decoder.n_layers", &hp.dec_n_layers},
                   {"stt.cohere.decoder.hidden_size", &hp.dec_hidden_size},
                   {"stt.cohere.decoder.n_heads", &hp.dec_n_heads},
                   {"stt.cohere.decoder.inner_size", &hp.dec_inner_size},
                   {"stt.cohere.decoder.max_seq_len", &hp.dec_max_seq_len}};
    for (const auto &k : decoder)
        if (velora_status st = read_required_u32_kv(ctx, k.key, k_caller, *k.out)) return st;
    if (velora_status st = read_required_string_kv(ctx, "stt.cohere.decoder.activation", k_caller, hp.dec_activation))
        return st;
    if (velora_status st =
            read_required_u32_kv(ctx, "stt.cohere.decoder_start_token_id", k_caller, hp.decoder_start_token_id))
        return st;
    if (velora_status st =
            read_optional_bool_kv(ctx, "stt.cohere.head.log_softmax", k_caller, true, hp.head_log_softmax))
        return st;
    return read_optional_bool_kv(ctx, "stt.cohere.head.tied_weights", k_caller, true, hp.head_tied_weights);
}

// The positive check comes first because the modulo below would divide by zero with no heads.
velora_status check_model(const CohereHParams &hp) {
    if (velora_status st = fastconformer::check_encoder_sizes(hp.encoder(), k_caller)) return st;
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_inner_size < 1 ||
        hp.dec_max_seq_len < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    // Each head takes an equal slice of the width: 1024 over 8 heads gives 128 each, while 1024
    // over 12 leaves 4 over and is refused.
    if (hp.dec_hidden_size % hp.dec_n_heads != 0)
        return refuse_load(k_caller, "decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden_size,
                           hp.dec_n_heads);
    // The match is exact and case-sensitive. decoder_config only asks whether the name is relu, so
    // an unknown name has to be stopped here or it would silently count as the other kind.
    if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return refuse_load(k_caller, "unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                           hp.dec_activation.c_str());
    return VELORA_OK;
}

velora_status check_frontend(const FrontendHParams &fe) {
    if (fe.num_mels < 1 || fe.sample_rate < 1 || fe.n_fft < 1 || fe.win_length < 1 || fe.hop_length < 1)
        return refuse_load(k_caller, "frontend dimensions must be positive");
    // The analysis window has to fit in the FFT frame: 400 samples fit in an n_fft of 512.
    if (fe.win_length > fe.n_fft)
        return refuse_load(k_caller, "frontend win_length (%d) > n_fft (%d)", fe.win_length, fe.n_fft);
    // Written as a negated comparison so that a NaN in either bound is refused too; an empty band
    // with equal bounds also fails.
    if (fe.f_min < 0.0f || !(fe.f_max > fe.f_min))
        return refuse_load(k_caller, "frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(fe.f_min),
                           static_cast<double>(fe.f_max));
    if (fe.type != "mel")
        return refuse_load(k_caller, "unsupported frontend type \"%s\" (only \"mel\")", fe.type.c_str());
    if (fe.window != "hann")
        return refuse_load(k_caller, "unsupported frontend window \"%s\" (only \"hann\" is implemented)",
                           fe.window.c_str());
    if (fe.normalize != "per_feature")
        return refuse_load(k_caller, "unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                           fe.normalize.c_str());
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 400 & 399 is 384.
    // Zero would pass this test, but the positive check above has already refused it.
    if ((fe.n_fft & (fe.n_fft - 1)) != 0)
        return refuse_load(k_caller, "frontend n_fft (%d) must be a power of 2", fe.n_fft);
    if (fe.pad_mode != "reflect" && fe.pad_mode != "constant")
        return refuse_load(k_caller,
                           "unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                           fe.pad_mode.c_str());
    return VELORA_OK;
}

// What the graphs and the run can build, refused at load so that no run fails on it: the 8-fold
// stem over 128 mel bins, an even width for the sinusoidal position table, a convolution kernel
// with equal context on both sides, and room for the prompt in the decoder's positions.
velora_status check_buildable(const CohereHParams &hp) {
    if (hp.enc_subsampling_factor != k_subsampling_factor || hp.frontend.num_mels != k_num_mels)
        return refuse_load(k_caller,
                           "unsupported encoder geometry subsampling_factor=%d num_mels=%d (only %d/%d implemented)",
                           hp.enc_subsampling_factor, hp.frontend.num_mels, k_subsampling_factor, k_num_mels);
    if (hp.enc_d_model % 2 != 0) return refuse_load(k_caller, "encoder d_model (%d) must be even", hp.enc_d_model);
    // An odd kernel has a centre: a width of 9 leaves 4 frames on each side.
    if (hp.enc_conv_kernel % 2 == 0)
        return refuse_load(k_caller, "encoder conv_kernel (%d) must be odd", hp.enc_conv_kernel);
    // build_decoder_graph_kv stores one output per layer in block_outputs, so the layer count must
    // stay within what the record holds.
    if (hp.dec_n_layers > k_max_decoder_layers)
        return refuse_load(k_caller, "decoder n_layers (%d) exceeds the %d the decoder graphs record", hp.dec_n_layers,
                           k_max_decoder_layers);
    if (hp.dec_max_seq_len < k_prompt_tokens)
        return refuse_load(k_caller, "decoder max_seq_len (%d) is below the %d prompt tokens", hp.dec_max_seq_len,
                           k_prompt_tokens);
    return VELORA_OK;
}

} // namespace

// Returns the encoder fields as a separate record in the kit's form; later changes to the
// hyperparameters do not reach a copy already taken.
fastconformer::EncoderHParams CohereHParams::encoder() const {
    fastconformer::EncoderHParams e;
    e.n_layers = enc_n_layers;
    e.d_model = enc_d_model;
    e.n_heads = enc_n_heads;
    e.d_ff = enc_d_ff;
    e.conv_kernel = enc_conv_kernel;
    e.subsampling_factor = enc_subsampling_factor;
    e.subsampling_channels = enc_subsampling_channels;
    e.pos_emb_max_len = enc_pos_emb_max_len;
    // Every encoder bias is part of the catalog, whatever the file's use_bias says.
    e.use_bias = true;
    e.frontend = frontend;
    return e;
}

// Milliseconds of audio behind one encoder frame: 8 * 160 * 1000 / 16000 = 80 for 8-fold
// subsampling, a hop of 160 and 16 kHz. Sizes that are not positive give 0 instead of a division
// by zero.
double CohereHParams::ms_per_frame() const {
    if (enc_subsampling_factor <= 0 || frontend.hop_length <= 0 || frontend.sample_rate <= 0) return 0.0;
    // The cast on the first factor makes the whole expression floating point, so the result keeps
    // its fraction.
    return static_cast<double>(enc_subsampling_factor) * frontend.hop_length * 1000.0 / frontend.sample_rate;
}

// vocab_size, bos_id and eos_id are not set here; cohere_load_header fills them from the tokenizer
// afterwards.
velora_status read_cohere_hparams(const gguf_context *ctx, CohereHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = read_sizes(ctx, hp)) return st;
    if (velora_status st = read_frontend_keys(core_frontend_readers(ctx, k_caller),
                                              k_frontend_type | k_frontend_band | k_frontend_layout, hp.frontend))
        return st;
    if (velora_status st = check_model(hp)) return st;
    if (velora_status st = check_frontend(hp.frontend)) return st;
    return check_buildable(hp);
}

// The longest audio the encoder's position table covers: 5000 positions at 80 ms each give 400000
// ms. A result of 0 means that a size was not positive and no limit could be derived.
int64_t cohere_max_audio_ms(const CohereHParams &hp) {
    if (hp.enc_pos_emb_max_len <= 0 || hp.enc_subsampling_factor <= 0 || hp.frontend.hop_length <= 0 ||
        hp.frontend.sample_rate <= 0)
        return 0;
    // Multiplied in 64 bits and divided last: 5000 * 8 * 160 * 1000 is 6400000000, too large for
    // 32 bits. The final division rounds down to whole milliseconds.
    const uint64_t p = static_cast<uint64_t>(hp.enc_pos_emb_max_len) *
                       static_cast<uint64_t>(hp.enc_subsampling_factor) *
                       static_cast<uint64_t>(hp.frontend.hop_length) * 1000u;
    return static_cast<int64_t>(p / static_cast<uint64_t>(hp.frontend.sample_rate));
}

// Leaves the count to the kit, so the prediction follows the same rule as the shared encoder code.
int cohere_predict_t_enc(int n, int f) { return fastconformer::predict_encoder_frames(n, f); }

} // namespace cohere
} // namespace velora
