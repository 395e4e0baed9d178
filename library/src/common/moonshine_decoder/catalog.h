// Binding of the moonshine decoder blocks' tensors ("dec.blocks.<i>.*").
#pragma once

#include <cstdint>
#include <vector>

#include "catalog_binder.h"
#include "common/moonshine_decoder/weights.h"

namespace velora {
namespace moonshine_decoder {

// Tensors of one decoder block in the file.
constexpr int64_t k_block_tensors = 15;

// Binds n_layers blocks of width d and feed-forward width ffn (fc1 has 2 x ffn rows) in catalog
// order; stops at the binder's first rejection. False when a tensor was rejected.
bool bind_decoder_blocks(catalog::Binder &b, std::vector<DecoderBlock> &blocks, int n_layers, int64_t d, int64_t ffn);

} // namespace moonshine_decoder
} // namespace velora
