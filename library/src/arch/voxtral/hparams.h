// The voxtral hyper-parameters: the whisper-style encoder, the frame-stacking projector, the causal
// decoder, the audio placeholder id and the front end, read from the "stt.voxtral." and
// "stt.frontend." keys and checked; the window arithmetic of a run and the longest audio a file's
// context holds.
#pragma once

#include <cstdint>
#include <string>

#include "common/audio/frontend_keys.h"
#include "common/llm/decoder_record.h"
#include "common/whisper_encoder/weights.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace voxtral {

struct VoxtralHParams : llm::DecoderRecord {
    whisper_encoder::EncoderHParams enc; // layers, d_model, heads, ffn, mel bins, frames per window, activation
    int32_t enc_head_dim = 0;

    int32_t downsample = 0; // encoder frames stacked per audio token
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;

    bool dec_tie_word_embeddings = false; // kept; the head is always "dec.output.weight"

    int32_t audio_token_id = 0;

    // From the tokenizer (load_header).
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t tokenizer_vocab = 0;

    FrontendHParams frontend;
};

// Prompt tokens besides the audio, and tokens kept free for the answer.
constexpr int32_t k_prompt_overhead = 16;
constexpr int32_t k_generation_reserve = 448;

// Reads every key in file order and validates: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_voxtral_hparams(const gguf_context *ctx, VoxtralHParams &hp);

// The longest audio whose prompt fits the decoder's positions with the reserve, in ms; 0 when the
// file's sizes do not state one.
int64_t voxtral_max_audio_ms(const VoxtralHParams &hp);

// How a run cuts audio: samples and mel frames of one window and the audio tokens it yields.
struct WindowGeometry {
    int64_t samples = 0; // S_w
    int32_t frames = 0;  // F_w
    int32_t tokens = 0;  // N_tok
};

WindowGeometry window_geometry(const VoxtralHParams &hp);

// Windows of n samples: ceil(n / S_w), at least 1 (0 when S_w < 1).
int64_t window_count(int64_t n_samples, int64_t window_samples);

} // namespace voxtral
} // namespace velora
