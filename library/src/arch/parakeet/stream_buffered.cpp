// Buffered streaming for chunked_limited_with_rc models: every window of left context, chunk and
// right context is re-encoded with the offline encoder, and only its centre is decoded by the
// streaming RNN-T decoder, whose carry goes from window to window.
#include <algorithm>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_chunk.h"
#include "arch/parakeet/stream_geometry.h"
#include "debug_dump.h"
#include "log.h"
#include "sched_graph.h"
#include "threads.h"

namespace velora {
namespace parakeet {
namespace {

// Turns a growing sample buffer into overlapping encoder windows and appends each window's newly
// decoded tokens to the stream. buffered_stream_begin sets the geometry and clears the carry,
// buffered_stream_feed emits windows as enough samples arrive, and buffered_stream_finalize
// decodes what is left. Feed and finalize both go through emit_buffered_chunk, which moves the
// positions in s.buffered. These positions count samples from the start of the stream, and
// s.pcm[0] is sample buffer_start, so the buffer and that field have to change together.
constexpr size_t k_window_ctx_bytes = 4u << 20;
// The stream position just after the last sample received, not the number in memory: buffer_start
// 32000 with 8000 samples gives 40000.
int64_t samples_held(const ParakeetSession &s) { return s.buffered.buffer_start + static_cast<int64_t>(s.pcm.size()); }

// Drops the samples in front of the first one that a later window can read. Window starts never
// move back: a window begins at next-chunk start - pending right context - left context, and its
// left context is at most the held left context plus the previous centre (and at most L + C + R).
void trim_consumed_samples(ParakeetSession &s) {
    BufferedStreamState &b = s.buffered;
    const int64_t reach = std::min(b.left_held + b.previous_centre, b.left_samples + b.chunk_samples + b.right_samples);
    // With 160000 left, 32000 chunk and 32000 right samples, a full left context and
    // next_chunk_start at 384000, reach is 192000, and everything before 384000 - 32000 - 192000 =
    // 160000 can go.
    const int64_t keep_from = std::max<int64_t>(b.next_chunk_start - b.pending_right - reach, 0);
    const int64_t drop = keep_from - b.buffer_start;
    if (drop <= 0 || static_cast<size_t>(drop) > s.pcm.size()) return;
    s.pcm.erase(s.pcm.begin(), s.pcm.begin() + drop);
    b.buffer_start = keep_from;
}

} // namespace

velora_status buffered_stream_begin(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *rp,
                                    const velora_stream_params *sp) {
    int32_t L = 0, C = 0, R = 0;
    if (velora_status st = resolve_buffered_stream_geom(m, sp, L, C, R, true)) return st;
    // Samples per encoder frame, such as 8 * 160 = 1280; the geometry arrives in frames and is
    // kept in both units.
    const int64_t frame = static_cast<int64_t>(m.hparams.subsampling_factor) * m.hparams.frontend.hop_length;
    BufferedStreamState &b = s.buffered;
    b = BufferedStreamState{};
    b.left = L;
    b.chunk = C;
    b.right = R;
    b.left_samples = L * frame;
    b.chunk_samples = C * frame;
    b.right_samples = R * frame;
    b.active = true;
    s.pcm.clear();
    s.stream_tokens.clear();
    s.stream_result = StreamResultProgress{};
    // Copied because every later window reads its prompt language from here.
    if (rp != nullptr) s.stream_params = *rp;
    reset_streaming_decoder_state(s, m);
    return VELORA_OK;
}

velora_status emit_buffered_chunk(ParakeetSession &s, const ParakeetModel &m, int64_t a, bool final, int64_t extra) {
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    if (!m.mel.has_value()) {
        log_msg(VELORA_LOG_ERROR, "parakeet buffered: model has no MelFrontend");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const ParakeetHParams &hp = m.hparams;
    const int64_t frame = static_cast<int64_t>(hp.subsampling_factor) * hp.frontend.hop_length;
    if (frame < 1) return VELORA_ERR_INVALID_ARGUMENT;
    BufferedStreamState &bs = s.buffered;

    // Window geometry in samples.
    const int64_t t = bs.pending_right + a;
    // In a first window with 32000 chunk and 32000 right samples, a is 64000, the centre is 32000
    // and 32000 stay pending. The second brings a = 32000, so t is again 64000 and the pending
    // samples become the centre. A final window takes all of t as centre and leaves nothing
    // pending.
    const int64_t centre = final ? t : bs.chunk_samples;
    const int64_t new_pending = final ? 0 : t - bs.chunk_samples;
    // The left context grows by each past centre until the window would pass L + C + R; the excess
    // then comes off its front. With a limit of 224000 and 160000 held, 192000 + 32000 + 32000
    // exceeds it by 32000, so left stays 160000.
    const int64_t candidate = bs.left_held + bs.previous_centre;
    const int64_t excess = std::max<int64_t>(
        candidate + centre + new_pending - (bs.left_samples + bs.chunk_samples + bs.right_samples), 0);
    const int64_t left = candidate - excess;
    const int64_t window_len = left + centre + new_pending + extra;
    bs.left_held = left;
    bs.previous_centre = centre + extra;
    bs.pending_right = new_pending;

    std::vector<float> window(static_cast<size_t>(window_len), 0.0f);
    const int64_t end = bs.next_chunk_start + a + extra, received = samples_held(s);
    // The window may start no earlier than the samples trim_consumed_samples has kept; going on
    // would put silence in place of real audio.
    if (end - window_len < bs.buffer_start) {
        log_msg(VELORA_LOG_ERROR, "parakeet buffered: window starts at sample %lld, before the %lld kept",
                static_cast<long long>(end - window_len), static_cast<long long>(bs.buffer_start));
        return VELORA_ERR_BACKEND;
    }
    // Positions after the last received sample keep the zero they were created with, which is how
    // the extra silence gets in.
    for (int64_t k = 0; k < window_len; ++k) {
        const int64_t i = end - window_len + k;
        if (i >= bs.buffer_start && i < received)
            window[static_cast<size_t>(k)] = s.pcm[static_cast<size_t>(i - bs.buffer_start)];
    }
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "stream.chunk.%d.", bs.window_counter);
    debug::push_name_prefix(prefix);
    // Pops the prefix on every return below, so a failure cannot leave it on the names of later
    // dumps.
    struct PopPrefix {
        ~PopPrefix() { debug::pop_name_prefix(); }
    } pop;
    if (debug::enabled()) {
        const int64_t shape[1] = {window_len};
        debug::dump_host_f32("audio_in", window.data(), window_len, shape, 1, "buffered_streaming.audio_in");
    }

    const int64_t t_fe = now_us();
    int32_t n_mels = 0, n_frames = 0;
    const int32_t mst = m.mel->compute(window.data(), window.size(), s.mel, n_mels, n_frames, 0, 0);
    if (mst != 0) {
        log_msg(VELORA_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)", velora_status_string(mst));
        return static_cast<velora_status>(mst);
    }
    s.frontend_us += us_since(t_fe);

    if (!replace_compute_ctx(s, k_window_ctx_bytes)) {
        log_msg(VELORA_LOG_ERROR, "parakeet buffered: ggml_init for compute_ctx failed");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // The whole encoder frames that the samples cover, such as 224000 / 1280 = 175. The masks
    // below can be longer than this, and they treat the frames beyond it as padding.
    const int window_frames = static_cast<int>(window_len / frame);
    const BufferedStreamMaskOverride mo{bs.left, bs.chunk, bs.right, window_frames};
    const int64_t t_enc = now_us();
    EncoderBuild b = build_encoder_graph(s.graph_ctx, m.weights, hp, n_frames, attention_type(s.kv_type),
                                         m.backend_name.c_str(), 1, false, false, 0, &mo);
    if (b.mel_in == nullptr || b.output == nullptr || b.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!ensure_session_sched(s, m)) return VELORA_ERR_BACKEND;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", 3, n_frames)) return VELORA_ERR_OUT_OF_MEMORY;

    ggml_backend_tensor_set(b.mel_in, s.mel.data(), 0, ggml_nbytes(b.mel_in));
    if (b.pos_emb != nullptr) {
        const int P = static_cast<int>(b.pos_emb->ne[1]);
        fill_pos_table(s.pos_table, s.inv_freq, hp.d_model, P, (P - 1) / 2);
        ggml_backend_tensor_set(b.pos_emb, s.pos_table.data(), 0, ggml_nbytes(b.pos_emb));
    }
    if (b.conv_pad_mask != nullptr) {
        const int64_t n = ggml_nelements(b.conv_pad_mask);
        std::vector<float> v(static_cast<size_t>(n), 0.0f);
        std::fill_n(v.begin(), std::min<int64_t>(window_frames, n), 1.0f);
        ggml_backend_tensor_set(b.conv_pad_mask, v.data(), 0, ggml_nbytes(b.conv_pad_mask));
        debug::dump_tensor("enc.conv.pad_mask", b.conv_pad_mask, "encoder.conv.pad_mask");
    }
    if (b.attn_mask != nullptr) {
        const int n = static_cast<int>(b.attn_mask->ne[0]);
        std::vector<float> mask(static_cast<size_t>(n) * static_cast<size_t>(n));
        compute_chunked_limited_with_rc_mask(mask.data(), n, bs.left, bs.chunk, bs.right, window_frames);
        // A query past the window keeps one key: a row without any would make the softmax NaN, which
        // reaches every frame through the keys and the convolutions even where it is masked.
        for (int i = std::max(window_frames, 0); i < n; ++i)
            mask[static_cast<size_t>(i) * static_cast<size_t>(n)] = 0.0f;
        ggml_backend_tensor_set(b.attn_mask, mask.data(), 0, ggml_nbytes(b.attn_mask));
    }
    if (b.prompt_one_hot != nullptr) {
        const char *lang = s.stream_params.language;
        const int32_t id = resolve_prompt_id(hp, lang);
        if (id < 0) {
            const bool given = lang != nullptr;
            log_msg(VELORA_LOG_ERROR, "parakeet buffered: language %s%s%s not in prompt dictionary", given ? "\"" : "",
                    given ? lang : "<null>", given ? "\"" : "");
            return VELORA_ERR_UNSUPPORTED_LANGUAGE;
        }
        std::vector<float> one_hot;
        if (!fill_prompt_one_hot(one_hot, hp.prompt.num_prompts, static_cast<int>(b.prompt_one_hot->ne[1]), 1, {id})) {
            log_msg(VELORA_LOG_ERROR, "parakeet buffered: prompt_id %d out of range [0, %d)", id,
                    hp.prompt.num_prompts);
            return VELORA_ERR_GGUF_LOAD;
        }
        ggml_backend_tensor_set(b.prompt_one_hot, one_hot.data(), 0, one_hot.size() * sizeof(float));
    }
    const ggml_status cst = compute_sched_graph(s.sched, b.graph, s.n_threads);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(cst));
        return VELORA_ERR_BACKEND;
    }
    s.encode_us += us_since(t_enc);
    // Points into graph_ctx, so it holds until replace_compute_ctx clears it for the next window.
    s.enc_out = b.output;
    debug::dump_tensor("enc.mel.in", b.mel_in, "encoder.mel");
    dump_encoder_taps(b, true);

