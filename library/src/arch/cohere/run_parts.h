// Pieces of the cohere run shared by the single run and the batch run: the encoder's compute-context
// size, the prompt, the token budget, the encoder pass and the result of one clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/cohere/cohere_model.h"
#include "arch/cohere/cohere_session.h"
#include "velora.h"

namespace velora {
namespace cohere {

constexpr const char k_family[] = "cohere";

constexpr uint64_t k_ctx_encoder = 8u << 20;

// The ten prompt ids for language `lang` (NULL: "en"): the unknown piece's name in `missing` and
// VELORA_ERR_INVALID_ARGUMENT when one is not in the vocabulary.
velora_status prompt_ids(const CohereModel &m, const char *lang, std::vector<int32_t> &ids, std::string &missing);

// The language a run asks for, "en" without one.
const char *run_language(const velora_run_params *params);

// Positions per sequence: the session's n_ctx when set and below the model's, else the model's.
int32_t context_limit(const CohereSession &s, const CohereHParams &hp);

// min(max(12 tokens per second of T encoder frames, 512), n_ctx - 10), at least 0.
int32_t token_budget(const CohereHParams &hp, int32_t T, int32_t n_ctx);

// Mel features of one clip into s.mel (frames out): the front end's status on failure.
velora_status compute_mel(const CohereModel &m, const float *pcm, int n_samples, int n_threads, std::vector<float> &mel,
                          int32_t &frames);

// Whether T' encoder frames of `frames` mel frames exceed the position table (logged under `tag`
// with the clip index when it is 0 or more).
bool too_long(const CohereModel &m, int32_t frames, const char *tag, int clip);

// The encoder over `frames` mel frames of `mel`, its output (T rows of H) into `out`. `tag` opens the
// messages. VELORA_OK, VELORA_ERR_GGUF_LOAD, VELORA_ERR_OUT_OF_MEMORY or VELORA_ERR_BACKEND.
velora_status encode_to_host(CohereSession &s, const CohereModel &m, const std::vector<float> &mel, int32_t frames,
                             std::vector<float> &out, int32_t &T, const char *tag);

} // namespace cohere
} // namespace velora
