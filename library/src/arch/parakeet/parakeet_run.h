// The parakeet run hook and the one-shot path: features, encoder graph, host decoder, result.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {
namespace parakeet {

struct EncoderBuild;
struct MultitalkerPass;
class ParakeetModel;
class ParakeetSession;

velora_status parakeet_run(velora_session *s, const float *pcm, int n_samples, const velora_run_params *params);

// The encoder's dump taps (pre-encoder, block 0, middle and last blocks, every block when asked, the
// selected sub-blocks, the prompt output, and "enc.final" unless the caller dumps the valid frames).
void dump_encoder_taps(const EncoderBuild &b, bool have_valid_len);

// One clip encoded and decoded at once into the session's result; a multitalker pass (or NULL)
// steers it to one speaker.
velora_status run_one_shot_inner(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                                 const velora_run_params *params, const MultitalkerPass *pass);

// The head's decode of T encoder frames and the result built from its tokens, whose times end within
// the audio_ms milliseconds of the clip.
velora_status decode_and_populate(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *params,
                                  const float *enc, int T, int d, const char *dump_name, int64_t audio_ms);

// Seconds of audio the checkpoint's own attention is used for (VELORA_PARAKEET_FULL_ATTENTION_MAX_S,
// 120 by default); longer clips of a model with a local-attention variant take the variant.
double full_attention_limit_s();

// True for a model with a VAD head and a clip longer than its maximum segment.
bool needs_longform(const ParakeetModel &m, int64_t n_samples);

} // namespace parakeet
} // namespace velora
