// The gigaam heads on the host: the predictor, joint and CTC weights copied from the model's tensors
// into the shared transducer records, and the greedy RNN-T and CTC decoders over them, which give
// token ids and the encoder frame of each.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/gigaam/catalog.h"
#include "arch/gigaam/hparams.h"
#include "common/transducer/host_decoder.h"

namespace velora {
namespace gigaam {

using transducer::HostDecoderWeights;

// The head's weights as host floats (the predictor and joint then on the decoder's CPU backend):
// VELORA_OK; VELORA_ERR_GGUF_LOAD for a tensor that cannot be read as floats; VELORA_ERR_BACKEND when
// the decoder's backend cannot be made.
velora_status build_host_decoder_weights(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &out);

// Frame-by-frame greedy RNN-T with at most w.max_symbols tokens per frame (blank = the last class),
// over T frames of d_model floats; no tokens for T below 1.
velora_status decode_rnnt_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int T,
                                 int n_threads, std::vector<int32_t> &ids, std::vector<int32_t> &frames);

// Greedy CTC (log-softmax, best class per frame, repeats collapsed, blank = the last class dropped):
// VELORA_OK, or VELORA_ERR_INVALID_ARGUMENT for empty input or a head of another shape.
velora_status decode_ctc_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int T,
                                std::vector<int32_t> &ids, std::vector<int32_t> &frames);

} // namespace gigaam
} // namespace velora
