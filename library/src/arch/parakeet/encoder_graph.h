// The parakeet encoder is the FastConformer kit's: its graph, attention geometry and input rules
// under the family's names.
#pragma once

#include "common/fastconformer/encoder_graph.h"
#include "common/fastconformer/encoder_inputs.h"

namespace velora {
namespace parakeet {

using fastconformer::apply_spk_kernel_injection;
using fastconformer::attention_geometry;
using fastconformer::attention_mask_values;
using fastconformer::AttentionGeometry;
using fastconformer::BufferedStreamMaskOverride;
using fastconformer::build_encoder_graph;
using fastconformer::compute_chunked_limited_window_mask;
using fastconformer::compute_chunked_limited_with_rc_mask;
using fastconformer::compute_dense_chunk_mask;
using fastconformer::compute_local_window_mask;
using fastconformer::EncoderBuild;
using fastconformer::fill_length_masks;
using fastconformer::fill_pos_table;
using fastconformer::pre_encode_stage_lengths;

} // namespace parakeet
} // namespace velora
