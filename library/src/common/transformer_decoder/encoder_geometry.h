// The only encoder geometry the conformer encoder-decoder graphs build: an 8-fold stem over 128 mel
// bins.
#pragma once

#include <cstdint>

namespace velora {
namespace transformer_decoder {

constexpr int32_t k_subsampling_factor = 8;
constexpr int32_t k_num_mels = 128;

} // namespace transformer_decoder
} // namespace velora
