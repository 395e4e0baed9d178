/*
 * Fills the hyper-parameters from the model file's metadata, refuses values that are unsupported
 * or disagree between stages, and derives the audio limits from them. All four groups of keys are
 * read before validate runs, since its checks compare one group with another. The first failing
 * step ends the load and its status is passed up unchanged. The longest audio and the token count
 * use the same number of frames per token in opposite directions and have to change together.
 */
#include "arch/funasr_nano/hparams.h"

#include "metadata.h"

namespace velora {
namespace funasr_nano {
namespace {

// Reads keys one after another and keeps the first failure.
struct Reader {
    const gguf_context *ctx;
    // Once this holds a failure the later calls do nothing, so a caller can list its keys without
    // checks and return st at the end. Fields after the failed key keep their earlier values.
    velora_status st = VELORA_OK;
    void u32(const char *key, int32_t &out) {
        if (st == VELORA_OK) st = read_required_u32_kv(ctx, key, k_family, out);
    }
    void f32(const char *key, float &out) {
        if (st == VELORA_OK) st = read_required_f32_kv(ctx, key, k_family, out);
    }
    void str(const char *key, std::string &out) {
        if (st == VELORA_OK) st = read_required_string_kv(ctx, key, k_family, out);
    }
    void flag(const char *key, bool dflt, bool &out) {
        if (st == VELORA_OK) st = read_optional_bool_kv(ctx, key, k_family, dflt, out);
    }
};

velora_status read_adaptor(const gguf_context *ctx, AdaptorHParams &a) {
    Reader r{ctx};
    r.u32("stt.funasr_nano.adaptor.n_blocks", a.n_blocks);
    r.u32("stt.funasr_nano.adaptor.encoder_dim", a.encoder_dim);
    r.u32("stt.funasr_nano.adaptor.llm_dim", a.llm_dim);
    r.u32("stt.funasr_nano.adaptor.pre_ffn_dim", a.pre_ffn_dim);
    r.u32("stt.funasr_nano.adaptor.block_ffn_dim", a.block_ffn_dim);
    r.u32("stt.funasr_nano.adaptor.n_heads", a.n_heads);
    r.u32("stt.funasr_nano.adaptor.d_head", a.d_head);
    r.f32("stt.funasr_nano.adaptor.layer_norm_eps", a.layer_norm_eps);
    r.str("stt.funasr_nano.adaptor.activation", a.activation);
    r.u32("stt.funasr_nano.adaptor.downsample_rate", a.downsample_rate);
    r.flag("stt.funasr_nano.adaptor.use_low_frame_rate", true, a.use_low_frame_rate);
    return r.st;
}

velora_status read_decoder(const gguf_context *ctx, DecoderHParams &d) {
    Reader r{ctx};
    r.u32("stt.funasr_nano.decoder.n_layers", d.n_layers);
    r.u32("stt.funasr_nano.decoder.hidden_size", d.hidden_size);
    r.u32("stt.funasr_nano.decoder.intermediate_size", d.intermediate_size);
    r.u32("stt.funasr_nano.decoder.n_heads", d.n_heads);
    r.u32("stt.funasr_nano.decoder.n_kv_heads", d.n_kv_heads);
    r.u32("stt.funasr_nano.decoder.head_dim", d.head_dim);
    r.u32("stt.funasr_nano.decoder.vocab_size", d.vocab_size);
    r.u32("stt.funasr_nano.decoder.max_position_embeddings", d.max_position_embeddings);
    r.f32("stt.funasr_nano.decoder.rms_norm_eps", d.rms_norm_eps);
    r.f32("stt.funasr_nano.decoder.rope_theta", d.rope_theta);
    r.flag("stt.funasr_nano.decoder.tie_word_embeddings", true, d.tie_word_embeddings);
    r.str("stt.funasr_nano.decoder.activation", d.activation);
    return r.st;
}

velora_status validate_adaptor_and_decoder(const FunAsrNanoHParams &hp) {
    const AdaptorHParams &a = hp.adaptor;
    const DecoderHParams &d = hp.dec;
    // The heads must split llm_dim exactly, for example 16 heads of 64 for a width of 1024. The
    // product is taken in 64 bits because 65536 * 65536 would overflow int32_t. With both factors
    // at least 1, a match also makes llm_dim positive.
    if (a.n_heads < 1 || a.d_head < 1 || int64_t{a.llm_dim} != int64_t{a.n_heads} * a.d_head)
        return refuse_load(k_family, "adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", a.llm_dim, a.n_heads,
                           a.d_head);
    if (a.activation != "relu")
        return refuse_load(k_family, "unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                           a.activation.c_str());
    // The adaptor's input is the encoder output: rows of d_model values.
    if (a.encoder_dim != hp.enc.d_model)
        return refuse_load(k_family, "adaptor.encoder_dim (%d) != encoder d_model (%d)", a.encoder_dim, hp.enc.d_model);
    if (a.pre_ffn_dim < 1 || a.block_ffn_dim < 1 || a.n_blocks < 0)
        return refuse_load(k_family, "adaptor widths must be positive (pre_ffn_dim=%d block_ffn_dim=%d)", a.pre_ffn_dim,
                           a.block_ffn_dim);
    if (d.n_layers < 1 || d.hidden_size < 1 || d.n_heads < 1 || d.n_kv_heads < 1 || d.head_dim < 1 ||
        d.intermediate_size < 1)
        return refuse_load(k_family, "decoder hparams must be positive");
    // n_kv_heads is known to be at least 1 here, so the remainder is defined. With 16 heads and 8
    // key-value heads, each key-value head serves 2 heads; 16 and 6 are refused.
    if (d.n_heads % d.n_kv_heads != 0)
        return refuse_load(k_family, "dec n_heads (%d) not divisible by n_kv_heads (%d)", d.n_heads, d.n_kv_heads);
    if (d.activation != "silu" && d.activation != "swish")
        return refuse_load(k_family, "unsupported decoder activation \"%s\"", d.activation.c_str());
    // A file without the key gets true from read_decoder, so only an explicit false is refused.
    if (!d.tie_word_embeddings)
        return refuse_load(k_family, "decoder.tie_word_embeddings=false is not supported (graph reuses "
                                     "dec.token_embd.weight as the lm_head)");
    // Audio embeddings take the place of token embeddings in the prompt, so both need the same
    // width.
    if (a.llm_dim != d.hidden_size)
        return refuse_load(k_family, "adaptor.llm_dim (%d) != decoder.hidden_size (%d)", a.llm_dim, d.hidden_size);
    return VELORA_OK;
}

velora_status validate(const FunAsrNanoHParams &hp) {
    const sanm_encoder::FrontendHParams &fe = hp.fe;
    // The encoder is checked first because the adaptor check below relies on its d_model.
    if (velora_status st = sanm_encoder::check_encoder(k_family, hp.enc)) return st;
    if (velora_status st = sanm_encoder::check_input_width(k_family, hp.enc, fe)) return st;
    if (hp.enc.attention_type != "sanm")
        return refuse_load(k_family, "unsupported encoder attention type \"%s\"", hp.enc.attention_type.c_str());
    if (velora_status st = validate_adaptor_and_decoder(hp)) return st;
    if (fe.type != "kaldi_fbank_lfr") return refuse_load(k_family, "unsupported frontend type \"%s\"", fe.type.c_str());
    if (fe.window != "hamming") return refuse_load(k_family, "unsupported frontend window \"%s\"", fe.window.c_str());
    if (fe.normalize != "none")
        return refuse_load(k_family,
                           "unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
                           "convert)",
                           fe.normalize.c_str());
    if (fe.fbank_style != "kaldi_htk")
        return refuse_load(k_family, "unsupported fbank_style \"%s\"", fe.fbank_style.c_str());
    return VELORA_OK;
}

} // namespace

velora_status read_funasr_nano_hparams(const gguf_context *ctx, FunAsrNanoHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = sanm_encoder::read_encoder_keys(ctx, k_family, hp.enc)) return st;
    if (velora_status st = read_adaptor(ctx, hp.adaptor)) return st;
    if (velora_status st = read_decoder(ctx, hp.dec)) return st;
    if (velora_status st = sanm_encoder::read_frontend_keys(ctx, k_family, true, hp.fe)) return st;
    return validate(hp);
}

int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams &hp) {
    const int64_t P = hp.dec.max_position_embeddings, hop = hp.fe.hop_length, sr = hp.fe.sample_rate,
                  lfr_n = hp.fe.lfr_n;
    // Turns away what the arithmetic below cannot take: a P under the reserve would wrap as
    // unsigned, and a zero sample rate would divide by zero.
    if (P <= k_context_reserve || hop < 1 || sr < 1 || lfr_n < 1) return 0;
    // Shifting by 3 multiplies by 8, the value of k_frames_per_token. With 2352 positions, 304 are
    // held back and 2048 remain, giving 16384 LFR frames; at lfr_n 6, hop 160 and 16000 Hz that is
    // 15728640 samples, or 983040 ms.
    const uint64_t frames = static_cast<uint64_t>(P - k_context_reserve) << (hp.adaptor.use_low_frame_rate ? 3 : 0);
    return static_cast<int64_t>(static_cast<uint64_t>(hop) * static_cast<uint64_t>(lfr_n) * frames * 1000u /
                                static_cast<uint64_t>(sr));
}

int compute_fake_token_len(int T, bool use_low_frame_rate) {
    if (!use_low_frame_rate) return T;
    // Rounds up for T of at least 1, which the run hooks make sure of first: 8 frames give 7 / 8 +
    // 1 = 1 token, 9 frames give 8 / 8 + 1 = 2.
    return (T - 1) / k_frames_per_token + 1;
}

} // namespace funasr_nano
} // namespace velora
