// The audio part of a moss prompt: audio placeholders interleaved with time markers spelled in digit
// tokens, the audio tokens a stretch of samples yields, and the longest audio that fits the context.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/moss/hparams.h"

namespace velora {
namespace moss {

// ceil(samples / (2 x hop x merge)); 0 for no samples or a degenerate geometry.
int32_t audio_token_length(int64_t samples, const MossHParams &hp);

// n_tokens placeholders with, when markers are on, the decimal second count after every
// trunc(tokens_per_second x every) placeholders; `positions` are the placeholders' indices.
void build_audio_span(const MossHParams &hp, int32_t n_tokens, std::vector<int32_t> &span,
                      std::vector<int32_t> &positions);

// Longest audio in ms whose prompt leaves 256 positions for output (0: no figure).
int64_t moss_max_audio_ms(const MossHParams &hp);

// prefix + span + suffix (the override when given, else the file's default); the placeholders'
// indices in the whole prompt.
void build_prompt_tokens(const MossHParams &hp, int32_t audio_tokens, std::vector<int32_t> &tokens,
                         std::vector<int32_t> &audio_positions, const std::vector<int32_t> *suffix_override = nullptr);

} // namespace moss
} // namespace velora
