/*
 * Turns PCM that arrives in pieces into a transcript that is refreshed while the audio comes in.
 * Samples gather in pcm_buffer until frames have their right context; those frames are then
 * encoded, adapted and projected, and their cross keys and values stay in host lists.
 * stable_frames counts the frames that got this far, decoded_frames those the latest transcript
 * covers. Each decode uploads the full lists into the cache and rebuilds the whole transcript.
 * stream_begin must run before stream_feed because it sets the frame and context sizes;
 * stream_finalize takes the remaining frames without waiting for more context.
 */
#include "arch/moonshine_streaming/stream.h"

#include <algorithm>

#include "arch/moonshine_streaming/graphs.h"
#include "arch/moonshine_streaming/runners.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "records.h"

namespace velora {
namespace moonshine_streaming {
namespace {

// Samples per second of the input, used to turn sample counts into microseconds and the update
// interval into frames.
constexpr int64_t k_rate = 16000;
// Number of decodes that must agree when the session sets no positive agreement window.
constexpr int32_t k_default_agreement = 3;

// The cast itself checks nothing, so velora_ext_check must have accepted the record before a field
// is read; check_ext and stream_begin keep that order.
const velora_moonshine_streaming_stream_ext *stream_ext(const velora_stream_params *sp) {
    return sp != nullptr ? static_cast<const velora_moonshine_streaming_stream_ext *>(sp->ext) : nullptr;
}

// The extension's record and interval: 0, 1 or 14.
velora_status check_ext(const velora_stream_params *sp) {
    const void *ext = sp != nullptr ? sp->ext : nullptr;
    if (velora_status st = velora_ext_check(ext, ext_kind("MSST"), sizeof(velora_moonshine_streaming_stream_ext)))
        return st;
    const velora_moonshine_streaming_stream_ext *e = stream_ext(sp);
    // -1 passes and selects the default interval in stream_begin, 0 and above are taken as given,
    // and -2 or lower is refused.
    if (e != nullptr && e->update_interval_ms <= -2) return VELORA_ERR_INVALID_ARGUMENT;
    return VELORA_OK;
}

// Splits the received audio into a committed and a pending part. With 2500000 microseconds
// received and 2000000 committed, the caller sees 2500, 2000 and 500 ms. A caller may pass no
// update at all.
void fill_update(velora_stream_update *u, bool changed, const MoonshineStreamingSession &s, int64_t committed_us) {
    if (u == nullptr) return;
    u->changed = changed;
    u->revision = s.stream_revision;
    u->audio_ms = s.stream_audio_received_us / 1000;
    u->committed_ms = committed_us / 1000;
    u->pending_ms = (s.stream_audio_received_us - committed_us) / 1000;
}

void drop_buffered_pcm(MoonshineStreamingSession &s) {
    // pcm_start is the absolute index of the first buffered sample, so it moves on by the number
    // dropped, and this must happen before the buffer is emptied. The swap also gives the memory
    // back, which clear() would not do.
    s.pcm_start += static_cast<int64_t>(s.pcm_buffer.size());
    std::vector<float>().swap(s.pcm_buffer);
}

void warn_frame_limit(const MoonshineStreamingModel &m) {
    log_msg(VELORA_LOG_WARNING,
            "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio is "
            "ignored and the transcript ends there. See velora_capabilities.max_audio_ms.",
            m.hparams.max_positions, static_cast<double>(max_audio_ms(m.hparams)) / 1000.0);
}

void mark_stream_input_capped_if_full(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
    // The first test makes the warning appear once per stream. The buffer can go because no frame
    // past the limit will be flushed, so the call must come after the flush that reads it.
    if (s.input_capped || s.stable_frames < m.hparams.max_positions) return;
    s.input_capped = true;
    s.truncated = true;
    warn_frame_limit(m);
    drop_buffered_pcm(s);
}

// Keeps only the samples the next flush needs: from frame stable - L - margin on.
void trim_pcm_buffer(MoonshineStreamingSession &s) {
    // The next slice starts left_context frames before the first new one, plus the front-end
    // margin. With 100 stable frames, a left context of 20, a margin of 4 and 320 samples per
    // frame, samples from frame 76 on are kept, which is index 24320.
    const int64_t keep_from =
        std::max<int64_t>(s.stable_frames - s.left_context - s.frontend_margin, 0) * s.samples_per_frame;
    const int64_t drop = keep_from - s.pcm_start;
    // Trims only forward and only while some samples remain afterwards; otherwise the buffer stays
    // as it is. After a cap has emptied the buffer this does nothing.
    if (s.pcm_start < keep_from && drop < static_cast<int64_t>(s.pcm_buffer.size())) {
        s.pcm_buffer.erase(s.pcm_buffer.begin(), s.pcm_buffer.begin() + drop);
        s.pcm_start = keep_from;
    }
}

// Counts from the start of the stream, trimmed samples included, and rounds down. With pcm_start
// 640, 1000 buffered samples and 320 per frame the result is 5.
int64_t whole_frames(const MoonshineStreamingSession &s) {
    return (s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size())) / s.samples_per_frame;
}

// Encodes final frames c .. d - 1 from the slice of frames a .. b - 1 (extended by the front-end
// margin where the audio allows), runs them through the adapter at their absolute positions and
// appends their cross keys and values. A failure leaves the stream's frames as they were.
velora_status flush_stable_frames(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int64_t a, int64_t b,
                                  int64_t c, int64_t d) {
    // Requires 0 <= a <= c < d <= b: the frames to keep lie inside the slice, and the rest of the
    // slice is context.
    if (c >= d || a < 0 || c < a || b < d) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t S = s.samples_per_frame;
    // Near the start there may be fewer earlier frames than the margin asks for: with a = 2 and a
    // margin of 4, only 2 are added.
    const int64_t g = std::min<int64_t>(s.frontend_margin, a);
    const int64_t begin = S * (a - g), end = S * b;
    // Samples before pcm_start are gone, and the subtraction below would give a negative offset
    // into the buffer. trim_pcm_buffer avoids this by keeping the same left context and margin
    // that the slice uses.
    if (begin < s.pcm_start) {
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                static_cast<long long>(begin), static_cast<long long>(s.pcm_start));
        return VELORA_ERR_GGUF_LOAD;
    }
    const int64_t len = end - begin;
    if (end > s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size()) || len <= 0 || len % m.hparams.frame_len != 0)
        return VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> frames;
    int got = 0;
    if (velora_status st = encode_window_to_host(s, m, s.pcm_buffer.data() + (begin - s.pcm_start),
                                                 static_cast<int>(len), false, frames, got))
        return st;
    const int64_t expected = (b - a) + g;
    // The offset below assumes one encoder frame per samples_per_frame samples. With another count
    // it would pick frames from the wrong place in the audio.
    if (got != expected) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", got,
                static_cast<int>(expected));
        return VELORA_ERR_GGUF_LOAD;
    }
    const int64_t D = m.hparams.enc_d_model, n = d - c;
    std::vector<float> adapted;
    // Skips the g margin frames and the c - a context frames, whose output is not kept. With a =
    // 80, g = 4, c = 100 and d = 110 it starts at index 24 and takes 10 frames, placed at
    // positions 100 to 109.
    if (velora_status st = apply_adapter_window(s, m, frames.data() + (c - a + g) * D, static_cast<int>(n),
                                                static_cast<int>(c), false, adapted))
        return st;
    if (static_cast<int64_t>(adapted.size()) != m.hparams.dec_d_model * n) return VELORA_ERR_GGUF_LOAD;
    if (velora_status st =
            project_cross_kv_window(s, m, adapted.data(), static_cast<int>(n), s.cross_k_windows, s.cross_v_windows))
        return st;
    // Moved last, so a failure above leaves the count unchanged. commit_cross relies on each layer
    // list holding stable_frames * dec_d_model floats.
    s.stable_frames = static_cast<int32_t>(d);
    return VELORA_OK;
}

