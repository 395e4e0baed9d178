// Choosing a token from one row of whisper decoder logits: greedy or sampled, and the
// log-probability of the chosen token that feeds a window's average.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace velora {
namespace whisper {

// The first index of the largest value. `logprob` gets its log-softmax over the finite values
// (-infinity for an empty row or one without a finite value).
int32_t sample_argmax_and_logprob(const std::vector<float> &logits, float &logprob);

// t <= 0: the first largest value (0 for fewer than two values). Otherwise a draw from
// softmax(logits / t) over the finite values, using two 32-bit outputs of `gen` per draw; id 0 when
// no value is finite. `scratch` (may be NULL) is the reusable probability buffer.
int32_t sample_from_logits(const std::vector<float> &logits, float temperature, std::mt19937 &gen,
                           std::vector<double> *scratch);

// Log-softmax of logits[id] over the finite values, the row taken as it stands: the temperature that
// a sampler may have used does not enter. -infinity for an id outside the row or no finite value.
float logprob_of_token_hf(const std::vector<float> &logits, int32_t id);

// softmax(logits)[id] over the finite values (float64 sum); 0 for an id outside the row, a
// non-finite logit there or no finite value.
float softmax_probability(const std::vector<float> &logits, int32_t id);

} // namespace whisper
} // namespace velora
