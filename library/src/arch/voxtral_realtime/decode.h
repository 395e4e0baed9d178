// The decoder side of a run: the prompt prefill, plain and speculative greedy decoding of one token
// per audio token, and the teacher-forced dump pass.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/run_parts.h"

namespace velora {
namespace voxtral_realtime {

struct DecodeConfig {
    int32_t n_audio = 0; // N, audio tokens (one decoder position each)
    int32_t prompt = 0;  // P
    int32_t delay = 0;
    int32_t drafts = 0; // K; 0 decodes plainly
};

// The prompt [bos, pad x (P - 1)] over the first P rows of `rows`, written to cache rows 0 .. P - 1:
// the arg-max after it (the lowest index on ties) and, when `logits` is given, the last position's
// logits. 0, 4, 7 or 8.
velora_status prefill_prompt(Session &s, const Model &m, const float *rows, int32_t P, int32_t &first_token,
                             std::vector<float> *logits);

// Makes the decoder cache hold N positions plus the drafts' lookahead, prefills and decodes from
// s.audio_embd into `generated` (the prefill's token first, the end token never kept).
velora_status decode_offline(Session &s, const Model &m, const DecodeConfig &cfg, std::vector<int32_t> &generated);

// With dumps on: the prompt and the generated tokens (cut or extended to N) through one all-logits
// prefill, dumped at stage "dec".
velora_status teacher_forced_dump(Session &s, const Model &m, const DecodeConfig &cfg,
                                  const std::vector<int32_t> &generated);

// Log-mel frames of the recording padded as the offline run pads it (32 tokens of silence before, a
// whole token plus delay + 11 after) into `mel`, mel-major; sets the front-end time.
velora_status padded_features(Session &s, const Model &m, const float *pcm, int n_samples, int32_t delay,
                              std::vector<float> &mel, int32_t &frames);

// The encoder mask: row i sees column j exactly when j <= i and i - j < window (0 open, -inf closed).
std::vector<float> sliding_mask(int64_t n, int32_t window);

// Mel-major features (bin b, frame f at b x frames + f) to frame-major rows.
std::vector<float> frame_major(const std::vector<float> &mel, int32_t n_mels, int32_t frames);

// An encoder graph's handles: frame-major rows [mel bins, T(, n)], positions 0 .. T_enc - 1 and the
// sliding-window mask are uploaded and the graph computed (7 after `alloc_msg`, 8 after `compute_msg`).
struct EncoderInputs {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *positions = nullptr;
    ggml_tensor *mask = nullptr;
    int32_t t_enc = 0;
};
velora_status run_encoder_graph(Session &s, const Model &m, const EncoderInputs &in, const std::vector<float> &rows,
                                const char *alloc_msg, const char *compute_msg);

// Encodes a frame count of mel-major features through the whole-clip encoder: N rows of hidden
// floats into `embeddings`.
velora_status encode_mel(Session &s, const Model &m, const std::vector<float> &mel, int32_t frames,
                         std::vector<float> &embeddings, int32_t &n_tokens);

} // namespace voxtral_realtime
} // namespace velora
