// Parakeet hyper-parameters as read from the "stt.parakeet." and "stt.frontend." metadata keys:
// the FastConformer encoder geometry, its attention-context style, the decoder head, the log-mel
// front end and the optional prompt MLP, VAD head and speaker kernels.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "common/fastconformer/hparams.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace parakeet {

enum HeadKind : int32_t { head_tdt = 0, head_rnnt = 1, head_ctc = 2 };
using fastconformer::att_chunked_limited;
using fastconformer::att_chunked_limited_with_rc;
using fastconformer::att_regular;
using fastconformer::AttContextStyle;
using fastconformer::conv_norm_batch;
using fastconformer::conv_norm_layer;
using fastconformer::ConvNormType;
using fastconformer::k_local_attention_context;

struct ParakeetPredictorHParams {
    int32_t hidden = 0;
    int32_t n_layers = 0;
    int32_t vocab = 0; // includes the blank, the last id
};

struct ParakeetJointHParams {
    int32_t hidden = 0;
    int32_t num_extra_outputs = 0; // duration logits of a TDT joint
    std::string activation;
};

struct ParakeetVadHParams {
    int32_t hidden = 0;
    int32_t context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;
};

using ParakeetFrontendHParams = FrontendHParams;

using ParakeetPromptHParams = fastconformer::PromptHParams;

// The FastConformer encoder's record and the decoder head, the VAD head and the decoding budget.
struct ParakeetHParams : fastconformer::EncoderHParams {
    int32_t head_kind = head_tdt;
    ParakeetPredictorHParams predictor;
    ParakeetJointHParams joint;
    std::vector<int32_t> durations;
    int32_t max_symbols = 10;
    bool symbol_budget_global = false;
    bool has_vad_head = false;
    ParakeetVadHParams vad;
    int32_t ctc_vocab_size = 0; // set by the weight catalog: CTC outputs, vocabulary + blank

    bool is_transducer() const { return head_kind == head_tdt || head_kind == head_rnnt; }
};

// Reads and validates the record: VELORA_ERR_INVALID_ARGUMENT for a NULL context, VELORA_OK, or the
// failing reader's status (VELORA_ERR_GGUF_LOAD) after one error line.
velora_status read_parakeet_hparams(const gguf_context *ctx, ParakeetHParams &hp);

// `hp` switched to local attention (256, 256) with the regular style.
ParakeetHParams local_attention_variant(const ParakeetHParams &hp);

} // namespace parakeet
} // namespace velora
