// The decoder's values an audio-LLM family's hyper-parameter record holds under one set of names:
// the record derives from DecoderRecord, and its shape and load checks come from here.
#pragma once

#include <cstdint>
#include <string>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder_keys.h"
#include "common/llm/decoder_weights.h"
#include "velora.h"

namespace velora {
namespace llm {

struct DecoderRecord {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_intermediate = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_head_dim = 0;
    std::string dec_hidden_act; // empty where the file names none
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_max_positions = 0;
    int32_t dec_vocab_size = 0;
};

// The record's decoder shape (query/key norms as `qk_norm` says).
DecoderShape record_shape(const DecoderRecord &d, bool qk_norm = true);

// The record's KV geometry.
inline KvShape record_kv_shape(const DecoderRecord &d) { return {d.dec_head_dim, d.dec_n_kv_heads, d.dec_n_layers}; }

// Where read_decoder_sizes puts the record's sizes.
DecoderSizeFields record_size_fields(DecoderRecord &d);

// In this order, each failure one line under `caller` and VELORA_ERR_GGUF_LOAD: every size positive
// ("decoder hparams must be positive"), n_heads a multiple of n_kv_heads ("n_heads (%d) not divisible
// by n_kv_heads (%d)"), a SiLU activation ("unsupported decoder hidden_act \"%s\" (only silu/swish)").
velora_status check_decoder(const char *caller, const DecoderRecord &d);

} // namespace llm
} // namespace velora