// Empties the previous transcript, as decode_from_kv_cache expects of its caller. With
// result_valid lowered, a decode that fails later doesn't leave the old text looking current.
void clear_rows(MoonshineStreamingSession &s) {
    velora_session::ResultSet &r = s.result;
    r.tokens.clear();
    r.words.clear();
    r.segments.clear();
    r.full_text.clear();
    r.raw_text.clear();
    r.timestamp_kind = 0;
    r.result_valid = false;
}

// The host-held cross keys and values of all T final frames uploaded into the cache.
velora_status commit_cross(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t T) {
    const MoonshineStreamingHParams &hp = m.hparams;
    const size_t layers = static_cast<size_t>(hp.dec_n_layers);
    if (s.cross_k_windows.size() != layers || s.cross_v_windows.size() != layers) return VELORA_ERR_INVALID_ARGUMENT;
    // Each layer must hold exactly T frames: 50 frames at a width of 320 make 16000 floats.
    // Checking before the graph is built catches lists that are out of step with stable_frames.
    const size_t want = static_cast<size_t>(T) * static_cast<size_t>(hp.dec_d_model);
    for (size_t l = 0; l < layers; ++l)
        if (s.cross_k_windows[l].size() != want || s.cross_v_windows[l].size() != want) {
            log_msg(VELORA_LOG_ERROR,
                    "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                    static_cast<int>(l), s.cross_k_windows[l].size(), s.cross_v_windows[l].size(), want);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    const int64_t t0 = now_us();
    if (!ensure_sched(s, m)) return VELORA_ERR_BACKEND;
    if (!graph_exec::new_compute_ctx(s, k_ctx_cross_commit)) {
        log_msg(VELORA_LOG_ERROR,
                "moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    CrossKVCommitBuild g = build_cross_kv_commit_graph(s.graph_ctx, hp, s.kv, T);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, g.graph, k_family, 7)) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    // Inputs can be filled only after alloc_graph, which gives the input tensors their memory.
    for (size_t l = 0; l < layers; ++l) {
        graph_exec::set_input_f32(g.k_in[l], s.cross_k_windows[l]);
        graph_exec::set_input_f32(g.v_in[l], s.cross_v_windows[l]);
    }
    if (graph_exec::compute_graph(s, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
        return VELORA_ERR_BACKEND;
    }
    s.kv.cross_ready = true;
    // The upload counts as decoding time because it is repeated for each transcript.
    s.decode_us += us_since(t0);
    return VELORA_OK;
}

// Decodes the whole transcript against every final frame.
velora_status decode_partial(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool dump, bool quiet) {
    const int32_t T = s.stable_frames;
    if (T <= 0) return VELORA_ERR_INVALID_ARGUMENT;
    clear_rows(s);
    // The cache must be ready for T frames before commit_cross writes into it.
    if (velora_status st = ensure_kv_cache_for_T(s, m, T)) return st;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    if (velora_status st = commit_cross(s, m, T)) return st;
    if (velora_status st = decode_from_kv_cache(s, m, T, dump, quiet)) return st;
    // Capped input ends early even if the decoder reached its end token, so the result counts as
    // truncated whatever the stop reason was.
    if (s.input_capped) s.truncated = true;
    // Set only on success. After a failed decode it stays behind stable_frames, and
    // stream_finalize will decode again.
    s.decoded_frames = T;
    return VELORA_OK;
}

void reset_stream_state(MoonshineStreamingSession &s, int32_t layers) {
    s.pcm_buffer.clear();
    s.pcm_start = 0;
    // One empty list per decoder layer; commit_cross refuses any other number of lists.
    s.cross_k_windows.assign(static_cast<size_t>(layers), {});
    s.cross_v_windows.assign(static_cast<size_t>(layers), {});
    s.input_capped = false;
    s.stable_frames = s.decoded_frames = 0;
    s.decode_history.clear();
}

} // namespace

// Converts milliseconds to encoder frames of 4 * frame_len samples, rounding up. With a frame_len
// of 80, 500 ms gives 25 frames and 510 ms gives 26. An interval of 0 becomes 1 frame.
int32_t interval_frames_for(int32_t interval_ms, int32_t frame_len) {
    // The fallback keeps the divisor above zero when frame_len is below 1. The factor 1000 cancels
    // the milliseconds.
    const int64_t d = frame_len >= 1 ? 4 * static_cast<int64_t>(frame_len) * 1000 : 1000;
    const int64_t frames = (static_cast<int64_t>(interval_ms) * k_rate + d - 1) / d;
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(frames, 1), INT32_MAX));
}

std::vector<int32_t> token_ids_from_rows(const std::vector<velora_session::TokenEntry> &rows) {
    std::vector<int32_t> ids;
    ids.reserve(rows.size());
    for (const velora_session::TokenEntry &t : rows)
        ids.push_back(t.id);
    return ids;
}

// Returns how many leading tokens the last N decodes share. With N = 3, the decodes 5 7 9, then 5
// 7 8 2, then 5 7 9 4 give 2.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession &s, const std::vector<int32_t> &ids) {
    const int32_t N = s.stream_agreement_window > 0 ? s.stream_agreement_window : k_default_agreement;
    // A window of 1 asks for no agreement, so the whole decode is stable at once and no history is
    // stored.
    if (N == 1) return static_cast<int32_t>(ids.size());
    s.decode_history.push_back(ids);
    while (s.decode_history.size() > static_cast<size_t>(N))
        s.decode_history.pop_front();
    // Until N decodes have been collected nothing counts as agreed. The caller takes a maximum, so
    // this 0 doesn't lower an earlier count.
    if (s.decode_history.size() < static_cast<size_t>(N)) return 0;
    const std::vector<int32_t> &oldest = s.decode_history.front();
    size_t n = oldest.size();
    // n can only shrink from the oldest decode's length, and a decode shorter than n cuts it to at
    // most its own length.
    for (const std::vector<int32_t> &h : s.decode_history) {
        size_t i = 0;
        while (i < n && i < h.size() && h[i] == oldest[i])
            ++i;
        n = std::min(n, i);
    }
    return static_cast<int32_t>(n);
}

velora_status stream_validate(const velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    (void)rp;
    if (loaded_model(s) == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return check_ext(sp);
}

velora_status stream_begin(velora_session *base, const velora_run_params *rp, const velora_stream_params *sp) {
    (void)rp;
    const MoonshineStreamingModel *m = loaded_model(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    if (velora_status st = check_ext(sp)) return st;
    auto &s = static_cast<MoonshineStreamingSession &>(*base);
    const velora_moonshine_streaming_stream_ext *e = stream_ext(sp);
    // A missing record or -1 gives the default. An explicit 0 is kept and later becomes an
    // interval of one frame.
    const int32_t interval_ms =
        e != nullptr && e->update_interval_ms >= 0 ? e->update_interval_ms : k_default_interval_ms;
    debug::init();
    const MoonshineStreamingHParams &hp = m->hparams;
    reset_stream_state(s, hp.dec_n_layers);
    s.left_context = left_context(hp);
    s.right_context = right_context(hp);
    // Extra frames that flush_stable_frames encodes ahead of the left context and then skips.
    // trim_pcm_buffer reads the same field, so both agree on which samples are still needed.
    s.frontend_margin = 4;
    s.samples_per_frame = static_cast<int32_t>(samples_per_encoder_frame(hp));
    s.interval_frames = interval_frames_for(interval_ms, hp.frame_len);
    // Only the fill positions and the ready flag are reset here; the cache itself is not freed.
    s.kv.n_past[0] = s.kv.n_past[1] = 0;
    s.kv.cross_ready = false;
    s.frontend_us = s.encode_us = s.decode_us = 0;
    return VELORA_OK;
}

velora_status stream_feed(velora_session *base, const float *pcm, int n, velora_stream_update *update) {
    const MoonshineStreamingModel *m = loaded_model(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<MoonshineStreamingSession &>(*base);
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    // whole_frames divides by samples_per_frame, so a value below 1 has to be refused before any
    // audio is stored.
    if (pcm == nullptr || n < 0 || s.samples_per_frame < 1) return VELORA_ERR_INVALID_ARGUMENT;
    // Counted before the cap test, so audio_ms keeps growing after the limit. 1600 samples add
    // 100000 microseconds.
    s.stream_audio_received_us += static_cast<int64_t>(n) * 1000000 / k_rate;
    if (s.input_capped) {
        // Ignored audio is reported as committed; otherwise pending_ms would grow for audio that
        // will not be decoded.
        s.stream_audio_processed_us = s.stream_audio_received_us;
        fill_update(update, false, s, s.stream_audio_received_us);
        return VELORA_OK;
    }
    s.pcm_buffer.insert(s.pcm_buffer.end(), pcm, pcm + n);
    // Holds back the newest right_context frames, whose following audio hasn't arrived yet. With
    // 60 whole frames and a right context of 16 the target is 44. Early in the stream it can be
    // negative, and then the samples are only buffered.
    const int64_t target = std::min<int64_t>(m->hparams.max_positions, whole_frames(s) - s.right_context);
    bool changed = false;
    if (target > s.stable_frames) {
        const int64_t a = std::max<int64_t>(s.stable_frames - s.left_context, 0);
        if (velora_status st = flush_stable_frames(s, *m, a, target + s.right_context, s.stable_frames, target))
            return st;
        mark_stream_input_capped_if_full(s, *m);
        s.stream_audio_processed_us = static_cast<int64_t>(s.samples_per_frame) * 1000000 * s.stable_frames / k_rate;
        trim_pcm_buffer(s);
        // Each decode covers the whole transcript, so it waits until interval_frames new frames
        // have gathered.
        if (s.stable_frames > s.decoded_frames && s.stable_frames - s.decoded_frames >= s.interval_frames) {
            // Copied now because decode_partial clears the result before it writes the new text.
            const std::string before = s.result.full_text;
            if (velora_status st = decode_partial(s, *m, false, true)) return st;
            const int32_t J = stable_token_prefix_from_history(s, token_ids_from_rows(s.result.tokens));
            // The maximum keeps the stable count from falling when a later decode disagrees with
            // the earlier ones.
            s.stable_tokens = std::max(s.stable_tokens, J);
            if (s.result.full_text != before) {
                ++s.stream_revision;
                changed = true;
            }
        }
    }
    fill_update(update, changed, s, s.stream_audio_processed_us);
    return VELORA_OK;
}

velora_status stream_finalize(velora_session *base, velora_stream_update *update) {
    const MoonshineStreamingModel *m = loaded_model(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<MoonshineStreamingSession &>(*base);
    const MoonshineStreamingHParams &hp = m->hparams;
    // The buffer can be empty after the cap dropped it, so pcm_start also tells whether there was
    // audio.
    const bool heard = !s.pcm_buffer.empty() || s.pcm_start > 0;
    if (heard && s.samples_per_frame >= 1) {
        const size_t rem = s.pcm_buffer.size() % static_cast<size_t>(hp.frame_len);
        if (rem != 0) s.pcm_buffer.resize(s.pcm_buffer.size() + (hp.frame_len - rem), 0.0f);
        const int64_t F = whole_frames(s);
        const int64_t target = std::min<int64_t>(hp.max_positions, F);
        // Fills the update on failure too, so the caller still learns how much audio had been
        // committed.
        const auto failed = [&](velora_status st) {
            fill_update(update, s.result.result_valid, s, s.stream_audio_processed_us);
            return st;
        };
        if (target > s.stable_frames) {
            const int64_t a = std::max<int64_t>(s.stable_frames - s.left_context, 0);
            // No audio exists past F, so the right context is cut there. With F = 60 and a higher
            // model limit, target and slice end are both 60, and the last frames are encoded with
            // the context that is left.
            if (velora_status st = flush_stable_frames(s, *m, a, std::min<int64_t>(target + s.right_context, F),
                                                       s.stable_frames, target))
                return failed(st);
        }
        // Applies only when there is audio beyond the limit, so a stream that ends exactly on it
        // gets no warning here. A cap already noted by stream_feed isn't reported twice.
        if (hp.max_positions < F && !s.input_capped && s.stable_frames >= hp.max_positions) {
            s.input_capped = true;
            s.truncated = true;
            warn_frame_limit(*m);
            drop_buffered_pcm(s);
        }
        if (s.stable_frames > 0) {
            // Skips the final decode when the latest transcript is valid and already covers all
            // stable frames.
            if (s.decoded_frames < s.stable_frames || !s.result.result_valid) {
                if (velora_status st = decode_partial(s, *m, true, false)) return failed(st);
            } else if (s.truncated) {
                // Decodes during feeding run quietly. When the last of them becomes the final
                // transcript, its early stop is reported here; the input cap has had its own
                // warning already.
                if (s.repetition)
                    log_msg(VELORA_LOG_WARNING,
                            "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                            "incomplete.",
                            "stopped when the output began repeating");
                else if (!s.input_capped)
                    log_msg(VELORA_LOG_WARNING,
                            "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                            "incomplete.",
                            "reached the generation budget");
            }
            s.stream_audio_processed_us = s.stream_audio_received_us;
            // No later decode can change the text, so all tokens, words and segments become stable
            // without asking for agreement.
            s.stable_tokens = static_cast<int32_t>(s.result.tokens.size());
            s.stable_words = static_cast<int32_t>(s.result.words.size());
            s.stable_segments = static_cast<int32_t>(s.result.segments.size());
            s.decode_history.clear();
            ++s.stream_revision;
            fill_update(update, s.result.result_valid, s, s.stream_audio_received_us);
            return VELORA_OK;
        }
    }
    // Reached when no audio was heard or no frame became stable. The revision still advances,
    // while the update reports no change.
    s.stream_audio_processed_us = s.stream_audio_received_us;
    ++s.stream_revision;
    fill_update(update, false, s, s.stream_audio_received_us);
    return VELORA_OK;
}

void stream_reset(velora_session *base) {
    // Leaves sessions of other architectures alone, because the cast below holds only for this
    // one.
    if (base == nullptr || base->model == nullptr || base->model->arch != &arch) return;
    auto &s = static_cast<MoonshineStreamingSession &>(*base);
    s.pcm_buffer.clear();
    s.pcm_start = 0;
    // Empties each layer's list but keeps the number of lists. The context sizes and the interval
    // also stay as stream_begin set them.
    for (std::vector<float> &l : s.cross_k_windows)
        l.clear();
    for (std::vector<float> &l : s.cross_v_windows)
        l.clear();
    s.input_capped = false;
    s.stable_frames = s.decoded_frames = 0;
    s.decode_history.clear();
}

// The answer depends only on the slot and the kind, so it is the same for each model of this
// architecture.
bool accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == VELORA_EXT_SLOT_STREAM && kind == ext_kind("MSST");
}

} // namespace moonshine_streaming
} // namespace velora
