/*
 * Computes the speech probabilities a second way, in double precision with plain loops, straight
 * from the fixture's tensors. Each frame goes through windowing, STFT magnitudes, four
 * convolutions, one LSTM step and the head. The context samples and the LSTM state carry over from
 * frame to frame and from one score call to the next, so audio must be passed in order.
 */
#include "reference.h"

#include <cmath>

namespace silero_test {

Reference::Reference(const velora_test::SileroFixture &fx)
    : fx_(fx), context_(fx.profile().context_samples, 0.0), h_(fx.profile().lstm_hidden, 0.0),
      c_(fx.profile().lstm_hidden, 0.0) {}

std::vector<double> Reference::score(const float *pcm, int frames) {
    const auto &p = fx_.profile();
    const int n_fft = static_cast<int>(p.n_fft), bins = p.n_bins(), P = static_cast<int>(p.context_samples);
    const int L = static_cast<int>(p.frame_samples), W = P + L, R = static_cast<int>(p.reflect_pad);
    const int hop = static_cast<int>(p.hop_length), H = static_cast<int>(p.lstm_hidden);
    const int T0 = (W + R - n_fft) / hop + 1;
    const auto &basis = fx_.values("frontend.stft_basis");
    std::vector<double> probs;
    for (int f = 0; f < frames; ++f) {
        std::vector<double> win(static_cast<size_t>(W + R));
        for (int i = 0; i < P; ++i)
            win[i] = context_[i];
        for (int i = 0; i < L; ++i)
            win[P + i] = pcm[static_cast<size_t>(f) * L + i];
        // Reflection leaves out the edge sample: win[W] copies win[W - 2], not win[W - 1]. R must
        // stay below W, or the index turns negative.
        for (int k = 0; k < R; ++k)
            win[W + k] = win[W - 2 - k];
        // Taken from the window's end before the reflected part, so the next frame starts with
        // real audio.
        for (int i = 0; i < P; ++i)
            context_[i] = win[W - P + i];
        // x[t][c]: time-major activations.
        std::vector<std::vector<double>> x(T0, std::vector<double>(bins));
        for (int t = 0; t < T0; ++t)
            for (int b = 0; b < bins; ++b) {
                double re = 0, im = 0;
                for (int i = 0; i < n_fft; ++i) {
                    re += double{basis[b * n_fft + i]} * win[t * hop + i];
                    // The imaginary rows follow the real ones, starting at row bins.
                    im += double{basis[(bins + b) * n_fft + i]} * win[t * hop + i];
                }
                x[t][b] = std::sqrt(re * re + im * im);
            }
        // Cleared for each frame, so after a call it holds the last frame's magnitudes only.
        mag_.clear();
        for (const auto &row : x)
            mag_.insert(mag_.end(), row.begin(), row.end());
        for (int n = 0; n < 4; ++n) {
            const int cin = p.channels[n], cout = p.channels[n + 1], stride = p.strides[n];
            const int t_in = static_cast<int>(x.size()), t_out = (t_in - 1) / stride + 1;
            const auto &w = fx_.values("enc." + std::to_string(n) + ".conv.weight");
            const auto &bias = fx_.values("enc." + std::to_string(n) + ".conv.bias");
            std::vector<std::vector<double>> y(t_out, std::vector<double>(cout));
            for (int t = 0; t < t_out; ++t)
                for (int o = 0; o < cout; ++o) {
                    double a = bias[o];
                    for (int k = 0; k < 3; ++k) {
                        const int s = t * stride + k - 1;
                        // Steps outside the input count as zero: at t = 0 tap 0 would read step -1
                        // and is skipped.
                        if (s < 0 || s >= t_in) continue;
                        for (int c = 0; c < cin; ++c)
                            a += double{w[(o * cin + c) * 3 + k]} * x[s][c];
                    }
                    y[t][o] = std::max(a, 0.0);
                }
            x = std::move(y);
        }
        const auto &wih = fx_.values("lstm.weight_ih"), &whh = fx_.values("lstm.weight_hh");
        const auto &bih = fx_.values("lstm.bias_ih"), &bhh = fx_.values("lstm.bias_hh");
        const int cin = p.channels[4];
        std::vector<double> g(4 * H);
        // All gate inputs are computed before the state changes, because each one reads the whole
        // previous h_.
        for (int j = 0; j < 4 * H; ++j) {
            double a = double{bih[j]} + bhh[j];
            // Reads step 0 only; the strides must have reduced the sequence to one step.
            for (int c = 0; c < cin; ++c)
                a += double{wih[j * cin + c]} * x[0][c];
            for (int k = 0; k < H; ++k)
                a += double{whh[j * H + k]} * h_[k];
            g[j] = a;
        }
        auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
        double s = fx_.values("head.bias")[0];
        for (int j = 0; j < H; ++j) {
            // The blocks of H values are input gate, forget gate, candidate and output gate. c_ is
            // updated first because h_ uses the new cell value.
            c_[j] = sig(g[H + j]) * c_[j] + sig(g[j]) * std::tanh(g[2 * H + j]);
            h_[j] = sig(g[3 * H + j]) * std::tanh(c_[j]);
            // ReLU applies to the head's input only; h_ keeps its negative values for the next
            // frame.
            s += double{fx_.values("head.weight")[j]} * std::max(h_[j], 0.0);
        }
        probs.push_back(sig(s));
    }
    return probs;
}

} // namespace silero_test
