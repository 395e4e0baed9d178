// Pieces of the canary run shared by the single run and the batch run: compute-context sizes, the
// decoder context and token budget, the front end, the length limit and the encoder pass.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary/canary_model.h"
#include "arch/canary/canary_session.h"
#include "velora.h"

namespace velora {
namespace canary {

constexpr const char k_family[] = "canary";

// The encoder graph's context; the decoder graphs' are the transformer decoder kit's.
constexpr uint64_t k_ctx_encoder = 8u << 20;

// Positions per sequence: the session's n_ctx when 0 < n_ctx < max_position, else max_position.
int32_t context_limit(const CanarySession &s, const CanaryHParams &hp);

// min(max(12 tokens per second of T encoder frames, 512), n_ctx - prompt length), at least 0.
int32_t token_budget(const CanaryHParams &hp, int32_t T, int32_t n_ctx, int32_t prompt_len);

// Mel features of one clip with the padding frame dropped (frames out): the front end's status.
velora_status compute_mel(const CanaryModel &m, const float *pcm, int n_samples, int n_threads, std::vector<float> &mel,
                          int32_t &frames);

// Whether the encoder frames of `frames` mel frames exceed pos_emb_max_len (logged under `tag`, with
// the clip index when it is 0 or more).
bool too_long(const CanaryModel &m, int32_t frames, const char *tag, int clip);

// The encoder over `frames` mel frames, its output (T rows of D) into `out`; `tag` opens the
// messages. VELORA_OK, VELORA_ERR_GGUF_LOAD, VELORA_ERR_OUT_OF_MEMORY or VELORA_ERR_BACKEND.
velora_status encode_to_host(CanarySession &s, const CanaryModel &m, const std::vector<float> &mel, int32_t frames,
                             std::vector<float> &out, int32_t &T, const char *tag);

// The text of decoded tokens (strippable specials dropped unless kept): one untimed segment, the raw
// text of `raw` unstripped.
void fill_result(velora_session::ResultSet &r, const CanaryModel &m, const std::vector<int32_t> &tokens,
                 const std::vector<int32_t> &raw, bool keep_special);

} // namespace canary
} // namespace velora
