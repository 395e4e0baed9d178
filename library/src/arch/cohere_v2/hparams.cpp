/*
 * Loads the model's hyperparameters from GGUF metadata into HParams and refuses files whose layout
 * the graph code does not implement. read_hparams drives it: the read functions fill the fields
 * section by section, then the validate functions check ranges and relations between sections. The
 * sections are read in a fixed order, because the decoder and frontend readers compare against
 * encoder fields. Each step returns a status and the first failure ends the load, leaving HParams
 * partly filled. Settings with only one supported value are checked and mostly not stored.
 */
#include "arch/cohere_v2/hparams.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "metadata.h"
#include "model.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";
constexpr uint32_t k_family_features = 0x4u | 0x8u | VELORA_FEATURE_TRANSCRIPT_STYLE;

// Prefixes the family's own keys. Tokenizer and frontend keys live in other namespaces and are
// passed to the readers in full.
std::string key_of(const char *suffix) { return std::string("stt.cohere_v2.") + suffix; }

velora_status req_u32(const gguf_context *ctx, const char *suffix, int32_t &out) {
    return read_required_u32_kv(ctx, key_of(suffix).c_str(), k_caller, out);
}
velora_status req_f32(const gguf_context *ctx, const char *suffix, float &out) {
    return read_required_f32_kv(ctx, key_of(suffix).c_str(), k_caller, out);
}
velora_status req_str(const gguf_context *ctx, const char *suffix, std::string &out) {
    return read_required_string_kv(ctx, key_of(suffix).c_str(), k_caller, out);
}
// The default applies to a file without the key, so each caller's default decides which layout an
// unmarked file is taken to have.
velora_status opt_bool(const gguf_context *ctx, const char *suffix, bool dflt, bool &out) {
    return read_optional_bool_kv(ctx, key_of(suffix).c_str(), k_caller, dflt, out);
}

// Takes the full key, unlike the neighbouring helpers that take a suffix. Any reader result other
// than 1 is an error, and out is written only on success.
velora_status req_token(const gguf_context *ctx, const char *key, int32_t &out) {
    int v = 0;
    if (read_token_id_kv(ctx, key, v) != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: missing or malformed token id \"%s\"", k_caller, key);
        return VELORA_ERR_GGUF_LOAD;
    }
    out = v;
    return VELORA_OK;
}

// Reads into a local vector first, so out keeps its old content when the key is missing or
// malformed.
velora_status req_i32s(const gguf_context *ctx, const char *suffix, std::vector<int32_t> &out) {
    const std::string key = key_of(suffix);
    std::vector<int> v;
    if (read_int32_array_kv(ctx, key.c_str(), v) != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: missing or malformed int32 array \"%s\"", k_caller, key.c_str());
        return VELORA_ERR_GGUF_LOAD;
    }
    out.assign(v.begin(), v.end());
    return VELORA_OK;
}

velora_status req_strs(const gguf_context *ctx, const char *suffix, std::vector<std::string> &out) {
    const std::string key = key_of(suffix);
    if (read_string_array_kv(ctx, key.c_str(), out) != 1) {
        log_msg(VELORA_LOG_ERROR, "%s: missing or malformed string array \"%s\"", k_caller, key.c_str());
        return VELORA_ERR_GGUF_LOAD;
    }
    return VELORA_OK;
}

// Ties a key suffix to the field it fills. The pointer refers to a field of the caller's HParams
// or to a local, so a table must not outlive the function that builds it.
struct U32Key {
    const char *suffix;
    int32_t *out;
};

// The array length is deduced, so a row can be added to a table without touching a count. Reading
// stops at the first failure, with the fields of earlier rows already written.
template <size_t N> velora_status read_u32s(const gguf_context *ctx, const U32Key (&keys)[N]) {
    for (const U32Key &k : keys)
        if (velora_status st = req_u32(ctx, k.suffix, *k.out)) return st;
    return VELORA_OK;
}

// Lets the one supported name through with VELORA_OK and turns any other into a load refusal, so
// callers can return its status directly when it is not OK.
velora_status refuse_name(const char *what, const std::string &found, const char *wanted) {
    if (found == wanted) return VELORA_OK;
    return refuse_load(k_caller, "unsupported %s \"%s\"", what, found.c_str());
}

