// Decoding one encoded window: language detection, the cross keys and values, the temperature
// ladder of attempts with their token choice, and the checks that accept, retry or skip.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "velora.h"

namespace velora {
namespace whisper {

class WhisperModel;
class WhisperSession;
struct WhisperRunSettings;

// What one window decoded.
struct WindowDecode {
    std::vector<int32_t> tokens; // T: every chosen token except end of text
    std::vector<int32_t> text;   // X: the text tokens of T
    bool ended_by_eot = false;
    bool skipped = false;
    float temperature = 0.0f;
    int32_t temperature_index = 0;
    float compression_ratio = 0.0f;
    float avg_logprob = 0.0f;
    float no_speech_prob = 0.0f;
};

// Accept, retry at the next temperature, or skip as silence.
enum class AttemptVerdict { accept, retry, skip };
AttemptVerdict judge_attempt(float avg_logprob, float compression_ratio, float no_speech_prob,
                             const velora_whisper_run_ext &ext);

// The average and compression ratio of an attempt's tokens.
float average_logprob(double sum, int64_t count);
float attempt_compression_ratio(const std::vector<int32_t> &tokens, bool ended_by_eot, int32_t eot, int32_t V);

// Language detection on the session's encoder output (T_enc frames, copied to enc_out_host): the
// language token with the largest logit after the start token, and its code; lang_token stays -1
// when the model lists no usable language token.
velora_status detect_language(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, int t_enc,
                              int32_t &lang_token, std::string &code);

// One token choice on a row of logits: suppression (with the first-step list when `first`), the
// timestamp rules over T, greedy or sampled choice; the chosen token's log-probability is added to
// sum and count.
int32_t choose_token(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs, std::vector<float> &row,
                     const std::vector<int32_t> &T, bool first, float temperature, std::mt19937 &gen, double &sum,
                     int64_t &count);

// Appends a token to X when it is text.
void record_text(const WhisperRunSettings &rs, int32_t id, std::vector<int32_t> &X);

// Appends a chosen token to T, and to X when it is text.
void record_token(const WhisperRunSettings &rs, int32_t id, std::vector<int32_t> &T, std::vector<int32_t> &X);

// Fits the cache to the window and projects the encoder output into its cross keys and values.
velora_status prepare_cross_attention(WhisperSession &s, const WhisperModel &m, int t_enc);

// The temperature ladder over decoder input D, whose first prev_len ids are the previous text (the
// start token follows them). VELORA_ERR_ABORTED on abort (the aborted flag set).
velora_status decode_window(WhisperSession &s, const WhisperModel &m, const WhisperRunSettings &rs,
                            const std::vector<int32_t> &D, size_t prev_len, int t_enc, std::mt19937 &gen,
                            WindowDecode &out);

} // namespace whisper
} // namespace velora
