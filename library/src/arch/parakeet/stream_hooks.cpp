// The parakeet stream hooks and the cache-aware mode: the PCM buffer is cut into chunks of mel frames
// that run through the cached encoder and the streaming RNN-T decoder as soon as their right-hand
// analysis window has arrived.
#include <algorithm>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/stream.h"
#include "arch/parakeet/stream_chunk.h"
#include "arch/parakeet/stream_geometry.h"
#include "debug_dump.h"
#include "log.h"
#include "records.h"

namespace velora {
namespace parakeet {
namespace {

// The first style runs in cache-aware mode, the second in buffered mode.
bool streamable_style(int32_t style) { return style == att_chunked_limited || style == att_chunked_limited_with_rc; }

// The arch comparison is what makes the downcast valid, so the hooks go through here or repeat it.
// A model without backends counts as not loaded.
const ParakeetModel *loaded_model(const velora_session *s) {
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    const auto *m = static_cast<const ParakeetModel *>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

// Mel frames the newest frame needs beyond itself: the right half of its analysis window.
int analysis_margin(const ParakeetHParams &hp) {
    // Rounds half the analysis window up to whole hops: with hop 160 and n_fft 512, (160 + 256 -
    // 1) / 160 = 2 frames. A hop of 0 gives 0 instead of dividing by it.
    const int hop = hp.frontend.hop_length;
    return hop > 0 ? (hop + hp.frontend.n_fft / 2 - 1) / hop : 0;
}

// The first stream sample the next chunk's features are computed from: one analysis margin before its
// earliest pre-encode cache frame, on the hop grid, which is where the buffer is trimmed to. With the
// window's end fixed by the chunk too, a chunk's features depend on the audio, not on how it was fed.
int64_t chunk_window_start(const ParakeetSession &s, const ParakeetHParams &hp) {
    const ParakeetStreamingCaches &c = s.caches;
    if (c.first_chunk) return 0;
    const int64_t e_later = c.later_input - c.later_new;
    // With 16 frames consumed, 9 pre-encode cache frames, a margin of 2 and hop 160, the window
    // starts at (16 - 9 - 2) * 160 = sample 800. The clamp below keeps the start from falling
    // before the first sample still held.
    const int64_t start = (c.consumed_mel - e_later - analysis_margin(hp)) * hp.frontend.hop_length;
    return std::max(start, c.discarded_samples);
}

// The log-mel of the stream's samples [start, end) into the session's mel buffer; the front end's
// status, its time added to the session's.
int32_t window_mel(ParakeetSession &s, const ParakeetModel &m, int64_t start, int64_t end, int32_t &n_mels,
                   int32_t &frames) {
    const int64_t t_fe = now_us();
    // start and end are positions in the whole stream, whereas the buffer begins at
    // discarded_samples. The caller must keep both within the samples held.
    const float *from = s.pcm.data() + (start - s.caches.discarded_samples);
    const int32_t st = m.mel->compute(from, static_cast<size_t>(end - start), s.mel, n_mels, frames, s.n_threads, 0);
    if (st == 0) s.frontend_us += us_since(t_fe);
    return st;
}

// Steps are ordered: the geometry is resolved before the old stream's audio and tokens are
// cleared, and the cache tensors must exist before they are zeroed.
velora_status cache_aware_begin(ParakeetSession &s, const ParakeetModel &m, const velora_run_params *rp,
                                const velora_stream_params *sp) {
    // Feed and finalize pick the mode by s.buffered.active, so the state of an earlier buffered
    // stream has to go.
    s.buffered = BufferedStreamState{};
    int32_t left = 0, right = 0;
    if (velora_status st = resolve_cache_aware_stream_geom(m, sp, left, right)) return st;
    s.pcm.clear();
    s.stream_tokens.clear();
    s.stream_result = StreamResultProgress{};
    if (rp != nullptr) s.stream_params = *rp;
    if (rp != nullptr && rp->diarize == VELORA_CONTROL_ON && (m.features & VELORA_FEATURE_DIARIZATION) != 0)
        log_msg(VELORA_LOG_WARNING, "parakeet: diarize=ON is not yet supported on the streaming API; the stream is "
                                    "decoded single-speaker (use velora_run for multitalker)");
    if (velora_status st = init_streaming_caches(s, m)) return st;
    zero_streaming_caches(s);
    reset_streaming_decoder_state(s, m);
    // set_chunk_geometry works from the right context stored in the caches, so both values are
    // stored before that call.
    s.caches.left = left;
    s.caches.right = right;
    set_chunk_geometry(s, m);
    return VELORA_OK;
}

// Encodes as many full chunks as the held audio allows, then refreshes the result, trims the audio
// and reports progress. The loop does not advance consumed_mel itself: emit_streaming_chunk does
// so on success, and that is what brings the loop to its end.
velora_status cache_aware_feed(ParakeetSession &s, const ParakeetModel &m, velora_stream_update *update) {
    const ParakeetHParams &hp = m.hparams;
    ParakeetStreamingCaches &c = s.caches;
    const size_t tokens_before = s.stream_tokens.size();
    const int hop = hp.frontend.hop_length;
    // Position in the whole stream just past the last sample held, comparable with the end of a
    // chunk's window.
    const int64_t held_end = c.discarded_samples + static_cast<int64_t>(s.pcm.size());
    const int margin = analysis_margin(hp);
    for (;;) {
        // Polled before each chunk, so a feed holding much audio can stop between chunks.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        const int n = c.first_chunk ? c.first_new : c.later_new;
        const int mf = c.first_chunk ? c.first_input : c.later_input;
        const int d = c.first_chunk ? c.first_drop : c.later_drop;
        // The newest frame needs the right half of its analysis window.
        const int64_t end = (c.consumed_mel + n + margin - 1) * hop;
        // For a first chunk of 16 frames, a margin of 2 and hop 160, the chunk needs (0 + 16 + 2 -
        // 1) * 160 = 2720 samples. With fewer held, the audio simply waits for the next feed.
        if (held_end < end) break;
        const int64_t start = chunk_window_start(s, hp);
        int32_t n_mels = 0, E = 0;
        const int32_t mst = window_mel(s, m, start, end, n_mels, E);
        // Status 1 is not an error: the chunk stays pending and its audio stays in the buffer.
        // Other nonzero values are returned as the stream's status.
        if (mst == 1) break;
        if (mst != 0) return static_cast<velora_status>(mst);
        // The division is exact because both possible starts, the computed one and
        // discarded_samples, are multiples of the hop. mf - n is the number of pre-encode cache
        // columns ahead of the new frames.
        assemble_chunk(s.mel, n_mels, E, start / hop, c.consumed_mel, mf - n, n, s.chunk_mel);
        // Cleared only after the sizes, the drop and the window start have been read, since all of
        // them depend on it.
        c.first_chunk = false;
        const int64_t t_enc = now_us();
        const velora_status st = emit_streaming_chunk(s, m, s.chunk_mel, mf, d, n, nullptr, nullptr, 0);
        s.encode_us += us_since(t_enc);
        if (st != VELORA_OK) return st;
    }
    const bool changed = s.stream_tokens.size() != tokens_before;
    // Chunks without new tokens leave both the result and the revision as they were.
    if (changed) {
        rebuild_streaming_result_text(s, m);
        publish_counts(s);
        s.stream_revision += 1;
    }
    // Keep only what a later chunk reads: its pre-encode cache frames and half an analysis window.
    const int64_t e_later = c.later_input - c.later_new;
    // After 32 frames, with 9 cache frames, hop 160 and n_fft 512, the target is 23 * 160 - 256 =
    // 3424. Cutting down to whole hops gives 3360, exactly where chunk_window_start puts the next
    // chunk: (32 - 9 - 2) * 160.
    const int64_t target = (c.consumed_mel - e_later) * hop - hp.frontend.n_fft / 2;
    if (target > c.discarded_samples) {
        // Dropping whole hops keeps discarded_samples on the hop grid, which the frame index start
        // / hop depends on. The size test below keeps the erase inside the buffer.
        const int64_t drop = (target - c.discarded_samples) / hop * hop;
        if (drop > 0 && static_cast<size_t>(drop) <= s.pcm.size()) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + drop);
            c.discarded_samples += drop;
        }
    }
    // Counts encoded frames, not received samples: 32 frames of 160 samples at 16000 Hz are 320000
    // us.
    s.stream_audio_processed_us =
        hp.frontend.sample_rate != 0 ? c.consumed_mel * 1000000 * hop / hp.frontend.sample_rate : 0;
    fill_stream_update(s, update, changed);
    return VELORA_OK;
}

// Encodes whatever is left as one last chunk of variable length, without waiting for a right-hand
// margin, then completes the result. The order matters: the token text is rebuilt first,
// finish_streaming_result adds words and segments, and only then are the final counts taken.
velora_status cache_aware_finalize(ParakeetSession &s, const ParakeetModel &m, velora_stream_update *update) {
    const ParakeetHParams &hp = m.hparams;
    ParakeetStreamingCaches &c = s.caches;
    const size_t tokens_before = s.stream_tokens.size();
    if (!s.pcm.empty()) {
        const int hop = hp.frontend.hop_length;
        const int64_t start = chunk_window_start(s, hp);
        const int64_t end = c.discarded_samples + static_cast<int64_t>(s.pcm.size());
        int32_t n_mels = 0, E = 0;
        // An empty window is given status 1, the same value that means no chunk in feed, so
        // finalize goes on with the tokens it already has.
        const int32_t mst = start < end ? window_mel(s, m, start, end, n_mels, E) : 1;
        if (mst > 1) return static_cast<velora_status>(mst);
        if (mst == 0) {
            const int64_t first = start / hop;
            // F counts the computed frames that no chunk has consumed. With a window starting at
            // frame 21, 18 frames computed and 32 consumed, F = 21 + 18 - 32 = 7. Zero or less
            // means there is nothing new to encode.
            const int64_t F = first + E - c.consumed_mel;
            if (F > 0) {
                // If no chunk was encoded during feeding, the whole stream is this one chunk, with
                // no pre-encode cache ahead of it and nothing to drop.
                const int cols = c.first_chunk ? 0 : c.later_input - c.later_new;
                const int d = c.first_chunk ? 0 : c.later_drop;
                assemble_chunk(s.mel, n_mels, E, first, c.consumed_mel, cols, static_cast<int>(F), s.chunk_mel);
                c.first_chunk = false;
                const int64_t t_enc = now_us();
                const velora_status st = emit_streaming_chunk(s, m, s.chunk_mel, cols + static_cast<int>(F), d,
                                                              static_cast<int>(F), nullptr, nullptr, 0);
                s.encode_us += us_since(t_enc);
                if (st != VELORA_OK) return st;
            }
        }
    }
    // The second condition covers a stream whose feeds built no valid result, for instance because
    // no token was decoded.
    if (s.stream_tokens.size() != tokens_before || !s.result.result_valid) rebuild_streaming_result_text(s, m);
    // Nothing more will be encoded, so all received audio counts as processed and pending_ms
    // becomes 0.
    s.stream_audio_processed_us = s.stream_audio_received_us;
    finish_streaming_result(s, m);
    publish_final_counts(s);
    // The core reports a moved revision as a change, so an empty final result keeps the revision.
    if (s.result.result_valid) s.stream_revision += 1;
    fill_stream_update(s, update, s.result.result_valid);
    return VELORA_OK;
}

} // namespace

// Used while feeding, when the result carries tokens and text; words and segments are built when
// the stream is finished, so their counts stay 0 until then.
void publish_counts(ParakeetSession &s) {
    s.stable_tokens = static_cast<int32_t>(s.result.tokens.size());
    s.stable_words = 0;
    s.stable_segments = 0;
}

void publish_final_counts(ParakeetSession &s) {
    s.stable_tokens = static_cast<int32_t>(s.result.tokens.size());
    s.stable_words = static_cast<int32_t>(s.result.words.size());
    s.stable_segments = static_cast<int32_t>(s.result.segments.size());
}

// Records how much of the result exists before a call changes it. It must therefore run at the
// start of feed and finalize, ahead of any rebuild.
void keep_result(ParakeetSession &s) {
    s.stream_kept_tokens = s.result.tokens.size();
    s.stream_kept_text = s.result.full_text.size();
}

// Each value is cut to whole milliseconds separately, so committed and pending can add up to one
// less than the total: 2100 us received and 1900 us processed give 2, 1 and 0.
void fill_stream_update(const ParakeetSession &s, velora_stream_update *update, bool changed) {
    if (update == nullptr) return;
    update->changed = changed;
    update->revision = s.stream_revision;
    update->audio_ms = s.stream_audio_received_us / 1000;
    update->committed_ms = s.stream_audio_processed_us / 1000;
    update->pending_ms = (s.stream_audio_received_us - s.stream_audio_processed_us) / 1000;
}

// Checks run in a fixed order: language, context style, decoder head, then geometry. A model
// failing several reports the first.
velora_status parakeet_stream_validate(const velora_session *s, const velora_run_params *rp,
                                       const velora_stream_params *sp) {
    const ParakeetModel *m = loaded_model(s);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    const ParakeetHParams &hp = m->hparams;
    if (hp.has_prompt) {
        const char *lang = rp != nullptr ? rp->language : nullptr;
        if (resolve_prompt_id(hp, lang) < 0) {
            const bool given = lang != nullptr;
            log_msg(VELORA_LOG_ERROR, "parakeet stream: language %s%s%s not in prompt dictionary", given ? "\"" : "",
                    given ? lang : "<null>", given ? "\"" : "");
            return VELORA_ERR_UNSUPPORTED_LANGUAGE;
        }
    }
    if (!streamable_style(hp.att_context_style)) return VELORA_ERR_NOT_IMPLEMENTED;
    // The streaming paths decode with the RNN-T head alone.
    if (hp.head_kind != head_rnnt) {
        log_msg(VELORA_LOG_ERROR, "parakeet stream: streaming needs an RNN-T head; this model's head is %s",
                hp.head_kind == head_tdt ? "TDT" : "CTC");
        return VELORA_ERR_NOT_IMPLEMENTED;
    }
    if (hp.att_context_style == att_chunked_limited_with_rc) {
        // Only the status matters here; the resolved sizes are discarded.
        int32_t l = 0, c = 0, r = 0;
        return resolve_buffered_stream_geom(*m, sp, l, c, r, false);
    }
    int32_t left = 0, right = 0;
    if (velora_status st = resolve_cache_aware_stream_geom(*m, sp, left, right)) return st;
    // A negative right context leaves later chunks without new frames: such a model does not stream.
    if (right < 0 || left < 0) {
        log_msg(VELORA_LOG_ERROR,
                "parakeet stream: cache-aware streaming needs a limited attention context (got "
                "left %d, right %d)",
                left, right);
        return VELORA_ERR_NOT_IMPLEMENTED;
    }
    return VELORA_OK;
}

velora_status parakeet_stream_begin(velora_session *base, const velora_run_params *rp, const velora_stream_params *sp) {
    const ParakeetModel *m = loaded_model(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<ParakeetSession &>(*base);
    // Runs before any graph is built, because the encoder builder asks debug::enabled() to choose
    // its cache mode.
    debug::init();
    if (!streamable_style(m->hparams.att_context_style)) return VELORA_ERR_NOT_IMPLEMENTED;
    s.received = 0;
    if (rp != nullptr && rp->n_vocabulary > 0)
        log_msg(VELORA_LOG_WARNING,
                "parakeet: vocabulary terms are not applied on the streaming API yet; ignoring %d term(s) (use "
                "velora_run)",
                rp->n_vocabulary);
    if (m->hparams.att_context_style == att_chunked_limited_with_rc) return buffered_stream_begin(s, *m, rp, sp);
    return cache_aware_begin(s, *m, rp, sp);
}

// An abort is noticed before the samples are appended, so that call's audio is not taken. An empty
// or null buffer is allowed and still runs the mode's feed over the audio already held.
velora_status parakeet_stream_feed(velora_session *base, const float *pcm, int n, velora_stream_update *update) {
    if (base == nullptr || base->model == nullptr || base->model->arch != &arch) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<ParakeetSession &>(*base);
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    if (pcm != nullptr && n > 0) {
        s.pcm.insert(s.pcm.end(), pcm, pcm + n);
        s.received += n;
    }
    // Derived from the running sample total instead of adding up per call, so rounding does not
    // accumulate: 48000 samples give 3000000 us.
    s.stream_audio_received_us = s.received * 1000000 / 16000;
    const ParakeetModel *m = loaded_model(base);
    if (m == nullptr || !m->mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    keep_result(s);
    if (s.buffered.active) return buffered_stream_feed(s, *m, update);
    return cache_aware_feed(s, *m, update);
}

velora_status parakeet_stream_finalize(velora_session *base, velora_stream_update *update) {
    const ParakeetModel *m = loaded_model(base);
    if (m == nullptr || !m->mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<ParakeetSession &>(*base);
    keep_result(s);
    if (s.buffered.active) return buffered_stream_finalize(s, *m, update);
    return cache_aware_finalize(s, *m, update);
}

// Drops only the audio and its count. Caches, decoder carry and tokens are cleared by the next
// begin in cache-aware mode.
void parakeet_stream_reset(velora_session *base) {
    if (base == nullptr || base->model == nullptr || base->model->arch != &arch) return;
    auto &s = static_cast<ParakeetSession &>(*base);
    s.pcm.clear();
    s.received = 0;
}

// Each record kind belongs to one context style, matching the resolver that reads it, so a
// cache-aware model refuses the buffered record and the reverse.
bool parakeet_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    if (model == nullptr || model->arch != &arch || slot != VELORA_EXT_SLOT_STREAM) return false;
    const int32_t style = static_cast<const ParakeetModel *>(model)->hparams.att_context_style;
    return (kind == ext_kind("PKST") && style == att_chunked_limited) ||
           (kind == ext_kind("PKBS") && style == att_chunked_limited_with_rc);
}

} // namespace parakeet
} // namespace velora
