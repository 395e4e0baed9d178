// The records the cohere_v2 run, decoder and batched run share, the encoding of one piece of audio,
// and the compute routines every graph of the family runs through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "arch/cohere_v2/cohere_v2_model.h"
#include "arch/cohere_v2/cohere_v2_session.h"
#include "arch/cohere_v2/encoder_graph.h"

namespace velora {
namespace cohere_v2 {

struct RunConfig {
    std::vector<int32_t> prompt_ids; // prefix, one style token, one language token
    std::string language;            // the requested code or "auto"
    int32_t timestamps = 3;          // 0 none, 2 segment, 3 word
    int32_t dump_level = 0;          // 0 none, 1 decoder, 2 light, 3 full
    int32_t n_ctx = 0;
    int32_t kv_type = 0; // 0 F32, 1 F16
};

struct EncodeOptions {
    bool want_heads = false;
    int32_t dump_level = 0;
    bool long_form = false;
    std::optional<std::string> dump_suffix;
};

struct Encoded {
    int32_t n_mel_frames = 0;
    int32_t n_enc_frames = 0;
    int32_t n_enc_valid = 0;
    std::vector<float> enc_out;         // n_enc_valid rows of decoder_d_model
    std::vector<float> ctc_logits;      // n_enc_frames rows of ts_ctc_n_classes
    std::vector<float> boundary_logits; // n_mel_frames rows of 2
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
};

// The encoder configuration of a piece on the model's primary backend.
EncoderConfig encoder_config(const CohereV2Model &m, int32_t n_mel_frames, int32_t n_valid, const EncodeOptions &o);

// A piece too short for the front end or the encoder is VELORA_ERR_AUDIO_TOO_SHORT, the library's
// status for a clip too short for the model.
velora_status encode_piece(CohereV2Session &s, const CohereV2Model &m, const float *pcm, size_t n,
                           const EncodeOptions &options, Encoded &out);

// Replaces the session's compute context by one for n_tensors tensors and a graph of graph_size nodes.
velora_status new_compute_ctx(CohereV2Session &s, size_t n_tensors, size_t graph_size);
// The session's scheduler over its own compute backends, with its thread count.
velora_status ensure_sched(CohereV2Session &s, const CohereV2Model &m);
// Allocates the graph, lets the setter write its inputs and computes it; `name` labels the errors.
velora_status alloc_and_compute(CohereV2Session &s, ggml_cgraph *graph, const std::function<void()> &setter,
                                const char *name);
void dump_list(const DumpList &list);

} // namespace cohere_v2
} // namespace velora
