/*
 * Turns one frame of samples into log-mel features and a log energy, working in double precision
 * until the final casts. frame_features puts the saved context before the new samples, windows
 * each overlapping sub-frame, transforms it with fft, weighs the power spectrum with the mel
 * filterbank and takes logs. It then stores the end of the window as the next context, so frames
 * must arrive in stream order with the same context vector. The model's tables are only read,
 * while the scratch is overwritten on every call and cannot serve two calls at once.
 */
#include "arch/sava/frontend.h"

#include <algorithm>
#include <cmath>

#include "arch/sava/sava_model.h"

namespace velora {
namespace sava {

// Splits even lengths in half and sums odd lengths directly: 400 goes to 200, 100, 50 and then
// 25-point sums. N stays the full length, because the cosine and sine tables are indexed in steps
// of 1/N of a turn. `scratch` needs 2 * n doubles and must not overlap x, re or im.
void fft(const double *x, int n, int stride, const Model &model, int N, double *re, double *im, double *scratch) {
    const double *cos_t = model.cos_table.data(), *sin_t = model.neg_sin_table.data();
    const DftLeaf &leaf = model.dft_leaf;
    if (n % 2 != 0 && leaf.n == n && leaf.N == N) {
        // The same sums as below, every output's in the order of j, all outputs at once.
        for (int k = 0; k < n; ++k)
            re[k] = im[k] = 0.0;
        // Taking the inputs in the outer loop lets the inner loop run straight along one table
        // row.
        for (int j = 0; j < n; ++j) {
            const double v = x[static_cast<size_t>(j) * static_cast<size_t>(stride)];
            const double *c = leaf.cos.data() + static_cast<size_t>(j) * static_cast<size_t>(n);
            const double *s = leaf.neg_sin.data() + static_cast<size_t>(j) * static_cast<size_t>(n);
            for (int k = 0; k < n; ++k) {
                // fma rounds once, so a separate multiply and add would change the low bits of the
                // features.
                re[k] = std::fma(v, c[k], re[k]);
                im[k] = std::fma(v, s[k], im[k]);
            }
        }
        return;
    }
    if (n % 2 != 0) {
        const int step = N / n;
        for (int k = 0; k < n; ++k) {
            double r = 0.0, i = 0.0;
            for (int j = 0; j < n; ++j) {
                // The modulo keeps the index inside the table, and the 64-bit product cannot
                // overflow. With N = 400 and n = 25 the step is 16; j = 3, k = 10 gives 30 % 25 =
                // 5, index 80.
                const int idx = step * static_cast<int>((static_cast<int64_t>(j) * k) % n);
                const double v = x[static_cast<size_t>(j) * static_cast<size_t>(stride)];
                r = std::fma(v, cos_t[idx], r);
                i = std::fma(v, sin_t[idx], i);
            }
            re[k] = r;
            im[k] = i;
        }
        return;
    }
    const int h = n / 2;
    // Four blocks of n/2 hold the two half transforms, so re and im are free until the loop below
    // joins them.
    double *e_re = scratch, *e_im = scratch + h, *o_re = scratch + n, *o_im = scratch + n + h;
    // Each half uses this call's output as its own scratch (2 x n/2 doubles each fit in re).
    fft(x, h, 2 * stride, model, N, e_re, e_im, re);
    // Starting one stride later with a doubled stride picks the odd samples.
    fft(x + stride, h, 2 * stride, model, N, o_re, o_im, re);
    const int step = N / n;
    for (int k = 0; k < h; ++k) {
        const double w_re = cos_t[k * step], w_im = sin_t[k * step];
        const double t_re = std::fma(w_re, o_re[k], -w_im * o_im[k]);
        const double t_im = std::fma(w_re, o_im[k], w_im * o_re[k]);
        re[k] = e_re[k] + t_re;
        im[k] = e_im[k] + t_im;
        // The factor for k + n/2 is the negative of that for k, so one product serves two outputs.
        re[k + h] = e_re[k] - t_re;
        im[k + h] = e_im[k] - t_im;
    }
}

void FrontendScratch::size_for(const Model &model) {
    const HParams &hp = model.hparams;
    const size_t n = static_cast<size_t>(hp.n_fft);
    re.assign(n, 0.0);
    im.assign(n, 0.0);
    fft_scratch.assign(4 * n, 0.0);
    windowed.assign(n, 0.0);
    power.assign(static_cast<size_t>(hp.n_bins), 0.0);
    window_pcm.assign(static_cast<size_t>(hp.context_samples + hp.frame_samples), 0.0f);
}

float frame_features(const Model &model, FrontendScratch &s, std::vector<float> &pcm_context, const float *frame,
                     float *mel_out) {
    const HParams &hp = model.hparams;
    const size_t ctx = static_cast<size_t>(hp.context_samples), len = static_cast<size_t>(hp.frame_samples);
    // Allocates on first use; later frames of the same model reuse the buffers.
    if (s.window_pcm.size() != ctx + len) s.size_for(model);
    std::copy(pcm_context.begin(), pcm_context.end(), s.window_pcm.begin());
    std::copy(frame, frame + len, s.window_pcm.begin() + static_cast<std::ptrdiff_t>(ctx));
    const int n_fft = hp.n_fft, bins = hp.n_bins, mels = hp.num_mels;
    for (int i = 0; i < hp.frames_per_step; ++i) {
        // The last sub-frame ends exactly at the end of the window: 3 * 160 + 400 = 240 + 640 =
        // 880 with the defaults.
        const float *src = s.window_pcm.data() + static_cast<size_t>(i) * static_cast<size_t>(hp.hop_length);
        for (int n = 0; n < n_fft; ++n)
            s.windowed[static_cast<size_t>(n)] =
                model.hann_window[static_cast<size_t>(n)] * static_cast<double>(src[n]);
        fft(s.windowed.data(), n_fft, 1, model, n_fft, s.re.data(), s.im.data(), s.fft_scratch.data());
        // For real input the upper half of the spectrum mirrors the lower, so 201 of 400 bins are
        // enough.
        for (int b = 0; b < bins; ++b)
            s.power[static_cast<size_t>(b)] = s.re[static_cast<size_t>(b)] * s.re[static_cast<size_t>(b)] +
                                              s.im[static_cast<size_t>(b)] * s.im[static_cast<size_t>(b)];
        const bool banded = model.mel_bands.size() == static_cast<size_t>(mels);
        for (int m = 0; m < mels; ++m) {
            const double *row = model.mel_filterbank.data() + static_cast<size_t>(m) * static_cast<size_t>(bins);
            // Outside its band a row only adds zeros.
            const int begin = banded ? model.mel_bands[static_cast<size_t>(m)].begin : 0;
            const int end = banded ? model.mel_bands[static_cast<size_t>(m)].end : bins;
            double e = 0.0;
            for (int b = begin; b < end; ++b)
                e += row[b] * s.power[static_cast<size_t>(b)];
            // The floor keeps log10 finite on silence; at 1e-10 the feature is about (-10 + 4) *
            // 0.25 = -1.5.
            const double floored = std::max(e, static_cast<double>(hp.mel_floor));
            mel_out[m + mels * i] = static_cast<float>((std::log10(floored) + 4.0) * 0.25);
        }
    }
    std::copy(s.window_pcm.end() - static_cast<std::ptrdiff_t>(ctx), s.window_pcm.end(), pcm_context.begin());
    double sum = 0.0;
    // Only the new samples count here, so no sample enters the energy of two frames.
    for (size_t j = 0; j < len; ++j)
        sum += static_cast<double>(frame[j]) * static_cast<double>(frame[j]);
    const float r = static_cast<float>(std::sqrt(sum / static_cast<double>(len)));
    // A natural log of the RMS, unlike the mels' log10; a floor of 1e-5 bounds it at about -11.5.
    return std::log(std::max(hp.log_energy_floor, r));
}

} // namespace sava
} // namespace velora
