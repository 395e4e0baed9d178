// Per-decode compute objects of the transducer heads: the LSTM predictor graph and the joint graph
// on a private CPU backend, with the encoder projection and the two step operations.
#pragma once

#include <vector>

#include "common/transducer/host_decoder.h"

namespace velora {
namespace transducer {

struct PredGraph {
    PredGraph() = default;
    PredGraph(const PredGraph &) = delete;
    PredGraph &operator=(const PredGraph &) = delete;
    ~PredGraph();

    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph *graph = nullptr;
    void *threadpool = nullptr; // ggml_threadpool, made through the CPU registry
    ggml_tensor *x = nullptr;
    std::vector<ggml_tensor *> h_in, c_in, h_out, c_out;
    int hidden = 0;
    int n_layers = 0;
    bool ready = false;
};

struct JointGraph {
    JointGraph() = default;
    JointGraph(const JointGraph &) = delete;
    JointGraph &operator=(const JointGraph &) = delete;
    ~JointGraph();

    ggml_context *ctx = nullptr;
    ggml_backend_t backend = nullptr; // borrowed from the PredGraph
    ggml_backend_buffer_t buffer = nullptr;
    ggml_cgraph *graph = nullptr;
    ggml_tensor *pred_in = nullptr, *enc_in = nullptr, *out = nullptr;
    bool ready = false;
};

void build_pred_graph(PredGraph &g, const HostPredictor &p, int n_threads);
void build_joint_graph(JointGraph &g, const HostJoint &j, ggml_backend_t backend);

// Threads for the predictor and joint graphs of a run: the current count of the thread governor of the
// session's count (of the process-wide one without a count), so that under load these small graphs do
// not keep a full team spinning at every operation.
int decoder_step_threads(int session_threads);

// out = T rows of joint_hidden: enc_w · enc[t] + enc_b for every frame.
bool precompute_enc_proj_ggml(const HostJoint &j, ggml_backend_t backend, const float *enc, int T, int D,
                              std::vector<float> &out);

// One LSTM step from `in` with the embedding of `token` (zeros for token < 0) into `out`; the last
// layer's h of `out`, or NULL on a compute failure.
const float *predictor_step_ggml(const HostPredictor &p, PredGraph &g, int token, const LstmState &in, LstmState &out,
                                 std::vector<float> &embed_scratch);

// Joint logits of one (encoder projection row, predictor output) pair; false on a compute failure.
bool joint_step(const HostJoint &j, const JointGraph &g, const float *enc_proj_row, const float *pred_out,
                std::vector<float> &logits);

} // namespace transducer
} // namespace velora
