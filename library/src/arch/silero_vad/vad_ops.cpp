// The voice-activity operations: a session is reset at the start of a stream and scores its frames
// in blocks, the encoder as one graph per block and the LSTM on the host.
#include <algorithm>
#include <cstdio>

#include "arch/silero_vad/silero_model.h"
#include "arch/silero_vad/vad_session.h"
#include "debug_dump.h"
#include "ggml.h"
#include "threads.h"

namespace velora {
namespace silero_vad {
namespace {

// Yields null for a missing session, a session without a model, or a model of another
// architecture, so callers need a single test before they downcast the session.
const Model *model_of(const velora_vad_session *s) {
    return s != nullptr && s->model != nullptr && s->model->arch == &arch ? static_cast<const Model *>(s->model)
                                                                          : nullptr;
}

// The stream state at a stream's start: zero LSTM state, zero audio context.
void clear_state(Session &s, const HParams &hp) {
    // assign sets the sizes as well as the values, so this also prepares a new session whose
    // vectors are still empty.
    const size_t h = static_cast<size_t>(hp.lstm_hidden);
    s.lstm_h.assign(h, 0.0f);
    s.lstm_c.assign(h, 0.0f);
    s.audio_context.assign(static_cast<size_t>(hp.context_samples), 0.0f);
    s.window.assign(static_cast<size_t>(hp.padded_samples), 0.0f);
    s.gates.assign(4 * h, 0.0f);
}

// Whether the state buffers are sized for this model (a session scored before any reset is not).
bool state_fits(const Session &s, const HParams &hp) {
    // Compares sizes only; the values of a stream in progress are left alone.
    const size_t h = static_cast<size_t>(hp.lstm_hidden);
    return s.lstm_h.size() == h && s.lstm_c.size() == h && s.gates.size() == 4 * h &&
           s.audio_context.size() == static_cast<size_t>(hp.context_samples) &&
           s.window.size() == static_cast<size_t>(hp.padded_samples);
}

void write_trace(Session &s, const HParams &hp) {
    // The frame count leads each shape, so traced_frames has to advance by exactly the number of
    // frames whose values were collected.
    const int64_t f = s.traced_frames, h = hp.lstm_hidden;
    const int64_t mag_shape[] = {f, hp.stft_frames, hp.n_bins};
    debug::dump_host_f32("fe.stft_mag", s.trace.stft_mag.data(), static_cast<int64_t>(s.trace.stft_mag.size()),
                         mag_shape, 3, "encoder");
    for (int n = 0; n < k_encoder_layers; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "enc.%d.out", n);
        const int64_t shape[] = {f, hp.encoder_steps[n], hp.encoder_channels[n + 1]};
        debug::dump_host_f32(name, s.trace.enc_out[n].data(), static_cast<int64_t>(s.trace.enc_out[n].size()), shape, 3,
                             "encoder");
    }
    const int64_t state_shape[] = {f, h};
    debug::dump_host_f32("dec.lstm_h", s.trace.lstm_h.data(), static_cast<int64_t>(s.trace.lstm_h.size()), state_shape,
                         2, "decoder");
    debug::dump_host_f32("dec.lstm_c", s.trace.lstm_c.data(), static_cast<int64_t>(s.trace.lstm_c.size()), state_shape,
                         2, "decoder");
    const int64_t prob_shape[] = {f};
    debug::dump_host_f32("vad.probs", s.trace.probs.data(), static_cast<int64_t>(s.trace.probs.size()), prob_shape, 1,
                         "decoder");
}

} // namespace

int vad_frame_samples(const velora_model *model) {
    return model != nullptr && model->arch == &arch ? static_cast<const Model *>(model)->hparams.frame_samples : 0;
}

// The state buffers start empty; vad_reset, or the size check in vad_score, fills them in once the
// model is known.
velora_vad_session *vad_new_session() { return new Session(); }

void vad_reset(velora_vad_session *base) {
    const Model *model = model_of(base);
    if (model == nullptr) return;
    Session &s = static_cast<Session &>(*base);
    const HParams &hp = model->hparams;
    // Has to run before the trace is dropped below. A stream without traced frames writes nothing.
    if (debug::enabled() && s.traced_frames != 0) write_trace(s, hp);
    s.trace = DumpTrace{};
    s.traced_frames = 0;
    clear_state(s, hp);
}

void build_windows(Session &s, const HParams &hp, const float *pcm, int frames, std::vector<float> &out) {
    const size_t P = static_cast<size_t>(hp.context_samples), L = static_cast<size_t>(hp.frame_samples),
                 W = static_cast<size_t>(hp.window_samples), R = static_cast<size_t>(hp.reflect_pad),
                 n_fft = static_cast<size_t>(hp.n_fft), hop = static_cast<size_t>(hp.hop_length),
                 per_frame = static_cast<size_t>(hp.stft_frames) * n_fft;
    // Must already hold padded_samples values, which clear_state arranges; the loops below do not
    // resize it.
    float *window = s.window.data();
    for (int i = 0; i < frames; ++i) {
        const float *frame = pcm + static_cast<size_t>(i) * L;
        std::copy(s.audio_context.begin(), s.audio_context.end(), window);
        std::copy(frame, frame + L, window + P);
        // Mirrors the signal about its last sample without repeating that sample. With W = 10 and
        // R = 3, positions 10, 11 and 12 take samples 8, 7 and 6.
        for (size_t k = 0; k < R; ++k)
            window[W + k] = window[W - 2 - k];
        float *dst = out.data() + static_cast<size_t>(i) * per_frame;
        // Windows start hop samples apart and overlap when hop is below n_fft: with n_fft = 4 and
        // hop = 2, window 1 covers samples 2 to 5.
        for (int32_t j = 0; j < hp.stft_frames; ++j)
            std::copy(window + j * hop, window + j * hop + n_fft, dst + j * n_fft);
        // The next frame's context is the last P real samples, taken before the mirrored tail. It
        // stays in the session, so consecutive frames, blocks and calls join up as one stream.
        std::copy(window + W - P, window + W, s.audio_context.begin());
    }
}

velora_status vad_score(velora_vad_session *base, const float *pcm, int64_t n_frames, float *probs) {
    // Runs ahead of the debug::enabled() test further down.
    debug::init();
    const Model *model = model_of(base);
    if (model == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Session &s = static_cast<Session &>(*base);
    // An empty request succeeds without touching the stream state.
    if (n_frames <= 0) return VELORA_OK;
    const HParams &hp = model->hparams;
    // A session scored before its first reset starts the stream here instead of writing into
    // empty state buffers.
    if (!state_fits(s, hp)) clear_state(s, hp);
    const size_t per_frame = static_cast<size_t>(hp.stft_frames) * static_cast<size_t>(hp.n_fft);
    const size_t g = 4 * static_cast<size_t>(hp.lstm_hidden);
    for (int64_t done = 0; done < n_frames; done += k_block_frames) {
        // Polled once per block, before any of its work, so on an abort the probabilities of
        // earlier blocks are already written and the state stands at a block boundary.
        if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
            s.aborted = true;
            return VELORA_ERR_ABORTED;
        }
        // 600 frames give blocks of 256, 256 and 88.
        const int m = static_cast<int>(std::min<int64_t>(k_block_frames, n_frames - done));
        // A short tail is padded up to the smallest graph: 258 frames leave m = 2 in the second
        // block, which runs with e = 4.
        const int e = std::max(m, k_min_graph_frames);
        const int64_t t0 = ggml_time_us();
        // Refilled with zeros for each block because the vector is reused; otherwise padding
        // frames would carry windows of the previous block.
        s.block_windows.assign(static_cast<size_t>(e) * per_frame, 0.0f);
        s.block_gates_in.resize(static_cast<size_t>(e) * g);
        // Cuts just the m real frames, so padding never enters the audio context carried to the
        // next block.
        build_windows(s, hp, pcm + done * hp.frame_samples, m, s.block_windows);
        const velora_status st = encode_block(s, *model, s.block_windows, e, m, s.block_gates_in);
        if (st != VELORA_OK) return st;
        const int64_t t1 = ggml_time_us();
        // The LSTM state runs from one block into the next, so blocks are decoded in stream order,
        // and padding frames are left out of it.
        decode_block(s, *model, s.block_gates_in.data(), m, probs + done);
        s.encode_us += t1 - t0;
        s.decode_us += ggml_time_us() - t1;
        if (debug::enabled()) s.traced_frames += m;
    }
    return VELORA_OK;
}

} // namespace silero_vad
} // namespace velora
