// The audio side of a granite_speech run: PCM to the stacked log-mel encoder input, the encoder and
// the projector, leaving the audio-token embeddings of one utterance.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite/granite_model.h"
#include "arch/granite/granite_session.h"
#include "common/audio/mel.h"
#include "velora.h"

namespace velora {
namespace granite {

// T rows of two mel frames each (row u: frame 2u, then frame 2u + 1), an odd last frame dropped.
// 1 for no samples or fewer than two frames, the front end's status, or 4 for a short mel buffer.
velora_status compute_mel_encoder_input(const MelFrontend &mel, const float *pcm, int n_samples, int n_threads,
                                        std::vector<float> &out, int32_t &T);

// Where an encode reports its failures: the single run names them ("granite run: ..."), the batch
// keeps quiet but for allocation failures ("granite encode_one: ...").
struct EncodeWords {
    bool quiet = false;
    bool dump = false;
};

struct EncodeTimes {
    int64_t encoder_us = 0;
    int64_t projector_us = 0;
};

// Encoder and projector over T stacked rows: the embeddings (dec_hidden_size floats per audio token)
// into `audio`, their count into n_audio. 0, 4, 7 or 8.
velora_status encode_utterance(GraniteSession &s, const GraniteModel &m, const std::vector<float> &input, int32_t T,
                               const EncodeWords &words, std::vector<float> &audio, int32_t &n_audio,
                               EncodeTimes &times);

} // namespace granite
} // namespace velora
