// Pieces the single and the batched granite_speech runs share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/granite/granite_model.h"
#include "velora.h"

namespace velora {
namespace granite {

// The session's requested context when below the model's, else the model's.
int32_t run_context(int32_t n_ctx, const GraniteHParams &hp);

// The budget: the predicted tokens, at least 256, at most the room the context leaves.
int32_t token_budget(const GraniteModel &m, const velora_run_params *params, int32_t n_audio, int32_t room);

// The decoded text of a token list (a final end token dropped).
std::string decode_text(const GraniteModel &m, std::vector<int32_t> tokens);

// Audio length in milliseconds.
int64_t duration_ms(const GraniteModel &m, int n_samples);

} // namespace granite
} // namespace velora
