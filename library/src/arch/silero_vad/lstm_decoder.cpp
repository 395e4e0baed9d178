// The host half of the network: the LSTM recurrence over a block's frames and the linear head.
#include <algorithm>
#include <cmath>

#include "arch/silero_vad/lstm_math.h"
#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/vad_session.h"
#include "debug_dump.h"

namespace velora {
namespace silero_vad {
namespace {

// Gates accumulated together over the recurrent product; 4H is a multiple of it since H is a
// multiple of 8.
constexpr size_t k_tile = 32;

// gates = input projection + W_hh h, one contiguous row of k_tile transposed weights per hidden unit.
void recurrent_gates(const float *gates_in, const float *w_hh_t, const float *h, size_t n_hidden, float *gates) {
    const size_t G = 4 * n_hidden;
    for (size_t j0 = 0; j0 < G; j0 += k_tile) {
        float acc[k_tile];
        for (size_t l = 0; l < k_tile; ++l)
            acc[l] = gates_in[j0 + l];
        for (size_t k = 0; k < n_hidden; ++k) {
            const float hk = h[k];
            const float *row = w_hh_t + k * G + j0;
            for (size_t l = 0; l < k_tile; ++l)
                acc[l] = std::fma(hk, row[l], acc[l]);
        }
        for (size_t l = 0; l < k_tile; ++l)
            gates[j0 + l] = acc[l];
    }
}

// Gate order input, forget, cell candidate, output.
void update_state(const float *gates, size_t n_hidden, float *h, float *c) {
    for (size_t j = 0; j < n_hidden; ++j) {
        const float i = fast_sigmoid(gates[j]);
        const float f = fast_sigmoid(gates[n_hidden + j]);
        const float g = fast_tanh(gates[2 * n_hidden + j]);
        const float o = fast_sigmoid(gates[3 * n_hidden + j]);
        const float ig = i * g;
        c[j] = std::fma(f, c[j], ig);
        h[j] = o * fast_tanh(c[j]);
    }
}

float head(const float *h, const float *weight, float bias, size_t n_hidden) {
    float s = 0.0f;
    for (size_t j = 0; j < n_hidden; ++j) {
        const float product = weight[j] * std::max(h[j], 0.0f);
        s = s + product;
    }
    return fast_sigmoid(s + bias);
}

} // namespace

void decode_block(Session &s, const Model &model, const float *gates_in, int m, float *probs) {
    if (m < 1) return;
    const size_t H = static_cast<size_t>(model.hparams.lstm_hidden), G = 4 * H;
    const bool tracing = debug::enabled();
    for (int t = 0; t < m; ++t) {
        recurrent_gates(gates_in + static_cast<size_t>(t) * G, model.w_hh_t.data(), s.lstm_h.data(), H, s.gates.data());
        update_state(s.gates.data(), H, s.lstm_h.data(), s.lstm_c.data());
        probs[t] = head(s.lstm_h.data(), model.head_weight_host.data(), model.head_bias_value, H);
        if (tracing) {
            s.trace.lstm_h.insert(s.trace.lstm_h.end(), s.lstm_h.begin(), s.lstm_h.end());
            s.trace.lstm_c.insert(s.trace.lstm_c.end(), s.lstm_c.begin(), s.lstm_c.end());
            s.trace.probs.push_back(probs[t]);
        }
    }
}

} // namespace silero_vad
} // namespace velora
