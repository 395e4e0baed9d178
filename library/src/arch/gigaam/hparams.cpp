// The gigaam metadata: head kind, encoder type, the conformer keys, the head and the front end. The
// zapformer stages and the language conditioning are read in stage_hparams.cpp.
#include "arch/gigaam/hparams.h"

#include "arch/gigaam/stage_hparams.h"
#include "metadata.h"

namespace velora {
namespace gigaam {
namespace {

constexpr const char *k_caller = "gigaam";

velora_status required_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    return read_required_u32_kv(ctx, key, k_caller, out);
}

// The head kind has to be stated, while a file without an encoder type counts as a conformer.
// Unknown names are refused, because the later readers branch on these two values and would
// otherwise go on with a default.
velora_status read_kinds(const gguf_context *ctx, GigaamHParams &hp) {
    std::string head;
    velora_status st = read_required_string_kv(ctx, "stt.gigaam.head_kind", k_caller, head);
    if (st != VELORA_OK) return st;
    if (head == "rnnt")
        hp.head_kind = head_rnnt;
    else if (head == "ctc")
        hp.head_kind = head_ctc;
    else
        return refuse_load(k_caller, "unsupported stt.gigaam.head_kind=%s", head.c_str());
    std::string type;
    st = read_optional_string_kv(ctx, "stt.gigaam.encoder.type", k_caller, "conformer", type);
    if (st != VELORA_OK) return st;
    if (type == "conformer")
        hp.encoder_type = encoder_conformer;
    else if (type == "zapformer")
        hp.encoder_type = encoder_zapformer;
    else
        return refuse_load(k_caller, "unsupported stt.gigaam.encoder.type=%s (expected conformer or zapformer)",
                           type.c_str());
    return VELORA_OK;
}

// Reads the keys that only the conformer has and refuses variants other than rotary attention with
// layer norm. d_model must already be set, since the head check divides it.
velora_status read_conformer(const gguf_context *ctx, GigaamHParams &hp) {
    velora_status st = VELORA_OK;
    // Pairs each key with the field it fills, so a new required size needs only a new row.
    const struct {
        const char *key;
        int32_t *out;
    } sizes[] = {{"stt.gigaam.encoder.n_heads", &hp.n_heads},
                 {"stt.gigaam.encoder.d_ff", &hp.d_ff},
                 {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
                 {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
                 {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len}};
    // Stops at the first key that fails; the fields of earlier rows keep what was read, so hp is
    // not usable after an error.
    for (const auto &k : sizes)
        if ((st = required_u32(ctx, k.key, *k.out)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.gigaam.encoder.self_attention_model", k_caller,
                                      hp.self_attention_model)) != VELORA_OK)
        return st;
    if ((st = read_required_string_kv(ctx, "stt.gigaam.encoder.conv_norm_type", k_caller, hp.conv_norm_type)) !=
        VELORA_OK)
        return st;
    // The test for n_heads below 1 comes first so that the remainder never divides by zero. Heads
    // must share the width evenly: 768 over 16 heads gives 48 each, while 770 would leave 2 over
    // and is refused.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0)
        return refuse_load(k_caller, "invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model,
                           hp.n_heads);
    if (hp.self_attention_model != "rotary")
        return refuse_load(k_caller, "unsupported self_attention_model=%s (expected rotary)",
                           hp.self_attention_model.c_str());
    if (hp.conv_norm_type != "layer_norm")
        return refuse_load(k_caller, "unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    return VELORA_OK;
}

// Reads the sizes of the predictor and joint and checks the rules the host decoder relies on
// without testing them again: one LSTM layer, a blank that exists, and equal class counts on both
// sides.
velora_status read_rnnt_head(const gguf_context *ctx, GigaamHParams &hp) {
    velora_status st = VELORA_OK;
    const struct {
        const char *key;
        int32_t *out;
    } sizes[] = {{"stt.gigaam.predictor.hidden", &hp.pred_hidden},
                 {"stt.gigaam.predictor.n_layers", &hp.pred_n_layers},
                 {"stt.gigaam.predictor.vocab", &hp.pred_vocab},
                 {"stt.gigaam.joint.hidden", &hp.joint_hidden},
                 {"stt.gigaam.joint.num_classes", &hp.joint_num_classes}};
    for (const auto &k : sizes)
        if ((st = required_u32(ctx, k.key, *k.out)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.gigaam.joint.activation", k_caller, hp.joint_activation)) != VELORA_OK)
        return st;
    // A file without this key gets a limit of 10 tokens per encoder frame.
    if ((st = read_optional_int32_kv(ctx, "stt.gigaam.rnnt.max_symbols", k_caller, 10, hp.max_symbols)) != VELORA_OK)
        return st;
    // The limit bounds how many tokens one frame may emit, so zero or less would leave the decoder
    // no room to emit any.
    if (hp.max_symbols < 1)
        return refuse_load(k_caller, "stt.gigaam.rnnt.max_symbols must be positive, got %d", hp.max_symbols);
    // The host decoder derives the blank from pred_vocab, while the joint scores joint_num_classes
    // classes. With 1025 against 1024 the blank would be index 1024, one past the joint's last
    // score.
    if (hp.pred_vocab != hp.joint_num_classes)
        return refuse_load(k_caller, "pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_num_classes);
    // The decoder steps one LSTM layer; a deeper predictor would be decoded wrongly without a word.
    if (hp.pred_n_layers != 1)
        return refuse_load(k_caller, "stt.gigaam.predictor.n_layers=%d is not supported (the predictor has one layer)",
                           hp.pred_n_layers);
    // The blank is the last class: a head without classes has none.
    if (hp.joint_num_classes < 1) return refuse_load(k_caller, "stt.gigaam.joint.num_classes must be at least 1");
    return VELORA_OK;
}

// d_model must have been read before this runs, because the head is compared with it.
velora_status read_ctc_head(const gguf_context *ctx, GigaamHParams &hp) {
    velora_status st = required_u32(ctx, "stt.gigaam.head.feat_in", hp.head_feat_in);
    if (st == VELORA_OK) st = required_u32(ctx, "stt.gigaam.head.num_classes", hp.head_num_classes);
    if (st != VELORA_OK) return st;
    // The head's matrix is applied straight to encoder frames of d_model floats, so its input
    // width has to be the same. decode_ctc_greedy later sizes the matrix as d_model times
    // num_classes on that basis.
    if (hp.head_feat_in != hp.d_model)
        return refuse_load(k_caller, "ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
    return VELORA_OK;
}

// Reads the mel geometry and the descriptive front-end keys, then checks the sizes that the frame
// loop depends on. It needs the encoder type and feat_in, so it comes after both.
velora_status read_frontend(const gguf_context *ctx, GigaamHParams &hp) {
    FrontendHParams &fe = hp.frontend;
    velora_status st = read_required_string_kv(ctx, "stt.frontend.type", k_caller, fe.type);
    if (st == VELORA_OK) st = required_u32(ctx, "stt.frontend.num_mels", fe.num_mels);
    if (st != VELORA_OK) return st;
    // Only the zapformer is held to this match; for a conformer feat_in may differ from the band
    // count without a refusal here.
    if (hp.zapformer() && hp.feat_in != fe.num_mels)
        return refuse_load(k_caller, "stt.gigaam.encoder.feat_in=%d differs from stt.frontend.num_mels=%d", hp.feat_in,
                           fe.num_mels);
    const struct {
        const char *key;
        int32_t *out;
    } sizes[] = {{"stt.frontend.sample_rate", &fe.sample_rate},
                 {"stt.frontend.n_fft", &fe.n_fft},
                 {"stt.frontend.win_length", &fe.win_length},
                 {"stt.frontend.hop_length", &fe.hop_length}};
    for (const auto &k : sizes)
        if ((st = required_u32(ctx, k.key, *k.out)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.frontend.window", k_caller, fe.window)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.frontend.normalize", k_caller, fe.normalize)) != VELORA_OK) return st;
    const struct {
        const char *key;
        float *out;
    } reals[] = {{"stt.frontend.dither", &fe.dither},
                 {"stt.frontend.pre_emphasis", &fe.pre_emphasis},
                 {"stt.frontend.f_min", &fe.f_min},
                 {"stt.frontend.f_max", &fe.f_max}};
    for (const auto &k : reals)
        if ((st = read_required_f32_kv(ctx, k.key, k_caller, *k.out)) != VELORA_OK) return st;
    // The only optional key of the front end; a file that omits it is taken as not centred, so
    // frames start at the first sample.
    if ((st = read_optional_bool_kv(ctx, "stt.frontend.center", k_caller, false, fe.center)) != VELORA_OK) return st;
    if ((st = read_required_string_kv(ctx, "stt.frontend.mel_norm", k_caller, fe.mel_norm)) != VELORA_OK) return st;
    if ((st = read_required_f32_kv(ctx, "stt.frontend.log_clamp_min", k_caller, hp.log_clamp_min)) != VELORA_OK)
        return st;
    if ((st = read_required_f32_kv(ctx, "stt.frontend.log_clamp_max", k_caller, hp.log_clamp_max)) != VELORA_OK)
        return st;
    // The frame loop reads win_length samples from each hop and the FFT takes n_fft points: a
    // window longer than the transform, or an empty one, would read past the frame buffer.
    if (fe.n_fft < 1 || fe.win_length < 1 || fe.win_length > fe.n_fft || fe.num_mels < 1)
        return refuse_load(k_caller, "invalid front end (n_fft=%d, win_length=%d, num_mels=%d)", fe.n_fft,
                           fe.win_length, fe.num_mels);
    return VELORA_OK;
}

} // namespace

// Fills hp in an order that later steps depend on: the kinds choose which readers run, and the
// shared sizes supply d_model and feat_in for the checks inside them. On any failure hp may be
// partly filled, and the caller should discard it.
velora_status read_gigaam_hparams(const gguf_context *ctx, GigaamHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_kinds(ctx, hp);
    // These four keys are required for both encoder types, so they are read before the branch.
    const struct {
        const char *key;
        int32_t *out;
    } sizes[] = {{"stt.gigaam.encoder.n_layers", &hp.n_layers},
                 {"stt.gigaam.encoder.d_model", &hp.d_model},
                 {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
                 {"stt.gigaam.encoder.feat_in", &hp.feat_in}};
    // Once st holds an error the remaining keys are skipped, so the first failure, including one
    // from read_kinds, is the status returned.
    for (const auto &k : sizes)
        if (st == VELORA_OK) st = required_u32(ctx, k.key, *k.out);
    if (st != VELORA_OK) return st;
    st = hp.zapformer() ? read_zapformer(ctx, hp) : read_conformer(ctx, hp);
    // Runs for the conformer as well as the zapformer, and before the head so that its refusal is
    // reported first.
    if (st == VELORA_OK) st = read_language_conditioning(ctx, hp);
    // Just one head is read, so the fields of the other keep their initial values and must not be
    // used without checking rnnt().
    if (st == VELORA_OK) st = hp.rnnt() ? read_rnnt_head(ctx, hp) : read_ctc_head(ctx, hp);
    if (st == VELORA_OK) st = read_frontend(ctx, hp);
    return st;
}

} // namespace gigaam
} // namespace velora
