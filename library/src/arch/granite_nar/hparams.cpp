/*
 * Reads the model's GGUF metadata into GraniteNarHParams and refuses files whose values the graphs
 * could not run with. read_granite_nar_hparams calls the readers for the encoder, the projector
 * with the text model, and the front end, stopping at the first failure; it then compares values
 * across those groups and ends with check_geometry. The checks come last because they need keys
 * from several readers. Two further functions derive the queries per window and the longest audio
 * from the filled struct, and they guard their own divisions, so they also give an answer for a
 * struct that was not checked.
 */
#include "arch/granite_nar/hparams.h"

#include "common/audio/frontend_key_rows.h"
#include "common/load/key_table.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace granite_nar {
namespace {

// Passed to the key readers and to refuse_load as the name of the caller.
constexpr const char *k_caller = "granite_nar";
using H = GraniteNarHParams;

using namespace key_rows;

// Reads in three steps: the required sizes, the blank id, which may be absent, and the remaining
// required keys followed by the layer list.
velora_status read_encoder(const gguf_context *ctx, H &hp) {
    velora_status st = read_required_keys(
        ctx,
        {u("stt.granite_nar.encoder.n_layers", &H::enc_n_layers), u("stt.granite_nar.encoder.hidden", &H::enc_hidden),
         u("stt.granite_nar.encoder.n_heads", &H::enc_n_heads), u("stt.granite_nar.encoder.head_dim", &H::enc_head_dim),
         u("stt.granite_nar.encoder.input_dim", &H::input_dim), u("stt.granite_nar.encoder.output_dim", &H::output_dim),
         u("stt.granite_nar.encoder.bpe_output_dim", &H::bpe_output_dim),
         u("stt.granite_nar.encoder.bpe_pool_window", &H::bpe_pool_window)},
        k_caller, hp);
    if (st != VELORA_OK) return st;
    // A missing or mistyped blank id is logged by the reader and taken as 0.
    if (read_required_u32_kv(ctx, "stt.granite_nar.encoder.bpe_blank_id", k_caller, hp.bpe_blank_id) != VELORA_OK)
        hp.bpe_blank_id = 0;
    // A separate table, because the blank id read before it may fail without ending the load,
    // while a failure here does.
    st = read_required_keys(ctx,
                            {u("stt.granite_nar.encoder.self_cond_layer", &H::self_cond_layer),
                             u("stt.granite_nar.encoder.feedforward_mult", &H::feedforward_mult),
                             u("stt.granite_nar.encoder.conv_kernel_size", &H::conv_kernel_size),
                             u("stt.granite_nar.encoder.conv_expansion", &H::conv_expansion),
                             u("stt.granite_nar.encoder.max_pos_emb", &H::max_pos_emb),
                             u("stt.granite_nar.encoder.context_size", &H::context_size)},
                            k_caller, hp);
    if (st != VELORA_OK) return st;
    std::vector<int> v;
    // Three outcomes: 2 is a wrong type and refuses the file, 1 is a list that was read, and the
    // rest falls back to {-1}, the last block. With that fallback num_encoder_layers must be 1 to
    // pass the later length check.
    const int r = read_int32_array_kv(ctx, "stt.granite_nar.encoder.layer_indices", v);
    if (r == 2) return refuse_load(k_caller, "encoder.layer_indices wrong type");
    if (r == 1)
        hp.layer_indices.assign(v.begin(), v.end());
    else
        hp.layer_indices = {-1};
    return VELORA_OK;
}

// Each read runs only while st is still VELORA_OK, so the first failure is the status returned and
// the later keys are left unread.
velora_status read_projector_text(const gguf_context *ctx, H &hp) {
    velora_status st = read_required_keys(ctx,
                                          {u("stt.granite_nar.projector.n_layers", &H::prj_n_layers),
                                           u("stt.granite_nar.projector.hidden", &H::prj_hidden),
                                           u("stt.granite_nar.projector.mlp_ratio", &H::mlp_ratio),
                                           u("stt.granite_nar.projector.n_heads", &H::prj_n_heads),
                                           u("stt.granite_nar.projector.encoder_dim", &H::encoder_dim),
                                           u("stt.granite_nar.projector.num_encoder_layers", &H::num_encoder_layers),
                                           u("stt.granite_nar.projector.block_size", &H::block_size),
                                           u("stt.granite_nar.projector.downsample_rate", &H::downsample_rate),
                                           u("stt.granite_nar.projector.llm_dim", &H::llm_dim),
                                           f("stt.granite_nar.projector.layernorm_eps", &H::layernorm_eps)},
                                          k_caller, hp);
    // The optional flags default to true when their key is absent, so a file has to store false
    // explicitly to turn one off.
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.granite_nar.projector.attn_bias", k_caller, true, hp.attn_bias);
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.granite_nar.projector.mlp_bias", k_caller, true, hp.mlp_bias);
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.granite_nar.scale_projected_embeddings", k_caller, true,
                                   hp.scale_projected_embeddings);
    if (st == VELORA_OK)
        st = read_required_keys(
            ctx,
            {u("stt.granite_nar.text.n_layers", &H::text_n_layers), u("stt.granite_nar.text.hidden", &H::text_hidden),
             u("stt.granite_nar.text.intermediate", &H::intermediate),
             u("stt.granite_nar.text.n_heads", &H::text_n_heads), u("stt.granite_nar.text.n_kv_heads", &H::n_kv_heads),
             u("stt.granite_nar.text.head_dim", &H::text_head_dim),
             s("stt.granite_nar.text.hidden_act", &H::hidden_act),
             f("stt.granite_nar.text.rms_norm_eps", &H::rms_norm_eps),
             f("stt.granite_nar.text.rope_theta", &H::rope_theta),
             u("stt.granite_nar.text.max_position_embeddings", &H::max_position_embeddings)},
            k_caller, hp);
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.granite_nar.text.tie_word_embeddings", k_caller, true,
                                   hp.tie_word_embeddings);
    // The multipliers are required, without a default. embedding_multiplier scales the decoder's
    // input rows, and logits_scaling divides its logits when they are asked for.
    if (st == VELORA_OK)
        st = read_required_keys(ctx,
                                {u("stt.granite_nar.text.vocab_size", &H::vocab_size),
                                 f("stt.granite_nar.text.embedding_multiplier", &H::embedding_multiplier),
                                 f("stt.granite_nar.text.logits_scaling", &H::logits_scaling),
                                 f("stt.granite_nar.text.attention_multiplier", &H::attention_multiplier),
                                 f("stt.granite_nar.text.residual_multiplier", &H::residual_multiplier),
                                 u("stt.granite_nar.text.bos_id", &H::bos_id),
                                 u("stt.granite_nar.text.eos_id", &H::eos_id),
                                 u("stt.granite_nar.text.pad_id", &H::pad_id)},
                                k_caller, hp);
    return st;
}

