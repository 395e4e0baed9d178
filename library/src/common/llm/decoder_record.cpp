/*
 * Maps a family's decoder record to the shape and size-field forms the shared loaders take, and
 * refuses unusable values before they are used.
 */
#include "common/llm/decoder_record.h"

#include "metadata.h"

namespace velora {
namespace llm {

DecoderShape record_shape(const DecoderRecord &d, bool qk_norm) {
    DecoderShape s;
    s.hidden = d.dec_hidden;
    s.intermediate = d.dec_intermediate;
    s.n_heads = d.dec_n_heads;
    s.n_kv_heads = d.dec_n_kv_heads;
    s.head_dim = d.dec_head_dim;
    s.vocab = d.dec_vocab_size;
    s.n_layers = d.dec_n_layers;
    s.max_positions = d.dec_max_positions;
    s.rms_eps = d.dec_rms_norm_eps;
    s.rope_theta = d.dec_rope_theta;
    s.qk_norm = qk_norm;
    return s;
}

DecoderSizeFields record_size_fields(DecoderRecord &d) {
    // Positional: the order must follow the declaration order of DecoderSizeFields. The pointers
    // aim into `d`, which must outlive the result.
    return {&d.dec_n_layers, &d.dec_hidden, &d.dec_intermediate, &d.dec_n_heads, &d.dec_n_kv_heads, &d.dec_head_dim};
}

velora_status check_decoder(const char *caller, const DecoderRecord &d) {
    if (d.dec_n_layers < 1 || d.dec_hidden < 1 || d.dec_n_heads < 1 || d.dec_n_kv_heads < 1 || d.dec_head_dim < 1 ||
        d.dec_intermediate < 1)
        return refuse_load(caller, "decoder hparams must be positive");
    // Runs after the positivity check, so the divisor cannot be zero; 16 heads with 8 pass, with 6
    // leave 4 and are refused.
    if (d.dec_n_heads % d.dec_n_kv_heads != 0)
        return refuse_load(caller, "n_heads (%d) not divisible by n_kv_heads (%d)", d.dec_n_heads, d.dec_n_kv_heads);
    if (d.dec_hidden_act != "silu" && d.dec_hidden_act != "swish")
        return refuse_load(caller, "unsupported decoder hidden_act \"%s\" (only silu/swish)", d.dec_hidden_act.c_str());
    return VELORA_OK;
}

} // namespace llm
} // namespace velora
