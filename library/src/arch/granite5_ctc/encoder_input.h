// PCM to the granite5_ctc encoder input: per-utterance log-mel frames, first-order deltas of window 3
// and pairs of frames stacked into one encoder row.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite5_ctc/hparams.h"
#include "common/audio/mel.h"
#include "velora.h"

namespace velora {
namespace granite5_ctc {

// Frames the front end is asked for: stack_factor x ceil((n_samples / hop) / stack_factor); 0 when
// the clip holds no full hop.
int32_t stacked_frame_count(const Granite5CtcHParams &hp, int64_t n_samples);

// delta[m][t] = (mel[m][t + 1] - mel[m][t - 1]) / 2 with the edge frames repeated, over a band-major
// matrix of `frames` values per band.
std::vector<float> window3_deltas(const std::vector<float> &mel, int32_t n_mels, int32_t frames);

// T_enc rows of input_dim floats (row u: frames stack_factor x u onwards, each its mels then its
// deltas) into `out`. 1 for no PCM, 21 for less than one hop of audio, the front end's status (21
// for fewer samples than it takes), 4 for a front-end shape or stacked width that does not match the
// model.
velora_status compute_encoder_input(const MelFrontend &mel, const Granite5CtcHParams &hp, const float *pcm,
                                    int64_t n_samples, int32_t n_threads, std::vector<float> &out, int32_t &t_enc);

} // namespace granite5_ctc
} // namespace velora