// Has to run before read_decoder and read_frontend, which compare their own values with
// encoder_d_model and encoder_num_mel_bins.
velora_status read_encoder(const gguf_context *ctx, HParams &hp) {
    const U32Key sizes[] = {{"encoder.n_layers", &hp.encoder_n_layers},
                            {"encoder.d_model", &hp.encoder_d_model},
                            {"encoder.n_heads", &hp.encoder_n_heads},
                            {"encoder.head_dim", &hp.encoder_head_dim},
                            {"encoder.d_ff", &hp.encoder_d_ff}};
    if (velora_status st = read_u32s(ctx, sizes)) return st;
    // A file without this key is taken to have the bias; the attention output and convolution bias
    // flags below default the same way.
    if (velora_status st = opt_bool(ctx, "encoder.mlp_bias", true, hp.encoder_mlp_bias)) return st;
    if (velora_status st = req_f32(ctx, "encoder.ffn_residual_scale", hp.encoder_ffn_residual_scale)) return st;
    if (velora_status st = req_f32(ctx, "encoder.rms_norm_eps", hp.encoder_rms_norm_eps)) return st;
    if (velora_status st = opt_bool(ctx, "encoder.attention_output_bias", true, hp.encoder_attention_output_bias))
        return st;
    if (velora_status st = req_f32(ctx, "encoder.rope_theta", hp.encoder_rope_theta)) return st;
    const U32Key conv[] = {{"encoder.max_position_embeddings", &hp.encoder_max_position_embeddings},
                           {"encoder.conv_kernel", &hp.encoder_conv_kernel}};
    if (velora_status st = read_u32s(ctx, conv)) return st;
    if (velora_status st = opt_bool(ctx, "encoder.conv_bias", true, hp.encoder_conv_bias)) return st;
    if (velora_status st = req_f32(ctx, "encoder.conv_bn_eps", hp.encoder_conv_bn_eps)) return st;
    const U32Key stem[] = {{"encoder.subsampling_factor", &hp.encoder_subsampling_factor},
                           {"encoder.subsampling_channels", &hp.encoder_subsampling_channels},
                           {"encoder.subsampling_kernel", &hp.encoder_subsampling_kernel},
                           {"encoder.subsampling_stride", &hp.encoder_subsampling_stride},
                           {"encoder.num_mel_bins", &hp.encoder_num_mel_bins}};
    if (velora_status st = read_u32s(ctx, stem)) return st;
    // These choices are fixed in the graph code, for example the ggml_silu calls in build_stem, so
    // the names are compared and then dropped. Supporting another value means changing the graph
    // as well as this table.
    const struct {
        const char *suffix, *what, *wanted;
    } names[] = {{"encoder.ffn_act", "encoder ffn_act", "swiglu_silu"},
                 {"encoder.norm", "encoder norm", "rms_norm"},
                 {"encoder.rope_style", "encoder rope_style", "neox"},
                 {"encoder.conv_act", "encoder conv_act", "silu"},
                 {"encoder.subsampling_act", "subsampling_act", "silu"}};
    for (const auto &n : names) {
        std::string v;
        if (velora_status st = req_str(ctx, n.suffix, v)) return st;
        if (velora_status st = refuse_name(n.what, v, n.wanted)) return st;
    }
    // The initial values and defaults describe the supported layout, so a file that omits both
    // keys passes and only an explicit deviation is refused.
    bool qkv_bias = false, qk_norm = true;
    if (velora_status st = opt_bool(ctx, "encoder.attention_bias", false, qkv_bias)) return st;
    if (qkv_bias) return refuse_load(k_caller, "encoder q/k/v biases are not supported");
    if (velora_status st = opt_bool(ctx, "encoder.qk_norm", true, qk_norm)) return st;
    if (!qk_norm) return refuse_load(k_caller, "encoder without qk_norm is not supported");
    return VELORA_OK;
}

