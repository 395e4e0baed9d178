// The medasr run hooks and the steps the single and the batched run share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/medasr/encoder_graph.h"
#include "velora.h"

namespace velora {
namespace medasr {

class MedAsrModel;
class MedAsrSession;

velora_status run(velora_session *session, const float *pcm, int samples, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *samples, int n,
                        const velora_run_params *params);

// Greedy CTC over T_enc rows of V logits: repeats collapse, the blank separates them, ids 1 to 3
// collapse but are never emitted, ties keep the lowest id. `frames` holds each emitted id's first
// frame.
void decode_ctc_greedy(const float *logits, int V, int T_enc, int blank, std::vector<int> &ids,
                       std::vector<int> &frames);

// The fewest samples whose mel frames give one encoder frame.
int encoder_min_samples(const MedAsrModel &m);

// Log-mel frames of one recording, frame-major (frames x mels), a clip shorter than
// encoder_min_samples padded with silence up to it: the front end's status otherwise
// (VELORA_ERR_AUDIO_TOO_SHORT for a clip shorter than one window).
velora_status compute_mel(const MedAsrModel &m, const float *pcm, int samples, int n_threads, std::vector<float> &out,
                          int &frames);

// A fresh compute context, the encoder graph, the session's scheduler (made on first use) and the
// graph allocated on it; then the mel frames and positions uploaded. 7, 8 or 4 after a logged refusal.
velora_status prepare_encoder(MedAsrSession &s, const MedAsrModel &m, int n_mel, int batch, bool padded,
                              const char *caller, EncoderBuild &b);

// The warning for audio past the rotary range; `item` is -1 for a single run.
void warn_beyond_rope_range(const MedAsrModel &m, int t_enc, int item);

// Decodes T_enc rows of logits into the session's result: text, token entries with their times.
void populate_result(MedAsrSession &s, const MedAsrModel &m, const float *logits, int t_enc, int samples);

} // namespace medasr
} // namespace velora
