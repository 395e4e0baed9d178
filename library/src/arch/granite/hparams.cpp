/*
 * Reads the hyper-parameters from GGUF metadata, refuses combinations the graphs cannot run, and
 * derives audio timing from the accepted values. read_granite_hparams fills the whole record first
 * and checks it afterwards, since several rules compare values from different key groups, such as
 * encoder width against projector input. The timing helpers share queries_per_window, which
 * returns 0 for an undefined geometry, and they pass that on as 0 instead of dividing by it. They
 * can therefore also be called on a record that has not been checked.
 */
#include "arch/granite/hparams.h"

#include <algorithm>

#include "common/audio/frontend_keys.h"
#include "common/load/key_table.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace granite {
namespace {

constexpr const char *k_caller = "granite";
using H = GraniteHParams;

using namespace key_rows;

// The key is optional. Result 2 is a wrong type and ends the load, 1 means the array was read, and
// any other result leaves the list as it was, which is empty in a fresh record.
velora_status read_cat_layers(const gguf_context *ctx, GraniteHParams &hp) {
    std::vector<int> v;
    const int r = read_int32_array_kv(ctx, "stt.granite.encoder.cat_hidden_layers", v);
    if (r == 2) return refuse_load(k_caller, "stt.granite.encoder.cat_hidden_layers has wrong type");
    if (r == 1) hp.enc_cat_hidden_layers.assign(v.begin(), v.end());
    return VELORA_OK;
}

// Each group is read only while the status is still OK, so the first failing group decides the
// error that is returned. Fields filled before a failure stay filled, so the record must not be
// used unless the result is OK.
velora_status read_all(const gguf_context *ctx, GraniteHParams &hp) {
    velora_status st = read_optional_string_kv(ctx, "stt.variant", k_caller, "", hp.variant);
    if (st == VELORA_OK)
        st = read_required_keys(
            ctx,
            {u("stt.granite.encoder.n_layers", &H::enc_n_layers), u("stt.granite.encoder.hidden", &H::enc_hidden),
             u("stt.granite.encoder.n_heads", &H::enc_n_heads), u("stt.granite.encoder.head_dim", &H::enc_head_dim),
             u("stt.granite.encoder.input_dim", &H::enc_input_dim),
             u("stt.granite.encoder.output_dim", &H::enc_output_dim),
             u("stt.granite.encoder.feedforward_mult", &H::enc_feedforward_mult),
             u("stt.granite.encoder.conv_kernel_size", &H::enc_conv_kernel_size),
             u("stt.granite.encoder.conv_expansion", &H::enc_conv_expansion),
             u("stt.granite.encoder.max_pos_emb", &H::enc_max_pos_emb),
             u("stt.granite.encoder.context_size", &H::enc_context_size)},
            k_caller, hp);
    if (st == VELORA_OK) st = read_cat_layers(ctx, hp);
    if (st == VELORA_OK)
        st = read_required_keys(ctx,
                                {u("stt.granite.projector.n_layers", &H::prj_n_layers),
                                 u("stt.granite.projector.hidden", &H::prj_hidden),
                                 u("stt.granite.projector.intermediate", &H::prj_intermediate),
                                 u("stt.granite.projector.n_heads", &H::prj_n_heads),
                                 u("stt.granite.projector.encoder_hidden_size", &H::prj_encoder_hidden_size),
                                 u("stt.granite.projector.cross_attn_frequency", &H::prj_cross_attn_frequency),
                                 s("stt.granite.projector.hidden_act", &H::prj_hidden_act),
                                 f("stt.granite.projector.layer_norm_eps", &H::prj_layer_norm_eps),
                                 u("stt.granite.projector.max_pos_emb", &H::prj_max_pos_emb),
                                 s("stt.granite.projector.position_embedding_type", &H::prj_position_embedding_type),
                                 u("stt.granite.decoder.n_layers", &H::dec_n_layers),
                                 u("stt.granite.decoder.hidden_size", &H::dec_hidden_size),
                                 u("stt.granite.decoder.intermediate_size", &H::dec_intermediate_size),
                                 u("stt.granite.decoder.n_heads", &H::dec_n_heads),
                                 u("stt.granite.decoder.n_kv_heads", &H::dec_n_kv_heads),
                                 u("stt.granite.decoder.head_dim", &H::dec_head_dim),
                                 s("stt.granite.decoder.hidden_act", &H::dec_hidden_act),
                                 f("stt.granite.decoder.rms_norm_eps", &H::dec_rms_norm_eps),
                                 f("stt.granite.decoder.rope_theta", &H::dec_rope_theta),
                                 u("stt.granite.decoder.max_position_embeddings", &H::dec_max_position_embeddings)},
                                k_caller, hp);
    // Optional, with separate embedding and output weights assumed when the key is absent.
    if (st == VELORA_OK)
        st = read_optional_bool_kv(ctx, "stt.granite.decoder.tie_word_embeddings", k_caller, false,
                                   hp.dec_tie_word_embeddings);
    if (st == VELORA_OK)
        st = read_required_keys(ctx,
                                {u("stt.granite.decoder.vocab_size", &H::dec_vocab_size),
                                 f("stt.granite.decoder.embedding_multiplier", &H::dec_embedding_multiplier),
                                 f("stt.granite.decoder.logits_scaling", &H::dec_logits_scaling),
                                 f("stt.granite.decoder.attention_multiplier", &H::dec_attention_multiplier),
                                 f("stt.granite.decoder.residual_multiplier", &H::dec_residual_multiplier),
                                 u("stt.granite.audio_token_id", &H::audio_token_id),
                                 u("stt.granite.downsample_rate", &H::downsample_rate),
                                 u("stt.granite.window_size", &H::window_size)},
                                k_caller, hp);
    // The front end's keys are all required up to the band; the layout keys are optional.
    if (st == VELORA_OK)
        st = read_frontend_keys(core_frontend_readers(ctx, k_caller), k_frontend_type | k_frontend_band, hp.frontend);
    if (st == VELORA_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.pad_mode", k_caller, "reflect", hp.frontend.pad_mode);
    // Like the padding mode above and the mel norm below, this falls back to a default; the "htk"
    // default for the mel norm is also the one name check_frontend accepts, so a file may omit
    // that key.
    if (st == VELORA_OK) st = read_optional_bool_kv(ctx, "stt.frontend.center", k_caller, true, hp.frontend.center);
    if (st == VELORA_OK)
        st = read_optional_string_kv(ctx, "stt.frontend.mel_norm", k_caller, "htk", hp.frontend.mel_norm);
    return st;
}

// The positive-value test comes first because the later tests rely on it: the range check on the
// layer list, for instance, converts enc_n_layers to unsigned.
velora_status check_encoder(const GraniteHParams &hp) {
    if (hp.enc_n_layers < 1 || hp.enc_hidden < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_input_dim < 1 ||
        hp.enc_output_dim < 1 || hp.enc_feedforward_mult < 1 || hp.enc_conv_kernel_size < 1 ||
        hp.enc_conv_expansion < 1 || hp.enc_max_pos_emb < 1 || hp.enc_context_size < 1)
        return refuse_load(k_caller, "encoder hparams must be positive");
    // Widening one factor makes the product 64-bit, so two huge values cannot wrap round and
    // happen to equal hidden. For example 8 heads of 128 require hidden = 1024.
    if (int64_t{hp.enc_n_heads} * hp.enc_head_dim != hp.enc_hidden)
        return refuse_load(k_caller, "encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                           hp.enc_head_dim, hp.enc_hidden);
    // Equality is accepted; only a context longer than the position table is refused.
    if (hp.enc_context_size > hp.enc_max_pos_emb)
        return refuse_load(k_caller, "context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    const int64_t n_cat = static_cast<int64_t>(hp.enc_cat_hidden_layers.size());
    // The projector is fed the final encoder output joined with one kept block output per list
    // entry. With hidden = 1024 an empty list requires a projector input of 1024, and a single
    // entry requires 2048.
    const int64_t width = int64_t{hp.enc_hidden} * (1 + n_cat);
    if (width != hp.prj_encoder_hidden_size)
        return refuse_load(k_caller,
                           "prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) "
                           "= %lld",
                           hp.prj_encoder_hidden_size, hp.enc_hidden, static_cast<int>(n_cat),
                           static_cast<long long>(width));
    // The unsigned comparison refuses negative entries as well: -1 becomes 4294967295, which is
    // above any layer count. With 16 layers the entries 0 to 15 pass here, and 0 is turned down in
    // the next loop.
    for (int32_t e : hp.enc_cat_hidden_layers)
        if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(hp.enc_n_layers))
            return refuse_load(k_caller, "cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
    // The encoder keeps block outputs 1 .. n_layers - 1, each once: an entry of 0 or a repeated entry
    // would leave its output narrower than the width counted above.
    for (size_t i = 0; i < hp.enc_cat_hidden_layers.size(); ++i) {
        const int32_t e = hp.enc_cat_hidden_layers[i];
        if (e == 0) return refuse_load(k_caller, "cat_hidden_layers entry 0 names no block output");
        // Counts only the entries before position i, so an entry does not match itself. For {3, 5,
        // 3} the first two pass and the last finds one earlier 3.
        if (std::count(hp.enc_cat_hidden_layers.begin(), hp.enc_cat_hidden_layers.begin() + i, e) > 0)
            return refuse_load(k_caller, "cat_hidden_layers entry %d is repeated", e);
    }
    return VELORA_OK;
}

// Besides ranges, this pins the string options to what is implemented. The projector graph applies
// GELU whatever the key says, so accepting another name would load a model that computes something
// else.
velora_status check_projector_decoder(const GraniteHParams &hp) {
    if (hp.prj_n_layers < 1 || hp.prj_hidden < 1 || hp.prj_intermediate < 1 || hp.prj_n_heads < 1 ||
        hp.prj_encoder_hidden_size < 1)
        return refuse_load(k_caller, "projector hparams must be positive");
    // qformer_layer takes hidden / n_heads as the head width; a remainder would leave part of the
    // hidden vector outside the heads. For example 1024 / 16 gives 64.
    if (hp.prj_hidden % hp.prj_n_heads != 0)
        return refuse_load(k_caller, "projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                           hp.prj_n_heads);
    if (hp.prj_hidden_act != "gelu")
        return refuse_load(k_caller, "unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    if (hp.prj_position_embedding_type != "absolute")
        return refuse_load(k_caller, "unsupported projector position_embedding_type \"%s\" (only absolute)",
                           hp.prj_position_embedding_type.c_str());
    if (hp.dec_n_layers < 1 || hp.dec_hidden_size < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_intermediate_size < 1)
        return refuse_load(k_caller, "decoder hparams must be positive");
    // Each key/value head serves a whole group of query heads: 16 heads over 4 KV heads makes
    // groups of 4, while 16 over 3 is refused.
    if (hp.dec_n_heads % hp.dec_n_kv_heads != 0)
        return refuse_load(k_caller, "dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                           hp.dec_n_kv_heads);
    // 64-bit for the same reason as the encoder's product check.
    if (int64_t{hp.dec_n_heads} * hp.dec_head_dim != hp.dec_hidden_size)
        return refuse_load(k_caller, "dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                           hp.dec_hidden_size);
    // Two names for the same activation, so both are accepted.
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish")
        return refuse_load(k_caller, "unsupported decoder hidden_act \"%s\" (only silu/swish)",
                           hp.dec_hidden_act.c_str());
    // Written as !(x > 0) and not x <= 0 so that a NaN, for which both comparisons are false, is
    // refused too.
    if (!(hp.dec_embedding_multiplier > 0.0f) || !(hp.dec_logits_scaling > 0.0f) ||
        !(hp.dec_attention_multiplier > 0.0f) || !(hp.dec_residual_multiplier > 0.0f))
        return refuse_load(k_caller, "decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                           static_cast<double>(hp.dec_embedding_multiplier), static_cast<double>(hp.dec_logits_scaling),
                           static_cast<double>(hp.dec_attention_multiplier),
                           static_cast<double>(hp.dec_residual_multiplier));
    return VELORA_OK;
}

// Ties the front end to the encoder and the projector, so it needs values from all three groups.
velora_status check_frontend(const GraniteHParams &hp) {
    if (hp.frontend.type != "mel")
        return refuse_load(k_caller, "unsupported frontend type \"%s\"", hp.frontend.type.c_str());
    if (velora_status st =
            check_frontend_only_names(hp.frontend, {{"normalize", "per_utterance"}, {"mel_norm", "htk"}}, k_caller))
        return st;
    // The encoder's input rows are two stacked mel frames; any other width would read past them.
    if (int64_t{hp.enc_input_dim} != int64_t{2} * hp.frontend.num_mels)
        return refuse_load(k_caller, "encoder input_dim (%d) != 2 * num_mels (%d)", hp.enc_input_dim,
                           hp.frontend.num_mels);
    // Every window repeats the stored queries: its token count must be a positive multiple of them.
    const int32_t n_q = queries_per_window(hp);
    // A window of 15 at rate 5 gives 3 queries and passes; at rate 2 it gives 7, and 7 % 3 = 1 is
    // refused. The n_q < 1 test is needed because 0 is itself divisible by 3. The projector tiles
    // its stored queries with ggml_repeat, which accepts whole multiples only.
    if (n_q < 1 || n_q % k_stored_queries != 0)
        return refuse_load(k_caller,
                           "window_size (%d) / downsample_rate (%d) gives %d queries per window, not a positive "
                           "multiple of the %d stored queries",
                           hp.window_size, hp.downsample_rate, n_q, k_stored_queries);
    return validate_frontend(frontend_of(hp), FrontendRules{}, k_caller);
}

} // namespace

FrontendHParams frontend_of(const GraniteHParams &hp) { return hp.frontend; }

// The order of the tests matters: the window is checked before the rate, so a missing window gives
// 0 even without a rate. The division rounds down, so a window of 16 at rate 5 still gives 3.
// Callers treat 0 as "undefined" and must test for it before dividing.
int32_t queries_per_window(const GraniteHParams &hp) {
    if (hp.window_size <= 0) return 0;
    if (hp.downsample_rate <= 0) return k_stored_queries;
    if (hp.downsample_rate > hp.window_size) return 0;
    return hp.window_size / hp.downsample_rate;
}

// Worked example: 4096 positions, window 15, rate 5, hop 160, 16000 Hz. 4096 - 320 = 3776
// positions remain, 3776 / 3 = 1258 whole windows fit, and at 300 ms each they hold 377400 ms.
int64_t granite_max_audio_ms(const GraniteHParams &hp) {
    const int32_t n_q = queries_per_window(hp);
    // The test against the reserve keeps the subtraction below positive; otherwise its conversion
    // to unsigned would turn a small negative number into an enormous token count.
    if (n_q <= 0 || hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0 ||
        hp.dec_max_position_embeddings <= k_context_reserve)
        return 0;
    // Rounds down to whole windows, because the projector emits the tokens of a window together
    // and a part of one cannot be placed.
    const uint64_t tokens_per_window =
        static_cast<uint64_t>(hp.dec_max_position_embeddings - k_context_reserve) / static_cast<uint64_t>(n_q);
    // The 2000 is two mel frames per encoder frame times 1000 ms per second. Dividing by the
    // sample rate last keeps the precision that an early integer division would lose.
    return static_cast<int64_t>(static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.frontend.hop_length) *
                                tokens_per_window * 2000u / static_cast<uint64_t>(hp.frontend.sample_rate));
}

// With window 15, rate 5, hop 160 and 16000 Hz, a token covers 5 encoder frames, which is 10 mel
// frames of 10 ms, or 100 ms.
double ms_per_audio_token(const GraniteHParams &hp) {
    const int32_t n_q = queries_per_window(hp);
    if (n_q <= 0 || hp.frontend.hop_length <= 0 || hp.frontend.sample_rate <= 0) return 0.0;
    // The cast makes the first division fractional, which matters when the window is not a
    // multiple of the rate: 16 frames over 3 tokens give about 106.7 ms, where integer division
    // would say 100.
    return static_cast<double>(hp.window_size) / n_q * 2.0 * hp.frontend.hop_length * 1000.0 / hp.frontend.sample_rate;
}

// The checks run from the encoder outwards and stop at the first refusal. The token ids and
// n_vocab are not set here; load_header fills them from the tokenizer afterwards.
velora_status read_granite_hparams(const gguf_context *ctx, GraniteHParams &hp) {
    if (ctx == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    velora_status st = read_all(ctx, hp);
    if (st == VELORA_OK) st = check_encoder(hp);
    if (st == VELORA_OK) st = check_projector_decoder(hp);
    if (st == VELORA_OK) st = check_frontend(hp);
    return st;
}

} // namespace granite
} // namespace velora