// Expects the encoder section to be filled already, because the declared encoder width is compared
// with encoder_d_model below.
velora_status read_decoder(const gguf_context *ctx, HParams &hp) {
    const U32Key sizes[] = {{"decoder.n_layers", &hp.decoder_n_layers}, {"decoder.d_model", &hp.decoder_d_model},
                            {"decoder.n_heads", &hp.decoder_n_heads},   {"decoder.n_kv_heads", &hp.decoder_n_kv_heads},
                            {"decoder.head_dim", &hp.decoder_head_dim}, {"decoder.d_ff", &hp.decoder_d_ff}};
    if (velora_status st = read_u32s(ctx, sizes)) return st;
    if (velora_status st = req_f32(ctx, "decoder.rms_norm_eps", hp.decoder_rms_norm_eps)) return st;
    if (velora_status st = req_f32(ctx, "decoder.rope_theta", hp.decoder_rope_theta)) return st;
    // Read for the layout check only and not kept in HParams: once accepted, they equal
    // decoder_n_heads and encoder_d_model.
    int32_t cross_heads = 0, enc_width = 0;
    const U32Key more[] = {{"decoder.max_position_embeddings", &hp.decoder_max_position_embeddings},
                           {"decoder.vocab_size", &hp.decoder_vocab_size},
                           {"decoder.cross_n_heads", &cross_heads},
                           {"decoder.encoder_d_model", &enc_width}};
    if (velora_status st = read_u32s(ctx, more)) return st;
    bool mlp_bias = false, attn_bias = false, tied = true;
    if (velora_status st = opt_bool(ctx, "decoder.mlp_bias", false, mlp_bias)) return st;
    if (velora_status st = opt_bool(ctx, "decoder.attention_bias", false, attn_bias)) return st;
    if (velora_status st = opt_bool(ctx, "decoder.tied_head", true, tied)) return st;
    std::string rope;
    if (velora_status st = req_str(ctx, "decoder.rope_style", rope)) return st;
    // Cross-attention must use as many heads as self-attention, the projections must have no
    // biases and the output head must be tied to the embedding. All values go into one message, so
    // a refused file shows every mismatch at once.
    if (cross_heads != hp.decoder_n_heads || enc_width != hp.encoder_d_model || mlp_bias || attn_bias || !tied ||
        rope != "neox")
        return refuse_load(k_caller,
                           "unsupported decoder layout (cross heads %d, encoder_d_model %d, mlp_bias %d, "
                           "attention_bias %d, tied %d, rope %s)",
                           cross_heads, enc_width, mlp_bias ? 1 : 0, attn_bias ? 1 : 0, tied ? 1 : 0, rope.c_str());
    const U32Key gen[] = {{"decoder_start_token_id", &hp.decoder_start_token_id},
                          {"generation.max_length", &hp.generation_max_length}};
    return read_u32s(ctx, gen);
}

// Only reads; the list sizes are compared in validate_prompt and the ids are checked against the
// vocabulary in check_prompt_ids. Names and token ids come as separate arrays matched by position.
velora_status read_prompt(const gguf_context *ctx, HParams &hp) {
    const struct {
        const char *key;
        int32_t *out;
    } tokens[] = {{"tokenizer.ggml.eos_token_id", &hp.eos_token_id},
                  {"tokenizer.ggml.bos_token_id", &hp.bos_token_id},
                  {"tokenizer.ggml.padding_token_id", &hp.padding_token_id},
                  {"tokenizer.ggml.unknown_token_id", &hp.unknown_token_id}};
    for (const auto &t : tokens)
        if (velora_status st = req_token(ctx, t.key, *t.out)) return st;
    if (velora_status st = req_i32s(ctx, "prompt.prefix_token_ids", hp.prompt_prefix_token_ids)) return st;
    if (velora_status st = req_strs(ctx, "prompt.languages", hp.prompt_languages)) return st;
    if (velora_status st = req_i32s(ctx, "prompt.language_token_ids", hp.prompt_language_token_ids)) return st;
    if (velora_status st = req_u32(ctx, "prompt.auto_language_token_id", hp.prompt_auto_language_token_id)) return st;
    if (velora_status st = req_strs(ctx, "prompt.transcript_styles", hp.prompt_transcript_styles)) return st;
    if (velora_status st = req_i32s(ctx, "prompt.transcript_style_token_ids", hp.prompt_transcript_style_token_ids))
        return st;
    if (velora_status st = req_str(ctx, "prompt.default_transcript_style", hp.prompt_default_transcript_style))
        return st;
    return req_strs(ctx, "no_space_languages", hp.no_space_languages);
}