    const int T_out = static_cast<int>(b.output->ne[1]), d = static_cast<int>(b.output->ne[0]);
    if (T_out < 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet buffered: encoder produced %d frames", T_out);
        return VELORA_ERR_GGUF_LOAD;
    }
    s.enc_host.resize(static_cast<size_t>(d) * static_cast<size_t>(T_out));
    ggml_backend_tensor_get(b.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    debug::dump_tensor("enc.final", b.final_out, "encoder.final");

    // Decode the centre: the frames after the left context.
    const int skip = static_cast<int>(left / frame), available = T_out - skip;
    if (available > 0) {
        // Right-context frames are encoded now but decoded in a later window, once more audio
        // after them is known; decoding them here as well would emit their tokens twice. With 125
        // left frames, a centre of 25 and 175 in all, frames 125 to 149 are decoded. A final
        // window has no later one, so it takes all that remain.
        const int n = final ? available : std::min<int>(available, static_cast<int>((centre + extra) / frame));
        if (n > 0) {
            const float *enc = s.enc_host.data() + static_cast<size_t>(skip) * static_cast<size_t>(d);
            if (debug::enabled()) {
                const int64_t shape[2] = {n, d};
                debug::dump_host_f32("enc_out", enc, static_cast<int64_t>(n) * d, shape, 2,
                                     "buffered_streaming.enc_out");
            }
            const int64_t t_dec = now_us();
            // A local copy, written back only after the decoder succeeds; the LSTM state is handed
            // over directly.
            int last = s.decoder.last_token;
            const velora_status st =
                decode_rnnt_greedy_streaming(m.host, enc, n, d, s.decoder.lstm, last,
                                             static_cast<int>(s.decoder.frame_offset), s.n_threads, s.stream_tokens);
            if (st != VELORA_OK) return st;
            s.decode_us += us_since(t_dec);
            s.decoder.last_token = last;
            s.decoder.fresh = false;
            // Lets the frame numbers given to the decoder run on from window to window instead of
            // starting again at 0.
            s.decoder.frame_offset += n;
        }
    }
    bs.next_chunk_start += a;
    bs.window_counter += 1;
    // From now on feed waits for a chunk alone, because the right context is already pending.
    bs.first_window_emitted = true;
    // Must follow the position updates, since it works out from them what the next window can
    // read.
    trim_consumed_samples(s);
    return VELORA_OK;
}

velora_status buffered_stream_feed(ParakeetSession &s, const ParakeetModel &m, velora_stream_update *update) {
    BufferedStreamState &b = s.buffered;
    const size_t tokens_before = s.stream_tokens.size();
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    bool emitted = false;
    // The first window needs a chunk and its right context, such as 32000 + 32000 samples, and
    // each later one only a chunk of 32000.
    auto step = [&] { return b.chunk_samples + (b.first_window_emitted ? 0 : b.right_samples); };
    // One feed can emit several windows or none; samples that do not fill a step wait in s.pcm for
    // the next call. The step is worked out again each round because the first window shortens it.
    for (int64_t n = step(); samples_held(s) >= b.next_chunk_start + n; n = step()) {
        if (velora_status st = emit_buffered_chunk(s, m, n, false, 0)) return st;
        emitted = true;
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
    }
    const bool changed = s.stream_tokens.size() != tokens_before;
    if (changed) {
        rebuild_streaming_result_text(s, m);
        publish_counts(s);
        s.stream_revision += 1;
    }
    // Pending right context is not decoded yet, so it does not count: after a first window, 64000
    // - 32000 = 32000 samples give 2000000 us.
    if (emitted) s.stream_audio_processed_us = (b.next_chunk_start - b.pending_right) * 1000000 / 16000;
    fill_stream_update(s, update, changed);
    return VELORA_OK;
}

velora_status buffered_stream_finalize(ParakeetSession &s, const ParakeetModel &m, velora_stream_update *update) {
    BufferedStreamState &b = s.buffered;
    const size_t tokens_before = s.stream_tokens.size();
    // Pending right context needs a last window even when no new sample came, and then a is 0.
    // With 10000 new and 32000 pending samples the centre is 42000, followed by right_samples of
    // silence. A stream without any audio skips the encoder.
    if (samples_held(s) > b.next_chunk_start || b.pending_right > 0) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (velora_status st = emit_buffered_chunk(s, m, samples_held(s) - b.next_chunk_start, true, b.right_samples))
            return st;
    }
    if (s.stream_tokens.size() != tokens_before || !s.result.result_valid) rebuild_streaming_result_text(s, m);
    // Nothing is pending any more, so all received audio counts as processed.
    s.stream_audio_processed_us = s.stream_audio_received_us;
    finish_streaming_result(s, m);
    publish_final_counts(s);
    // The core reports a moved revision as a change, so an empty final result keeps the revision.
    if (s.result.result_valid) s.stream_revision += 1;
    fill_stream_update(s, update, s.result.result_valid);
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora
