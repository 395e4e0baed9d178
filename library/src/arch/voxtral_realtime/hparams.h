// The voxtral_realtime hyper-parameters: encoder, projector, decoder, delay embedding and front end,
// read from the "stt.voxtral_realtime." and "stt.frontend." keys and checked.
#pragma once

#include <cstdint>
#include <string>

#include "common/llm/decoder_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace voxtral_realtime {

// Encoder keys and values live in a ring of this many positions while streaming; chunks of at most
// k_max_chunk stem frames are written after it was compacted to one sliding window.
constexpr int32_t k_enc_ring = 1536;
constexpr int32_t k_max_chunk = 512;
// The largest encoder window the ring serves: k_enc_ring - k_max_chunk.
constexpr int32_t k_max_enc_window = k_enc_ring - k_max_chunk;

struct HParams {
    ~HParams();

    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_positions = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;

    int32_t downsample_factor = 0;
    int32_t proj_input_dim = 0;
    int32_t audio_length_per_tok = 0;
    std::string proj_hidden_act;

    llm::DecoderSizes dec;
    std::string dec_hidden_act;
    float dec_rms_norm_eps = 0.0f;
    float dec_rope_theta = 0.0f;
    int32_t dec_sliding_window = 0;
    int32_t dec_max_positions = 0;
    bool tie_word_embeddings = true;
    int32_t vocab_size = 0;

    int32_t default_delay = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0;
    int32_t ada_hidden = 0;
    int32_t streaming_pad_id = 32;

    // From the tokenizer (load_header).
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t tokenizer_vocab = 0;

    std::string fe_type;
    int32_t fe_num_mels = 0;
    int32_t fe_sample_rate = 0;
    int32_t fe_n_fft = 0;
    int32_t fe_win_length = 0;
    int32_t fe_hop_length = 0;
    std::string fe_window;
    std::string fe_normalize;
    float fe_global_log_mel_max = 1.5f;
    float fe_dither = 0.0f;
    float fe_pre_emphasis = 0.0f;
    float fe_f_min = 0.0f;
    float fe_f_max = 8000.0f;
    std::string fe_pad_mode = "reflect";
    bool fe_center = true;
    std::string fe_mel_norm = "slaney";

    // PCM samples of one audio token.
    int64_t samples_per_token() const { return int64_t{audio_length_per_tok} * fe_hop_length; }
};

// Reads and validates every key: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_hparams(const gguf_context *ctx, HParams &hp);

} // namespace voxtral_realtime
} // namespace velora
