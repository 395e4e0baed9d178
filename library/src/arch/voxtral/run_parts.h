// Pieces of the voxtral run that the single and the batched run share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/hparams.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_session.h"
#include "common/llm/greedy.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace voxtral {

constexpr uint64_t k_ctx_encoder = 32u << 20;
constexpr uint64_t k_ctx_prefill = 64u << 20;
constexpr uint64_t k_ctx_step = 16u << 20;

// Encodes window `window` of a bin-major mel matrix of `frames` frames into `out` at token offset
// window x N_tok (out holds hidden x tokens floats): 0, 4 (graph refused), 7 or 8.
velora_status encode_window(VoxtralSession &s, const VoxtralModel &m, const std::vector<float> &mel, int32_t frames,
                            int32_t window, std::vector<float> &out);

// The context a run may fill: the session's n_ctx when it lies below the model's, else the model's.
int32_t run_context(const VoxtralSession &s, const VoxtralModel &m);

// Tokens a transcription may generate: min(max(A, reserve), C - T_prompt), not below 0.
int32_t max_new_tokens(int32_t n_audio, int32_t context, int32_t t_prompt);

// The untimed text result of the decoded tokens (one trailing eos dropped), full text trimmed.
void voxtral_text_result(const VoxtralModel &m, const std::vector<int32_t> &tokens, int64_t n_samples,
                         velora_session::ResultSet &out);

// 17 after "<caller>: input too long — ..." for a prompt of t_prompt tokens, a_tokens of them audio.
velora_status refuse_too_long(const char *caller, int32_t a_tokens, int32_t t_prompt, int32_t context);

// A prompt with its audio placeholders.
struct Prompt {
    std::vector<int32_t> ids;
    int32_t audio_start = 0;
    int32_t suffix = 0;
    int32_t n_audio = 0;
    bool instruct = false; // the budget is the context left, not max_new
};

// The session's cache made for the prompt, prefill (chunked past the prefill chunk) of the prompt
// with s.audio_embd in its placeholders, then greedy decoding within context C into `tokens` (the
// prefill's token first, an end token kept): 0, 4, 7, 8 or 13.
velora_status decode_prompt(VoxtralSession &s, const VoxtralModel &m, const Prompt &p, int32_t C,
                            std::vector<int32_t> &tokens, llm::Stop &stop);

// The single-utterance run hook.
velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);

// The batch hook.
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);

} // namespace voxtral
} // namespace velora