// Reads the chunking limits along with the settings of the CTC and word-boundary heads; their
// ranges are checked later in validate_rest, when the encoder's layer count is known to be valid.
velora_status read_heads(const gguf_context *ctx, HParams &hp) {
    if (velora_status st = req_f32(ctx, "chunk.max_audio_clip_s", hp.chunk_max_audio_clip_s)) return st;
    if (velora_status st = req_f32(ctx, "chunk.overlap_s", hp.chunk_overlap_s)) return st;
    const U32Key sizes[] = {{"chunk.energy_window_samples", &hp.chunk_energy_window_samples},
                            {"ts.ctc.layer", &hp.ts_ctc_layer},
                            {"ts.ctc.n_classes", &hp.ts_ctc_n_classes},
                            {"ts.boundary.layer", &hp.ts_boundary_layer},
                            {"ts.boundary.hidden_size", &hp.ts_boundary_hidden_size},
                            {"ts.boundary.kernel_size", &hp.ts_boundary_kernel_size}};
    if (velora_status st = read_u32s(ctx, sizes)) return st;
    if (velora_status st = req_i32s(ctx, "ts.boundary.dilations", hp.ts_boundary_dilations)) return st;
    if (velora_status st = req_u32(ctx, "ts.boundary.mel_proj_kernel", hp.ts_boundary_mel_proj_kernel)) return st;
    if (velora_status st = req_f32(ctx, "ts.boundary.group_norm_eps", hp.ts_boundary_group_norm_eps)) return st;
    const U32Key ts[] = {{"ts.subsampling_factor", &hp.ts_subsampling_factor},
                         {"ts.window_frames", &hp.ts_window_frames},
                         {"ts.min_duration_frames", &hp.ts_min_duration_frames}};
    if (velora_status st = read_u32s(ctx, ts)) return st;
    float penalty = 0.0f;
    if (velora_status st = req_f32(ctx, "ts.penalty", penalty)) return st;
    // The file holds a float, and plain widening would keep its rounding error: a stored 0.1 would
    // become 0.10000000149. The conversion recovers the double 0.1 instead.
    hp.ts_penalty = python_float_from_f32(penalty);
    int32_t groups = 0;
    std::string act;
    if (velora_status st = req_u32(ctx, "ts.boundary.group_norm_groups", groups)) return st;
    if (velora_status st = req_str(ctx, "ts.boundary.act", act)) return st;
    // Matches what build_heads implements: group_norm_all normalises with a single group and the
    // blocks call ggml_gelu_erf. Neither value is stored.
    if (groups != 1 || act != "gelu_erf")
        return refuse_load(k_caller, "unsupported boundary head (groups %d, act %s)", groups, act.c_str());
    return req_u32(ctx, "ctc.blank_id", hp.ctc_blank_id);
}

