// The parakeet heads on the shared transducer and CTC decoders: the host copies of the model's decoder
// tensors, and the decoder names the family uses.
#pragma once

#include "common/transducer/decoder_steps.h"
#include "common/transducer/host_decoder.h"

namespace velora {
namespace parakeet {

class ParakeetModel;

using transducer::HostDecoderWeights;
using transducer::HostJoint;
using transducer::HostLstmLayer;
using transducer::HostPredictor;
using transducer::JointGraph;
using transducer::LstmState;
using transducer::PredGraph;
using transducer::TdtToken;

using transducer::argmax_first;
using transducer::build_pred_graph;
using transducer::decode_ctc_greedy;
using transducer::decode_rnnt_greedy;
using transducer::decode_rnnt_greedy_streaming;
using transducer::decode_tdt_greedy;
using transducer::decoder_step_threads;
using transducer::entropy_confidence;
using transducer::predictor_step_ggml;
using transducer::read_tensor_to_f32;

// Host copies of the model's decoder tensors and the CPU tensors of predictor and joint: VELORA_OK,
// VELORA_ERR_GGUF_LOAD for malformed tensor data, VELORA_ERR_BACKEND when a CPU backend, context or buffer cannot be
// made.
velora_status build_host_decoder_weights(const ParakeetModel &model, HostDecoderWeights &w);

} // namespace parakeet
} // namespace velora
