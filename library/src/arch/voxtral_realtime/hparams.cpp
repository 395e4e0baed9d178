/*
 * Fills HParams from a GGUF file's metadata and refuses models that the graphs cannot run. Tables
 * pair each key with a member pointer, and small lambdas walk them while sharing one status, so
 * the first failure stops the reads that follow. Encoder, projector, decoder and time keys come
 * first, then the frontend's. validate() runs last because its checks compare values from
 * different groups. On an error the caller's record may be partly filled and must not be used.
 */
#include "arch/voxtral_realtime/hparams.h"

#include "common/llm/decoder_keys.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace voxtral_realtime {
namespace {

constexpr const char *k_caller = "voxtral_realtime";

// A member pointer names the field without an object, so one loop can fill any HParams from a
// table. The key is read as unsigned but lands in a signed field.
struct U32Key {
    const char *key;
    int32_t HParams::*field;
};

struct F32Key {
    const char *key;
    float HParams::*field;
};

struct StrKey {
    const char *key;
    std::string HParams::*field;
};

// The checks in the family's order, then the values the graphs divide or index by.
velora_status validate(const HParams &hp) {
    // These values become tensor dimensions, loop counts and the attention window, so zero or less
    // is refused before anything is sized from them.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    // encoder_block reshapes queries, keys and values with the same head count, so a smaller
    // number of key heads would not fit.
    if (hp.enc_n_heads != hp.enc_n_kv_heads)
        return refuse_load(k_caller, "encoder expects full MHA (n_heads==n_kv_heads)");
    // project() joins downsample_factor frames into one vector and relies on this equality: a
    // width of 1000 and a factor of 4 need an input of exactly 4000. The comparison is made in 64
    // bits so that a huge product cannot wrap into a match.
    if (int64_t{hp.proj_input_dim} != int64_t{hp.enc_d_model} * hp.downsample_factor)
        return refuse_load(k_caller, "projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj_input_dim,
                           hp.enc_d_model * hp.downsample_factor);
    if (hp.dec.n_layers < 1 || hp.dec.hidden < 1 || hp.dec.n_heads < 1 || hp.dec.n_kv_heads < 1 ||
        hp.dec.head_dim < 1 || hp.dec.intermediate < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    // Query heads share key heads in equal groups: 32 heads over 8 key heads make groups of 4,
    // while 32 over 6 leave a remainder and are refused.
    if (hp.dec.n_heads % hp.dec.n_kv_heads != 0)
        return refuse_load(k_caller, "n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec.n_heads,
                           hp.dec.n_kv_heads);
    // A file without the key passes, since read_hparams defaults it to true; only an explicit
    // false is refused.
    if (!hp.tie_word_embeddings) return refuse_load(k_caller, "decoder expects tied lm_head");
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return refuse_load(k_caller, "unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    // Both names mean the same function. encoder_block calls SiLU directly, so another activation
    // would load and then give wrong results without an error.
    if (hp.enc_hidden_act != "silu" && hp.enc_hidden_act != "swish")
        return refuse_load(k_caller, "unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    // project() has GELU built in, so the name is checked and not used to choose a function.
    if (hp.proj_hidden_act != "gelu")
        return refuse_load(k_caller, "unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    if (hp.time_embed_dim != hp.dec.hidden)
        return refuse_load(k_caller, "time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.dec.hidden);
    if (hp.fe_type != "mel") return refuse_load(k_caller, "unsupported frontend type \"%s\"", hp.fe_type.c_str());
    // The streaming encoder's ring serves windows up to k_max_enc_window frames; a wider one would only
    // fail once a stream has run that far.
    if (hp.enc_sliding_window > k_max_enc_window)
        return refuse_load(k_caller, "encoder sliding_window (%d) exceeds the streaming limit of %d frames",
                           hp.enc_sliding_window, k_max_enc_window);
    // Audio tokens are counted by dividing by these.
    if (hp.downsample_factor < 1 || hp.audio_length_per_tok < 1)
        return refuse_load(k_caller, "projector downsample_factor (%d) and audio_length_per_tok (%d) must be positive",
                           hp.downsample_factor, hp.audio_length_per_tok);
    // The window may be as long as the transform but not longer: 400 samples fit an n_fft of 400
    // or 512, not one of 256.
    if (hp.fe_num_mels < 1 || hp.fe_n_fft < 1 || hp.fe_win_length < 1 || hp.fe_hop_length < 1 ||
        hp.fe_win_length > hp.fe_n_fft)
        return refuse_load(k_caller, "frontend dimensions must be positive (win_length at most n_fft)");
    return VELORA_OK;
}

} // namespace

HParams::~HParams() = default;

// Values go into hp as they are read, with no rollback on failure. A null context is refused
// before any key is looked up.
velora_status read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    using H = HParams;
    const U32Key enc[] = {
        {"stt.voxtral_realtime.encoder.n_layers", &H::enc_n_layers},
        {"stt.voxtral_realtime.encoder.d_model", &H::enc_d_model},
        {"stt.voxtral_realtime.encoder.n_heads", &H::enc_n_heads},
        {"stt.voxtral_realtime.encoder.n_kv_heads", &H::enc_n_kv_heads},
        {"stt.voxtral_realtime.encoder.head_dim", &H::enc_head_dim},
        {"stt.voxtral_realtime.encoder.ffn_dim", &H::enc_ffn_dim},
        {"stt.voxtral_realtime.encoder.num_mel_bins", &H::enc_num_mel_bins},
        {"stt.voxtral_realtime.encoder.max_position_embeddings", &H::enc_max_positions},
        {"stt.voxtral_realtime.encoder.sliding_window", &H::enc_sliding_window},
    };
    const F32Key enc_f[] = {
        {"stt.voxtral_realtime.encoder.rope_theta", &H::enc_rope_theta},
        {"stt.voxtral_realtime.encoder.rms_norm_eps", &H::enc_rms_norm_eps},
    };
    const U32Key proj[] = {
        {"stt.voxtral_realtime.projector.downsample_factor", &H::downsample_factor},
        {"stt.voxtral_realtime.projector.input_dim", &H::proj_input_dim},
    };
    const F32Key dec_f[] = {
        {"stt.voxtral_realtime.decoder.rms_norm_eps", &H::dec_rms_norm_eps},
        {"stt.voxtral_realtime.decoder.rope_theta", &H::dec_rope_theta},
    };
    const U32Key dec_tail[] = {
        {"stt.voxtral_realtime.decoder.sliding_window", &H::dec_sliding_window},
        {"stt.voxtral_realtime.decoder.max_position_embeddings", &H::dec_max_positions},
    };
    const U32Key fe_sizes[] = {
        {"stt.frontend.num_mels", &H::fe_num_mels},     {"stt.frontend.sample_rate", &H::fe_sample_rate},
        {"stt.frontend.n_fft", &H::fe_n_fft},           {"stt.frontend.win_length", &H::fe_win_length},
        {"stt.frontend.hop_length", &H::fe_hop_length},
    };
    const StrKey fe_names[] = {{"stt.frontend.window", &H::fe_window}, {"stt.frontend.normalize", &H::fe_normalize}};
    const F32Key fe_f[] = {
        {"stt.frontend.global_log_mel_max", &H::fe_global_log_mel_max},
        {"stt.frontend.dither", &H::fe_dither},
        {"stt.frontend.pre_emphasis", &H::fe_pre_emphasis},
        {"stt.frontend.f_min", &H::fe_f_min},
        {"stt.frontend.f_max", &H::fe_f_max},
    };
    // Shared by the lambdas below. Once it holds an error, each later call through them does
    // nothing, so the first failure is the one returned and the calls can stand in a row without
    // checks between them.
    velora_status st = VELORA_OK;
    auto u32s = [&](const U32Key *keys, size_t n) {
        for (size_t i = 0; i < n && st == VELORA_OK; ++i)
            st = read_required_u32_kv(ctx, keys[i].key, k_caller, hp.*(keys[i].field));
    };
    auto f32s = [&](const F32Key *keys, size_t n) {
        for (size_t i = 0; i < n && st == VELORA_OK; ++i)
            st = read_required_f32_kv(ctx, keys[i].key, k_caller, hp.*(keys[i].field));
    };
    auto str = [&](const char *key, std::string &out) {
        if (st == VELORA_OK) st = read_required_string_kv(ctx, key, k_caller, out);
    };
    auto u32 = [&](const char *key, int32_t &out) {
        if (st == VELORA_OK) st = read_required_u32_kv(ctx, key, k_caller, out);
    };
    // The counts are written by hand and must match the tables. A row added to a table without
    // raising its count would never be read, and a count too high would read past the array.
    u32s(enc, 9);
    f32s(enc_f, 2);
    str("stt.voxtral_realtime.encoder.hidden_act", hp.enc_hidden_act);
    u32s(proj, 2);
    str("stt.voxtral_realtime.projector.hidden_act", hp.proj_hidden_act);
    u32("stt.voxtral_realtime.projector.audio_length_per_tok", hp.audio_length_per_tok);
    // Calls that do not go through a lambda need their own status test, or they would overwrite an
    // earlier error.
    if (st == VELORA_OK) st = llm::read_decoder_sizes(ctx, "stt.voxtral_realtime.decoder.", k_caller, hp.dec);
    str("stt.voxtral_realtime.decoder.hidden_act", hp.dec_hidden_act);
    f32s(dec_f, 2);
    u32s(dec_tail, 2);
    // Optional: an absent key yields true, the only value validate() accepts.
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.voxtral_realtime.decoder.tie_word_embeddings", k_caller, true,
                                   hp.tie_word_embeddings);
    u32("stt.voxtral_realtime.decoder.vocab_size", hp.vocab_size);
    u32("stt.voxtral_realtime.time.default_num_delay_tokens", hp.default_delay);
    if (st == VELORA_OK)
        st = read_required_f32_kv(ctx, "stt.voxtral_realtime.time.embed_theta", k_caller, hp.time_embed_theta);
    u32("stt.voxtral_realtime.time.embed_dim", hp.time_embed_dim);
    u32("stt.voxtral_realtime.time.ada_hidden", hp.ada_hidden);
    // The pad id below is read without looking at the status, so an earlier error has to leave
    // here.
    if (st != VELORA_OK) return st;
    uint32_t pad = 0;
    const int found = read_uint32_kv(ctx, "stt.voxtral_realtime.streaming_pad_token_id", pad);
    // A result of 2 refuses the load, 1 stores the id, and with anything else the field keeps the
    // value it had, so a missing key is no error.
    if (found == 2) return refuse_load(k_caller, "streaming_pad_token_id wrong type");
    if (found == 1) hp.streaming_pad_id = static_cast<int32_t>(pad);

    str("stt.frontend.type", hp.fe_type);
    u32s(fe_sizes, 5);
    for (const StrKey &k : fe_names)
        str(k.key, hp.*(k.field));
    f32s(fe_f, 5);
    // The frontend's optional keys fall back to the defaults given in these calls when the file
    // lacks them.
    if (st == VELORA_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.pad_mode", k_caller, "reflect", hp.fe_pad_mode);
    if (st == VELORA_OK) st = read_optional_bool_kv(ctx, "stt.frontend.center", k_caller, true, hp.fe_center);
    if (st == VELORA_OK) st = read_optional_string_kv(ctx, "stt.frontend.mel_norm", k_caller, "slaney", hp.fe_mel_norm);
    // validate() must not see a partly read record: it would refuse on an unset field and hide the
    // real cause.
    if (st != VELORA_OK) return st;
    return validate(hp);
}

} // namespace voxtral_realtime
} // namespace velora