// Needs encoder_num_mel_bins from read_encoder, since the frontend must produce exactly as many
// mel bins as the encoder takes in.
velora_status read_frontend(const gguf_context *ctx, HParams &hp) {
    auto key = [](const char *s) { return std::string("stt.frontend.") + s; };
    std::string type, window;
    int32_t num_mels = 0;
    if (velora_status st = read_required_string_kv(ctx, key("type").c_str(), k_caller, type)) return st;
    if (velora_status st = read_required_string_kv(ctx, key("window").c_str(), k_caller, window)) return st;
    if (velora_status st = read_required_u32_kv(ctx, key("num_mels").c_str(), k_caller, num_mels)) return st;
    const struct {
        const char *name;
        int32_t *out;
    } sizes[] = {{"sample_rate", &hp.frontend_sample_rate},
                 {"n_fft", &hp.frontend_n_fft},
                 {"win_length", &hp.frontend_win_length},
                 {"hop_length", &hp.frontend_hop_length}};
    for (const auto &s : sizes)
        if (velora_status st = read_required_u32_kv(ctx, key(s.name).c_str(), k_caller, *s.out)) return st;
    if (velora_status st = read_required_string_kv(ctx, key("normalize").c_str(), k_caller, hp.frontend_normalize))
        return st;
    const struct {
        const char *name;
        float *out;
    } floats[] = {{"dither", &hp.frontend_dither},
                  {"pre_emphasis", &hp.frontend_pre_emphasis},
                  {"f_min", &hp.frontend_f_min},
                  {"f_max", &hp.frontend_f_max}};
    for (const auto &f : floats)
        if (velora_status st = read_required_f32_kv(ctx, key(f.name).c_str(), k_caller, *f.out)) return st;
    // A file without a pad mode counts as "constant", the only value the check below accepts.
    if (velora_status st =
            read_optional_string_kv(ctx, key("pad_mode").c_str(), k_caller, "constant", hp.frontend_pad_mode))
        return st;
    if (type != "mel" || window != "hann" || hp.frontend_normalize != "per_feature" ||
        hp.frontend_pad_mode != "constant" || num_mels != hp.encoder_num_mel_bins)
        return refuse_load(k_caller,
                           "unsupported frontend (type %s, window %s, normalize %s, pad %s, mels %d vs encoder %d)",
                           type.c_str(), window.c_str(), hp.frontend_normalize.c_str(), hp.frontend_pad_mode.c_str(),
                           num_mels, hp.encoder_num_mel_bins);
    // A non-zero dither does not stop the load. It is reported and cleared, so later users of the
    // field see the value that is actually in effect.
    if (hp.frontend_dither != 0.0f) {
        log_msg(VELORA_LOG_WARNING, "%s: stt.frontend.dither=%g ignored (no dither)", k_caller,
                static_cast<double>(hp.frontend_dither));
        hp.frontend_dither = 0.0f;
    }
    return VELORA_OK;
}

// Odd kernels have a centre, so (k - 1) / 2 padding on each side keeps the output aligned with the
// input. The lower bound also rejects zero and negative values.
bool is_odd_positive(int32_t v) { return v >= 1 && v % 2 == 1; }

// Takes hp by mutable reference because it also derives encoder_n_subsampling_stages, which is not
// read from the file.
velora_status validate_shapes(HParams &hp) {
    // The head size must be even because rope_tables splits each row into two equal halves. The
    // heads-times-size product is formed in 64 bits, so large values from the file cannot overflow
    // before the comparison.
    if (hp.encoder_n_layers < 1 || hp.encoder_d_model < 1 || hp.encoder_n_heads < 1 || hp.encoder_head_dim < 1 ||
        hp.encoder_d_ff < 1 || hp.encoder_head_dim % 2 != 0 || !is_odd_positive(hp.encoder_conv_kernel) ||
        static_cast<int64_t>(hp.encoder_n_heads) * hp.encoder_head_dim != hp.encoder_d_model)
        return refuse_load(k_caller, "invalid encoder dimensions");
    if (hp.encoder_subsampling_stride < 2 || !is_odd_positive(hp.encoder_subsampling_kernel) ||
        hp.encoder_subsampling_channels < 1 || hp.encoder_subsampling_factor < 2)
        return refuse_load(k_caller, "invalid subsampling parameters");
    // Finds the largest n with 2^n <= factor. For a factor of 8 the loop passes 2, 4 and 8 and
    // ends with n = 3; for 6 it ends with n = 2, and the check below refuses it since 4 is not 6.
    int n = 0;
    while ((static_cast<int64_t>(1) << (n + 1)) <= hp.encoder_subsampling_factor)
        ++n;
    // Multiplies the stride n times but stops once the product exceeds the factor, which keeps a
    // huge stride from overflowing 64 bits. For factor 8, stride 2 reaches 8, while stride 4 goes
    // 4, 16, stops and is refused.
    int64_t stride_pow = 1;
    for (int i = 0; i < n && stride_pow <= hp.encoder_subsampling_factor; ++i)
        stride_pow *= hp.encoder_subsampling_stride;
    // Both conditions together need stride^n = 2^n = factor, so with n at least 1 only a stride of
    // 2 gets through.
    if ((static_cast<int64_t>(1) << n) != hp.encoder_subsampling_factor || stride_pow != hp.encoder_subsampling_factor)
        return refuse_load(k_caller, "subsampling factor %d is not stride^log2(factor)", hp.encoder_subsampling_factor);
    // Set only after the factor is accepted. build_stem takes its number of strided stages and the
    // size of its mask lists from here.
    hp.encoder_n_subsampling_stages = n;
    // The positivity tests come first, so the short-circuit keeps the remainder from dividing by
    // zero. The head count must be a multiple of the key/value head count so that each key/value
    // head serves an equal group of query heads.
    if (hp.decoder_n_layers < 1 || hp.decoder_d_model < 1 || hp.decoder_n_heads < 1 || hp.decoder_n_kv_heads < 1 ||
        hp.decoder_head_dim < 1 || hp.decoder_d_ff < 1 || hp.decoder_n_heads % hp.decoder_n_kv_heads != 0 ||
        hp.decoder_head_dim % 2 != 0)
        return refuse_load(k_caller, "invalid decoder dimensions");
    return VELORA_OK;
}

