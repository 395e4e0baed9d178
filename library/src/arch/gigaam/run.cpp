// The gigaam run hook: log-mel features, the encoder whole or in overlapping windows whose cores are
// stitched together, the host decoder and the token result.
#include <algorithm>
#include <cstring>

#include "arch/gigaam/encoder_graph.h"
#include "arch/gigaam/gigaam_model.h"
#include "arch/gigaam/gigaam_run.h"
#include "arch/gigaam/gigaam_session.h"
#include "debug_dump.h"
#include "log.h"
#include "phase_timer.h"
#include "result_builder.h"

namespace velora {
namespace gigaam {
namespace {

// Milliseconds per encoder frame, used to turn the decoder's frame positions into times.
constexpr int64_t k_token_ms = 40;

void dump_mel(const GigaamModel &m, const std::vector<float> &mel, int n_mel) {
    if (!debug::enabled()) return;
    const int64_t shape[2] = {m.hparams.frontend.num_mels, n_mel};
    debug::dump_host_f32("frontend.mel.out", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel");
}

// Encodes the windows of `plan` and stitches their cores into the session's encoder buffer.
velora_status encode_windows(GigaamSession &s, const GigaamModel &m, const std::vector<int> &plan, int n_mel, int slot,
                             int &width) {
    // The plan holds core boundaries from 0 to T, so neighbouring entries bound one core and the
    // cores cover each frame exactly once.
    const int T = plan.back(), f = m.hparams.max_downsampling, bands = m.hparams.frontend.num_mels;
    const int64_t t0 = now_us();
    std::vector<float> stitched, out;
    for (size_t w = 0; w + 1 < plan.size(); ++w) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        const int start = plan[w], end = plan[w + 1];
        // The left edge is rounded down to a multiple of the largest downsampling factor, so a
        // window's downsampled groups start on the same frames as in an unsplit run. With f = 4,
        // an edge at 450 moves to 448.
        const int left = std::max(0, start - k_window_context) / f * f;
        const int expected = std::min(end + k_window_context, T) - left;
        // An inner window takes exactly four mel frames per expected encoder frame. A window that
        // reaches the end takes all the mel that remains, since n_mel need not be a multiple of
        // four.
        const int L = end + k_window_context >= T ? n_mel - 4 * left : 4 * expected;
        s.window_mel.assign(static_cast<size_t>(bands) * static_cast<size_t>(L), 0.0f);
        // The mel is stored band by band, so a time slice is not contiguous and each band is
        // copied from its own row.
        for (int b = 0; b < bands; ++b)
            std::memcpy(s.window_mel.data() + static_cast<size_t>(b) * L,
                        s.mel.data() + static_cast<size_t>(b) * n_mel + 4 * static_cast<size_t>(left),
                        static_cast<size_t>(L) * sizeof(float));
        int frames = 0;
        const velora_status st = encode_mel_slice(s, m, s.window_mel.data(), L, slot, false, out, frames, width);
        if (st != VELORA_OK) return st;
        // The copy below trusts this count: fewer frames would make it read past the window's
        // output, and a different count would shift the core.
        if (frames != expected) {
            log_msg(VELORA_LOG_ERROR, "gigaam: window %d produced %d frames, expected %d", static_cast<int>(w), frames,
                    expected);
            return VELORA_ERR_GGUF_LOAD;
        }
        // The width is known only after the first window has been encoded, so the full buffer is
        // sized here.
        if (w == 0) stitched.assign(static_cast<size_t>(T) * static_cast<size_t>(width), 0.0f);
        // Only the core is kept. The first start - left frames and those after end are context,
        // which gave the core its surroundings and belongs to the neighbouring windows.
        std::memcpy(stitched.data() + static_cast<size_t>(start) * width,
                    out.data() + static_cast<size_t>(start - left) * width,
                    static_cast<size_t>(end - start) * width * sizeof(float));
    }
    s.encode_us = us_since(t0);
    s.enc.swap(stitched);
    return VELORA_OK;
}

} // namespace

// Splits T encoder frames into nearly equal cores and returns their c + 1 boundaries. An empty
// plan means the input fits one window.
std::vector<int> plan_windows(int T, int f) {
    std::vector<int> plan;
    if (T <= k_max_window_frames) return plan;
    // This is T / (526 - f) rounded up, so no core exceeds 526 - f frames; the f leaves room for
    // rounding the left edge down. With f = 4 the limit is 522: T = 1044 gives two cores, 0, 522,
    // 1044, and T = 1045 gives three.
    const int64_t c = (static_cast<int64_t>(T) - f + 525) / (526 - f);
    if (c < 1) return plan;
    for (int64_t i = 0; i <= c; ++i)
        plan.push_back(
            static_cast<int>(static_cast<uint64_t>(i) * static_cast<uint64_t>(T) / static_cast<uint64_t>(c)));
    return plan;
}

// Slot 0 means no particular language, slot 1 + i is language_codes[i], and -1 is a code the model
// does not list. A model without codes gives 0 whatever is asked for. "auto" cannot hide a real
// code, since read_language_conditioning refuses it as one.
int language_slot(const GigaamModel &m, const velora_run_params *params) {
    const std::vector<std::string> &codes = m.hparams.language_codes;
    if (params == nullptr || codes.empty() || params->language == nullptr) return 0;
    if (std::strcmp(params->language, "auto") == 0) return 0;
    for (size_t i = 0; i < codes.size(); ++i)
        if (codes[i] == params->language) return 1 + static_cast<int>(i);
    return -1;
}

// Shared by run and the batch path. A batch_index of 0 or more only gives the debug dump a name of
// its own; run passes -1. When the decoder fails, the result is left unfilled.
velora_status decode_and_populate(GigaamSession &s, const GigaamModel &m, const float *enc, int frames, int width,
                                  int batch_index) {
    const int64_t t0 = now_us();
    if (debug::enabled()) {
        char name[48];
        if (batch_index >= 0)
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", batch_index);
        else
            std::snprintf(name, sizeof name, "dec.enc_out");
        const int64_t shape[2] = {frames, width};
        debug::dump_host_f32(name, enc, static_cast<int64_t>(frames) * width, shape, 2, "decoder.enc_out");
    }
    std::vector<int32_t> ids, at;
    const velora_status st = m.hparams.rnnt() ? decode_rnnt_greedy(m.host, m.hparams, enc, frames, s.n_threads, ids, at)
                                              : decode_ctc_greedy(m.host, m.hparams, enc, frames, ids, at);
    if (st != VELORA_OK) return st;
    s.decode_us = us_since(t0);
    fill_frame_timed_result(s.result, m.vocab, ids, at, k_token_ms);
    return VELORA_OK;
}

velora_status run(velora_session *base, const float *pcm, int n, const velora_run_params *params) {
    // The arch comparison must come before the static_casts below, which check nothing themselves.
    if (base == nullptr || pcm == nullptr || n < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    GigaamSession &s = static_cast<GigaamSession &>(*base);
    const GigaamModel &m = static_cast<const GigaamModel &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    // Resolved before any audio work, so an unsupported language is refused without paying for the
    // front-end.
    const int slot = language_slot(m, params);
    if (slot < 0) return VELORA_ERR_UNSUPPORTED_LANGUAGE;
    // The library's word for a clip shorter than one analysis window.
    if (n < m.mel.win_length) return VELORA_ERR_AUDIO_TOO_SHORT;
    debug::init();
    const int64_t t_fe = now_us();
    int n_mel = 0;
    velora_status st = m.mel.compute(pcm, n, s.mel, n_mel, s.n_threads);
    if (st != VELORA_OK) return st;
    s.frontend_us = us_since(t_fe);
    dump_mel(m, s.mel, n_mel);
    if (n_mel < 1) return VELORA_ERR_GGUF_LOAD;
    const int T = encoder_frames(n_mel);
    const std::vector<int> plan = plan_windows(T, m.hparams.max_downsampling);
    int frames = 0, width = 0;
    // No boundaries or just two both mean a single window, so the mel is encoded whole, without
    // the copying and stitching.
    if (plan.size() <= 2) {
        st = encode_mel_slice(s, m, s.mel.data(), n_mel, slot, true, s.enc, frames, width);
        if (st != VELORA_OK) return st;
        if (m.hparams.rnnt() && debug::enabled()) {
            const int64_t shape[2] = {frames, width};
            debug::dump_host_f32("rnnt.encoded", s.enc.data(), static_cast<int64_t>(s.enc.size()), shape, 2,
                                 "decoder.rnnt.encoded");
        }
        return decode_and_populate(s, m, s.enc.data(), frames, width, -1);
    }
    if ((st = encode_windows(s, m, plan, n_mel, slot, width)) != VELORA_OK) return st;
    // T can stand for the frame count because encode_windows has filled exactly that many frames.
    return decode_and_populate(s, m, s.enc.data(), T, width, -1);
}

} // namespace gigaam
} // namespace velora
