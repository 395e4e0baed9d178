// The offline run: the recording padded with silence, log-mel features, the whole-clip encoder, the
// delay scales, the prompt prefill and one decoded token per audio token.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/voxtral_realtime/decode.h"
#include "arch/voxtral_realtime/graphs.h"
#include "arch/voxtral_realtime/run_parts.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace voxtral_realtime {

// Row i sees column j exactly when j <= i and i - j < window.
std::vector<float> sliding_mask(int64_t n, int32_t window) {
    // Everything starts blocked at minus infinity and only the allowed cells become 0, so adding
    // the mask to attention scores leaves those unchanged. With window 3, row 5 opens columns 3, 4
    // and 5; row 1 is cut off at column 0 and opens 0 and 1.
    std::vector<float> m(static_cast<size_t>(n * n), -INFINITY);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = std::max<int64_t>(0, i - window + 1); j <= i; ++j)
            m[static_cast<size_t>(i * n + j)] = 0.0f;
    return m;
}

// Mel-major (bin b, frame f at b x frames + f) to frame-major.
std::vector<float> frame_major(const std::vector<float> &mel, int32_t n_mels, int32_t frames) {
    std::vector<float> out(mel.size());
    for (int32_t b = 0; b < n_mels; ++b)
        for (int32_t f = 0; f < frames; ++f)
            out[static_cast<size_t>(f) * n_mels + b] = mel[static_cast<size_t>(b) * frames + f];
    return out;
}

// Shared by the offline and the batched encoder. The positions and the mask cover one clip of
// `t_enc` rows in both cases; `rows` must already be frame-major and fill `mel_in` completely.
velora_status run_encoder_graph(Session &s, const Model &m, const EncoderInputs &in, const std::vector<float> &rows,
                                const char *alloc_msg, const char *compute_msg) {
    std::vector<int32_t> pos(static_cast<size_t>(in.t_enc));
    for (int32_t i = 0; i < in.t_enc; ++i)
        pos[static_cast<size_t>(i)] = i;
    // The inputs are written in a callback because the graph's tensors get their storage only when
    // run_graph allocates it, so nothing can be uploaded before that.
    return run_graph(
        s, m, in.graph,
        [&] {
            graph_exec::set_input_f32(in.mel_in, rows);
            graph_exec::set_input_i32(in.positions, pos);
            graph_exec::set_input_f16(in.mask, sliding_mask(in.t_enc, m.hparams.enc_sliding_window));
        },
        alloc_msg, compute_msg);
}

namespace {

// Reads tensors of the computed graph, so it has to run after the compute and before the session's
// compute context is replaced.
void dump_encoder(const EncoderGraph &g) {
    if (!debug::enabled()) return;
    for (size_t i = 0; i < g.block_outs.size(); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        debug::dump_tensor(name, g.block_outs[i], "enc.block");
    }
    debug::dump_tensor("enc.embedder.out", g.stem_out, "enc");
    debug::dump_tensor("enc.out", g.enc_out, "enc");
    debug::dump_tensor("proj.out", g.proj_out, "proj");
}

} // namespace

// Returns mel-major features in `mel`. `frames` counts the padded buffer, not just the recording,
// so the encoder's token count includes the silence too.
velora_status padded_features(Session &s, const Model &m, const float *pcm, int n_samples, int32_t delay,
                              std::vector<float> &mel, int32_t &frames) {
    const HParams &hp = m.hparams;
    const int64_t t0 = now_us();
    const int64_t spt = hp.samples_per_token();
    // The recording is rounded up to whole audio tokens before the silence is added. With 1280
    // samples per token, 16000 samples give 13 tokens; a left pad of 32, a delay of 30 and the
    // extra 11 make 86 tokens, or 110080 samples.
    const int64_t tokens = (n_samples + spt - 1) / spt + k_left_pad_tokens + delay + k_right_pad_extra;
    std::vector<float> buffer(static_cast<size_t>(spt * tokens), 0.0f);
    // The buffer is zero-filled, so copying the samples behind the left pad leaves silence on both
    // sides, including the unfilled rest of the last recorded token.
    std::memcpy(buffer.data() + k_left_pad_tokens * spt, pcm, static_cast<size_t>(n_samples) * sizeof(float));
    int32_t n_mels = 0;
    const int32_t fst = m.mel->compute(buffer.data(), buffer.size(), mel, n_mels, frames, s.n_threads);
    if (fst != 0) {
        const velora_status st = m.mel->run_status(fst, buffer.size());
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", velora_status_string(st));
        return st;
    }
    // encode_mel uses `enc_num_mel_bins` as the stride when it reorders this matrix, so a front
    // end with another bin count would scramble the features or index outside them.
    if (n_mels != hp.enc_num_mel_bins) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", n_mels, hp.enc_num_mel_bins);
        return VELORA_ERR_GGUF_LOAD;
    }
    s.frontend_us = us_since(t0);
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, frames};
        debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel");
    }
    return VELORA_OK;
}