// The listed front-end keys are required; pad_mode and mel_norm have defaults, so a file without
// them loads as "reflect" and "htk".
velora_status read_frontend(const gguf_context *ctx, H &hp) {
    velora_status st = read_required_frontend_keys(
        ctx, {"type", "sample_rate", "num_mels", "n_fft", "win_length", "hop_length", "window", "normalize"}, k_caller,
        hp.frontend);
    if (st == VELORA_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.pad_mode", k_caller, "reflect", hp.frontend.pad_mode);
    if (st == VELORA_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.mel_norm", k_caller, "htk", hp.frontend.mel_norm);
    if (st != VELORA_OK) return st;
    // The character list is optional: only a wrong type refuses the file. When no list was read it
    // is cleared, so that a reused struct does not keep an earlier model's characters.
    const int r = read_string_array_kv(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars);
    if (r == 2) return refuse_load(k_caller, "ctc_chars wrong type");
    if (r != 1) hp.ctc_chars.clear();
    return VELORA_OK;
}

// Zero fails as well as a negative value, since the callers test sizes and divisors.
bool positive(std::initializer_list<int32_t> values) {
    for (int32_t v : values)
        if (v < 1) return false;
    return true;
}

// What the graphs assume of the file; each breach would read past a table or divide by zero.
velora_status check_geometry(const H &hp) {
    // bpe_output_dim and bpe_pool_window are left out of this list: a model may lack the BPE head,
    // and build_encoder_graph skips the head when the pool window is not positive.
    if (!positive({hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.input_dim, hp.output_dim, hp.feedforward_mult,
                   hp.conv_kernel_size, hp.conv_expansion, hp.max_pos_emb, hp.context_size}))
        return refuse_load(k_caller, "encoder hparams must be positive");
    // The middle CTC head sits after block n_layers / 2 - 1 and the last block follows it.
    if (hp.enc_n_layers < 2) return refuse_load(k_caller, "encoder n_layers (%d) < 2", hp.enc_n_layers);
    // The block's position rows reach C - 1 either side of the table's centre.
    if (hp.context_size - 1 > hp.max_pos_emb)
        return refuse_load(k_caller, "context_size - 1 (%d) > max_pos_emb (%d)", hp.context_size - 1, hp.max_pos_emb);
    // An odd kernel has a centre frame with equal reach on both sides: 15 covers 7 frames before
    // and 7 after, an even one cannot be centred.
    if (hp.conv_kernel_size % 2 == 0)
        return refuse_load(k_caller, "conv_kernel_size (%d) must be odd", hp.conv_kernel_size);
    // Each encoder row is two stacked mel frames, so 80 mel bands need an input_dim of 160. The
    // 64-bit product keeps a huge num_mels from wrapping round to a matching value.
    if (int64_t{hp.input_dim} != int64_t{2} * hp.frontend.num_mels)
        return refuse_load(k_caller, "encoder input_dim (%d) != 2 * num_mels (%d)", hp.input_dim, hp.frontend.num_mels);
    if (hp.layer_indices.empty()) return refuse_load(k_caller, "encoder.layer_indices is empty");
    // The captures given to the projector are encoder block outputs, so its width per layer has to
    // be the encoder's hidden size.
    if (hp.encoder_dim != hp.enc_hidden)
        return refuse_load(k_caller, "prj_encoder_dim (%d) != enc_hidden (%d)", hp.encoder_dim, hp.enc_hidden);
    // Runs before the projector's divisions by downsample_rate can matter: a rate of 0 is refused
    // here.
    if (!positive({hp.prj_n_layers, hp.prj_hidden, hp.mlp_ratio, hp.prj_n_heads, hp.block_size, hp.downsample_rate}))
        return refuse_load(k_caller, "projector hparams must be positive");
    if (!positive({hp.text_n_layers, hp.text_hidden, hp.intermediate, hp.text_n_heads, hp.n_kv_heads, hp.text_head_dim,
                   hp.vocab_size}))
        return refuse_load(k_caller, "text hparams must be positive");
    // The earlier check has ruled out a zero n_kv_heads, so the remainder is defined. Each
    // key/value head serves an equal group of query heads: 16 heads over 4 give groups of 4, while
    // 16 over 3 is refused.
    if (hp.text_n_heads % hp.n_kv_heads != 0)
        return refuse_load(k_caller, "text n_heads (%d) not divisible by n_kv_heads (%d)", hp.text_n_heads,
                           hp.n_kv_heads);
    return VELORA_OK;
}

} // namespace

int32_t queries_per_window(const GraniteNarHParams &hp) {
    // A window shorter than the downsample rate yields no whole query, and
    // granite_nar_max_audio_ms then returns 0.
    if (hp.block_size < 1 || hp.block_size < hp.downsample_rate) return 0;
    if (hp.downsample_rate < 1) return 3;
    // Integer division drops the remainder: a block of 15 at rate 5 gives 3 queries, and so does a
    // block of 16.
    return hp.block_size / hp.downsample_rate;
}

int64_t granite_nar_max_audio_ms(const GraniteNarHParams &hp) {
    const int32_t q = queries_per_window(hp);
    // The reserve is compared before it is subtracted below: the difference is cast to unsigned,
    // and a negative one would become a huge number of windows.
    if (hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 ||
        hp.max_position_embeddings <= k_generation_reserve)
        return 0;
    // Whole windows whose queries fit in the positions left after the reserve: 1000 positions at 3
    // queries each hold 333 windows.
    const uint64_t blocks =
        q > 0 ? static_cast<uint64_t>(hp.max_position_embeddings - k_generation_reserve) / static_cast<uint64_t>(q) : 0;
    // The factor 2000 is 1000 ms times the two mel frames in an encoder row. With block_size 15,
    // hop 160, 16000 Hz and 100 windows: 15 * 160 * 100 * 2000 / 16000 = 30000 ms. Dividing last
    // keeps the fraction until the end.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.block_size) * static_cast<uint64_t>(hp.frontend.hop_length) *
                                blocks * 2000u / static_cast<uint64_t>(hp.frontend.sample_rate));
}

// On a failure hp keeps what was read so far, so a caller must not use it unless the status is
// VELORA_OK.
velora_status read_granite_nar_hparams(const gguf_context *ctx, GraniteNarHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_encoder(ctx, hp);
    if (st == VELORA_OK) st = read_projector_text(ctx, hp);
    if (st == VELORA_OK) st = read_frontend(ctx, hp);
    if (st != VELORA_OK) return st;
    // Compared after read_encoder has applied its fallback list. The projector is sized by
    // num_encoder_layers and cat_out by the list, so the two must agree. A negative count becomes
    // a huge size_t and is refused too.
    if (static_cast<size_t>(hp.num_encoder_layers) != hp.layer_indices.size())
        return refuse_load(k_caller, "prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)",
                           hp.num_encoder_layers, hp.layer_indices.size());
    // The decoder joins the audio rows and the token embeddings along the positions, which needs
    // rows of one width.
    if (hp.text_hidden != hp.llm_dim)
        return refuse_load(k_caller, "dec_hidden (%d) != prj_llm_dim (%d)", hp.text_hidden, hp.llm_dim);
    return check_geometry(hp);
}

} // namespace granite_nar
} // namespace velora