velora_status validate_prompt(const HParams &hp) {
    // The maximum length must exceed the prefix length by more than 2: a prefix of 5 tokens needs
    // at least 8. Casting the size to a signed type keeps a negative maximum comparing as negative
    // instead of wrapping to a huge value.
    if (static_cast<int64_t>(hp.generation_max_length) <= static_cast<int64_t>(hp.prompt_prefix_token_ids.size()) + 2)
        return refuse_load(k_caller, "generation.max_length %d leaves no room after the prompt",
                           hp.generation_max_length);
    // Matching sizes let a name's index pick its token id. The language lists may both be empty,
    // but the prefix and the styles need at least one entry.
    if (hp.prompt_prefix_token_ids.empty() || hp.prompt_languages.size() != hp.prompt_language_token_ids.size() ||
        hp.prompt_transcript_styles.empty() ||
        hp.prompt_transcript_styles.size() != hp.prompt_transcript_style_token_ids.size())
        return refuse_load(k_caller, "malformed prompt KVs");
    // The default style is stored by name, so it must occur in the list for a token id to be found
    // for it.
    bool listed = false;
    for (const std::string &s : hp.prompt_transcript_styles)
        listed = listed || s == hp.prompt_default_transcript_style;
    if (!listed)
        return refuse_load(k_caller, "default transcript style \"%s\" is not a listed style",
                           hp.prompt_default_transcript_style.c_str());
    return VELORA_OK;
}

velora_status validate_rest(const HParams &hp) {
    // Tap layers are zero-based encoder layer indices, so the last one allowed is encoder_n_layers
    // - 1.
    const auto in_layers = [&](int32_t l) { return l >= 0 && l < hp.encoder_n_layers; };
    // A dilation below 1 would give the boundary convolutions no taps to read; refused with the rest.
    bool dilations_ok = !hp.ts_boundary_dilations.empty();
    for (int32_t d : hp.ts_boundary_dilations)
        dilations_ok = dilations_ok && d >= 1;
    // The blank must be the last CTC class: with blank id 1024 there must be 1025 classes. The sum
    // is taken in 64 bits so the largest int32 blank id cannot overflow. The timestamp factor must
    // equal the encoder's, because build_heads repeats each encoder state that many times to
    // return to the mel frame rate.
    if (!in_layers(hp.ts_ctc_layer) || !in_layers(hp.ts_boundary_layer) || hp.ts_ctc_n_classes < 1 ||
        hp.ts_ctc_n_classes != static_cast<int64_t>(hp.ctc_blank_id) + 1 || hp.ts_boundary_hidden_size < 1 ||
        !is_odd_positive(hp.ts_boundary_kernel_size) || !is_odd_positive(hp.ts_boundary_mel_proj_kernel) ||
        !dilations_ok || hp.ts_subsampling_factor != hp.encoder_subsampling_factor)
        return refuse_load(k_caller, "invalid word-timestamp head parameters");
    // Written as negated comparisons so that a NaN from the file is refused too; a test such as x
    // <= 0 would let it pass.
    if (!(hp.chunk_max_audio_clip_s > 0.0f) || !(hp.chunk_overlap_s >= 0.0f) || hp.chunk_energy_window_samples < 1)
        return refuse_load(k_caller, "invalid chunker parameters");
    // The last term is zero only for powers of two: 512 & 511 is 0, while 400 & 399 is 384. The
    // window may be shorter than the FFT but not longer.
    if (hp.frontend_sample_rate < 1 || hp.frontend_n_fft < 1 || hp.frontend_win_length < 1 ||
        hp.frontend_hop_length < 1 || hp.frontend_win_length > hp.frontend_n_fft ||
        (hp.frontend_n_fft & (hp.frontend_n_fft - 1)) != 0)
        return refuse_load(k_caller, "invalid frontend dimensions");
    // This also rules out an empty or negative vocabulary, as no id could then lie between 0 and
    // its size.
    if (hp.eos_token_id < 0 || hp.eos_token_id >= hp.decoder_vocab_size)
        return refuse_load(k_caller, "invalid eos token id %d", hp.eos_token_id);
    return VELORA_OK;
}