// Runs one clip through the encoder and copies its rows to host memory. `n_tokens` and
// `embeddings` are set only on success.
velora_status encode_mel(Session &s, const Model &m, const std::vector<float> &mel, int32_t frames,
                         std::vector<float> &embeddings, int32_t &n_tokens) {
    const HParams &hp = m.hparams;
    if (velora_status st = ensure_sched(s, m)) return st;
    if (velora_status st = fresh_ctx(s, 64, "voxtral_realtime: compute context allocation failed — out of memory."))
        return st;
    EncoderGraph g = build_encoder_graph(s.graph_ctx, m.weights, hp, frames, s.enc_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    const velora_status st = run_encoder_graph(s, m, {g.graph, g.mel_in, g.positions, g.mask, g.t_enc},
                                               frame_major(mel, hp.enc_num_mel_bins, frames),
                                               "voxtral_realtime run: encoder graph allocation failed — out of memory.",
                                               "voxtral_realtime run: encoder compute failed");
    if (st != VELORA_OK) return st;
    dump_encoder(g);
    n_tokens = g.n_tokens;
    // The copy must be made here: the graph lives in the session's compute context, which the next
    // fresh_ctx call frees.
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), embeddings);
    return VELORA_OK;
}

// Control tokens are removed by id before decoding, so their spellings never reach the text.
// Trimming " hi \n" finds the first kept byte at 1 and the last at 2, giving "hi"; text of white
// space alone gives an empty string.
std::string detok_generated(const Model &m, const std::vector<int32_t> &ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (!m.vocab.is_control(id)) kept.push_back(id);
    std::string text = m.vocab.decode(kept);
    const char *ws = " \t\n\v\f\r";
    const size_t b = text.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

int32_t draft_count(const velora_run_params *params) {
    // `struct_size` tells how much of the struct the caller filled in. At 67 bytes or fewer the
    // draft field is not read and the default of 1 applies.
    if (params == nullptr || params->struct_size <= 67) return 1;
    const int32_t k = params->speculative_draft_count;
    if (k == 0) return 0;
    // Zero has already returned as "off", so the clamp sees only other values: -3 becomes 1, 5
    // stays 5 and 20 becomes 8.
    return std::clamp(k, 1, k_max_drafts);
}

// Goes through features, encoder, scales and decoding in that order, each stage leaving its output
// in the session for the next. `text` and the raw text are written only after all of them
// succeeded.
velora_status forward_buffer(Session &s, const Model &m, const float *pcm, int n_samples, int32_t delay, bool dump,
                             int32_t drafts, std::string &text) {
    if (!m.mel) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const HParams &hp = m.hparams;
    int32_t frames = 0;
    if (velora_status st = padded_features(s, m, pcm, n_samples, delay, s.features, frames)) return st;
    const int64_t t_enc = now_us();
    int32_t N = 0;
    if (velora_status st = encode_mel(s, m, s.features, frames, s.audio_embd, N)) return st;
    s.encode_us = us_since(t_enc);
    // The decoder works with the scales of this delay, so they must be in place before
    // decode_offline.
    if (velora_status st = compute_ada_scales(s, m, delay)) return st;

    const int64_t t_dec = now_us();
    const int32_t P = prompt_length(delay);
    // The prompt takes up the first P audio positions, and at least one must remain to decode. At
    // a delay of 30, P is 1 + 32 + 30 = 63, so N must be 64 or more.
    if (P >= N) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, N);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (N >= hp.dec_max_positions) {
        log_msg(VELORA_LOG_ERROR,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "velora_capabilities.max_audio_ms.",
                N + 1, hp.dec_max_positions);
        return VELORA_ERR_AUDIO_TOO_LONG;
    }
    std::vector<int32_t> generated;
    DecodeConfig cfg{N, P, delay, drafts};
    if (velora_status st = decode_offline(s, m, cfg, generated)) return st;
    s.decode_us = us_since(t_dec);
    // Comes after `decode_us` is taken, so the extra pass does not count as decoding time.
    if (dump)
        if (velora_status st = teacher_forced_dump(s, m, cfg, generated)) return st;
    text = detok_generated(m, generated);
    // The raw text keeps the control tokens and outer white space that detok_generated removes.
    s.result.raw_text = m.vocab.decode(generated);
    return VELORA_OK;
}

velora_status run(velora_session *base, const float *pcm, int n_samples, const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples <= 0 || base->model == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<Session &>(*base);
    const auto &m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty()) return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    std::string text;
    // Kept so that a failed run can put back the raw text the session held before it.
    const std::string raw_before = s.result.raw_text;
    const velora_status st =
        forward_buffer(s, m, pcm, n_samples, k_offline_delay, debug::enabled(), draft_count(params), text);
    if (st != VELORA_OK) {
        s.result.raw_text = raw_before;
        return st;
    }
    s.result.full_text = text;
    s.result.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    s.result.result_valid = true;
    velora_session::SegmentEntry seg;
    seg.text = text;
    const int64_t sr = m.hparams.fe_sample_rate;
    // The end time covers the caller's recording without the added silence. The product is 64-bit
    // because 32 bits would overflow beyond 2147483 samples, about 134 seconds at 16 kHz.
    seg.t1_ms = sr > 0 ? int64_t{n_samples} * 1000 / sr : 0;
    s.result.segments.assign(1, seg);
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
