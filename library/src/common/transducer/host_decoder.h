// Host-side weights of the transducer and CTC heads and the greedy decoders over them: the LSTM
// predictor and joint network live on CPU backends owned by the model, the CTC head as a host matrix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

namespace velora {

class PhraseBoost;

namespace transducer {

// One emitted token: id, confidence in [0, 1], encoder frame, duration in frames.
struct TdtToken {
    int32_t token = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
    void reset(int n_layers, int hidden);
};

struct HostLstmLayer {
    std::vector<float> wx, wh, bias; // released after upload
    ggml_tensor *wx_t = nullptr, *wh_t = nullptr, *bias_t = nullptr;
};

struct HostPredictor {
    HostPredictor() = default;
    HostPredictor(const HostPredictor &) = delete;
    HostPredictor &operator=(const HostPredictor &) = delete;
    ~HostPredictor();
    void release();

    int32_t hidden = 0;
    int32_t vocab = 0;
    std::vector<float> embed; // vocab rows of hidden
    std::vector<HostLstmLayer> layers;
    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    bool ready = false;
};

struct HostJoint {
    HostJoint() = default;
    HostJoint(const HostJoint &) = delete;
    HostJoint &operator=(const HostJoint &) = delete;
    ~HostJoint();
    void release();

    int32_t enc_dim = 0;
    int32_t pred_dim = 0;
    int32_t joint_hidden = 0;
    int32_t n_out = 0;
    std::string activation;
    std::vector<float> enc_w, enc_b, pred_w, pred_b, out_b; // released after upload
    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor *enc_w_t = nullptr, *enc_b_t = nullptr, *pred_w_t = nullptr, *pred_b_t = nullptr;
    ggml_tensor *out_w_t = nullptr, *out_b_t = nullptr;
    bool ready = false;
};

struct HostDecoderWeights {
    uint32_t head_kind = 0;
    HostPredictor predictor;
    HostJoint joint;
    int32_t ctc_n_classes = 0;
    int32_t ctc_blank = -1;
    int32_t ctc_d_enc = 0;
    std::vector<float> ctc_w; // ctc_n_classes rows of ctc_d_enc
    std::vector<float> ctc_b;
    std::vector<int32_t> durations;
    int32_t max_symbols = 0;
    bool symbol_budget_global = false;
    int32_t blank_id = -1;
};

// Uploads the predictor's host layers (wx, wh, bias of 4*hidden rows) to a CPU backend of its own and
// releases the host copies; false on a backend, context or buffer failure.
bool upload_predictor_tensors(HostPredictor &p);

// Uploads the joint's host matrices and `out_w` (joint_hidden x n_out) to a CPU backend of its own and
// releases the host copies; false (joint released) on a failure.
bool upload_joint_tensors(HostJoint &j, const ggml_tensor *out_w);

// Any model tensor as F32 host values; false (error line) for tensors that cannot be read.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out);

// Normalised-entropy confidence of a distribution given by logits[0, n): 1 one-hot, about 0 uniform.
float entropy_confidence(const float *logits, int n, double log_n);

// Index of the first maximum of v[0, n); 0 for n < 1.
int argmax_first(const float *v, int n);

// Greedy decoders. None clears `out`; a thread count below 1 means default_n_threads(8).
// TDT: VELORA_OK, VELORA_ERR_INVALID_ARGUMENT for a bad argument, VELORA_ERR_BACKEND for a compute failure or
// the iteration cap.
velora_status decode_tdt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                std::vector<TdtToken> &out, const PhraseBoost *boost);
// RNN-T: VELORA_OK, VELORA_ERR_INVALID_ARGUMENT, VELORA_ERR_BACKEND.
velora_status decode_rnnt_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                 std::vector<TdtToken> &out, const PhraseBoost *boost);
// One streaming chunk continuing from (state, last_token): VELORA_OK, VELORA_ERR_INVALID_ARGUMENT,
// VELORA_ERR_NOT_IMPLEMENTED (not an RNN-T head), VELORA_ERR_BACKEND.
velora_status decode_rnnt_greedy_streaming(const HostDecoderWeights &w, const float *enc, int T, int D,
                                           LstmState &state, int &last_token, int frame_offset, int n_threads,
                                           std::vector<TdtToken> &out);
// CTC head: the projection of every frame, then the greedy collapse (common/ctc/ctc_greedy.h):
// VELORA_OK, VELORA_ERR_INVALID_ARGUMENT.
velora_status decode_ctc_greedy(const HostDecoderWeights &w, const float *enc, int T, int D, int n_threads,
                                std::vector<TdtToken> &out);

} // namespace transducer
} // namespace velora