// Every id the prompt is built from indexes the token embedding: each must lie in the vocabulary.
velora_status check_prompt_ids(const HParams &hp) {
    const int32_t v = hp.decoder_vocab_size;
    for (int32_t id : hp.prompt_prefix_token_ids)
        if (velora_status st = check_token_id(k_caller, "stt.cohere_v2.prompt.prefix_token_ids", id, v)) return st;
    for (int32_t id : hp.prompt_transcript_style_token_ids)
        if (velora_status st = check_token_id(k_caller, "stt.cohere_v2.prompt.transcript_style_token_ids", id, v))
            return st;
    for (int32_t id : hp.prompt_language_token_ids)
        if (velora_status st = check_token_id(k_caller, "stt.cohere_v2.prompt.language_token_ids", id, v)) return st;
    // The auto-language id is a single field outside the language list, so the loops above do not
    // cover it. Its status is the result once all lists have passed.
    return check_token_id(k_caller, "stt.cohere_v2.prompt.auto_language_token_id", hp.prompt_auto_language_token_id, v);
}

} // namespace

// Copies the chunking fields unchanged, so hp should come from a successful read_hparams, where
// validate_rest has checked their ranges.
ChunkerParams chunker_params(const HParams &hp) {
    ChunkerParams p;
    p.sample_rate = hp.frontend_sample_rate;
    p.max_audio_clip_s = hp.chunk_max_audio_clip_s;
    p.overlap_s = hp.chunk_overlap_s;
    p.energy_window_samples = hp.chunk_energy_window_samples;
    return p;
}

// These capabilities are constants of the family and do not depend on the file's metadata. The
// features are merged with OR, so bits already set on the model survive.
void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_WORD;
    model.caps.max_audio_ms = 0;
    model.features |= k_family_features;
}

// The readers come first because the validators compare fields across sections. validate_shapes
// leads the checks, as validate_rest uses the encoder layer count and subsampling factor it has
// accepted. hp is usable only when the result is VELORA_OK.
velora_status read_hparams(const gguf_context *ctx, HParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = read_encoder(ctx, hp)) return st;
    if (velora_status st = read_decoder(ctx, hp)) return st;
    if (velora_status st = read_prompt(ctx, hp)) return st;
    if (velora_status st = read_heads(ctx, hp)) return st;
    if (velora_status st = read_frontend(ctx, hp)) return st;
    if (velora_status st = validate_shapes(hp)) return st;
    if (velora_status st = validate_prompt(hp)) return st;
    if (velora_status st = validate_rest(hp)) return st;
    return check_prompt_ids(hp);
}

// Returns the double nearest to the shortest decimal that still reads back as x, the value Python
// would hold for the literal. For the float nearest 0.1, one digit prints "0.1", which reads back
// to the same float, so the result is the double 0.1.
double python_float_from_f32(float x) {
    char buf[64];
    // Nine significant digits are enough to identify any finite float, so the loop always succeeds
    // for those.
    for (int p = 1; p <= 9; ++p) {
        std::snprintf(buf, sizeof buf, "%.*g", p, static_cast<double>(x));
        if (std::strtof(buf, nullptr) == x) return std::strtod(buf, nullptr);
    }
    // Reached for NaN, which never compares equal to itself.
    return static_cast<double>(x);
}

} // namespace cohere_v2
} // namespace velora
