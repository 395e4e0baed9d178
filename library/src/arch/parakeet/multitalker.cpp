// Multitalker decoding: the embedded diarizer over the clip, one offline pass per active speaker (or
// the streaming passes), the merge.
#include "arch/parakeet/multitalker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/stream_chunk.h"
#include "common/sortformer_core/stream_core.h"
#include "debug_dump.h"
#include "diarize_segments.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "result_builder.h"

namespace velora {
namespace parakeet {
namespace {

// Only the exact value "masked" selects this mode; an unset variable or any other text leaves
// speaker injection on.
bool masked_mode() {
    const char *v = std::getenv("VELORA_MULTITALKER_MODE");
    return v != nullptr && std::strcmp(v, "masked") == 0;
}

// Runs the recogniser over the whole clip once per active speaker and appends one SpeakerDecode
// for each pass that ran. The first failing pass ends the loop with its status. Times are added up
// over the passes.
velora_status offline_passes(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                             const velora_run_params *params, const std::vector<float> &probs, int rows, int n_spk,
                             const std::vector<int> &active, bool inject, int chunk, double frame_ms,
                             std::vector<SpeakerDecode> &out, PassTimes &times) {
    for (int spk : active) {
        MultitalkerPass pass;
        pass.inject = inject;
        pass.speaker_probs.resize(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r)
            pass.speaker_probs[static_cast<size_t>(r)] = probs[static_cast<size_t>(r) * n_spk + spk];
        pass.background = background_of(probs, rows, n_spk, spk, active);
        if (inject) {
            pass.kept_frames = kept_frames_for(probs, rows, n_spk, spk, chunk);
            // A speaker with no kept frames has nothing to decode and is left out of the results,
            // which is not an error.
            if (pass.kept_frames.empty()) continue;
        }
        // The pass gets its own copy with automatic timestamps. The caller's choice is applied
        // once, after the merge, by trim_to_timestamp_kind.
        velora_run_params rp = *params;
        rp.timestamps = VELORA_TIMESTAMPS_AUTO;
        s.clear_result();
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "mt.spk%d", spk);
        debug::push_name_prefix(prefix);
        const velora_status st = run_one_shot_inner(s, m, pcm, n, &rp, &pass);
        // Popped before the status is checked, so a failed pass does not leave its prefix on later
        // dumps.
        debug::pop_name_prefix();
        if (st != VELORA_OK) return st;
        times.frontend += s.frontend_us;
        times.encode += s.encode_us;
        times.decode += s.decode_us;
        SpeakerDecode d;
        d.speaker = spk;
        // The session holds one result, so it is moved out before the next pass clears it.
        d.tokens = std::move(s.result.tokens);
        d.words = std::move(s.result.words);
        d.segments = std::move(s.result.segments);
        d.full_text = std::move(s.result.full_text);
        d.raw_text = std::move(s.result.raw_text);
        // With injection the pass sees only the kept frames, so its times must be mapped back to
        // the clip.
        if (inject) map_kept_times(d, pass.kept_frames, frame_ms);
        out.push_back(std::move(d));
    }
    return VELORA_OK;
}

} // namespace

// Fits the diarizer's chunks to those of the recogniser and reports the chunk length through
// `chunk`. An encoder that is not chunked_limited, or has a negative right context, keeps the
// diarizer's own parameters.
sortformer::SortformerStreamParams multitalker_diar_params(const sortformer::SortformerStreamParams &model_params,
                                                           const ParakeetHParams &hp, int32_t &chunk) {
    sortformer::SortformerStreamParams p = model_params;
    const int32_t R = hp.att_context_right;
    if (hp.att_context_style != att_chunked_limited || R < 0) {
        chunk = p.chunk_len;
        return p;
    }
    const CacheAwareChunking g = cache_aware_chunking(hp, R);
    // A chunk is one frame plus its right context: R = 13 gives 14 frames.
    p.chunk_len = R + 1;
    p.lc = 0;
    p.rc = 0;
    p.fifo_len = 188;
    p.spkcache_len = 188;
    p.spkcache_update_period = 188;
    p.first_chunk_mel_frames = g.first_new;
    p.mel_cache_frames = g.pre_encode_cache;
    p.drop_pre_encoded = g.later_drop;
    chunk = R + 1;
    return p;
}

// Diarizes the clip, finds the speakers who talk, decodes each of them and merges the decodes into
// s.result. result_valid is set only on the paths that return VELORA_OK.
velora_status run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n,
                              const velora_run_params *params) {
    if (m.diarizer == nullptr || !m.diar_mel.has_value() || !m.mel.has_value() || params == nullptr)
        return VELORA_ERR_INVALID_ARGUMENT;
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    debug::init();
    const sortformer::SortformerEmbedded &diar = *m.diarizer;
    const bool inject = !masked_mode();

    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t mst = m.diar_mel->compute(pcm, static_cast<size_t>(n), mel, n_mels, n_frames, 0, 0);
    if (mst != 0) return m.diar_mel->run_status(mst, static_cast<size_t>(n));
    // Both the diarizer and the recogniser passes run on the session, so its scheduler must exist
    // before the first of them.
    if (!graph_exec::ensure_session_scheduler(s, m.plan, "parakeet", 8192)) {
        log_msg(VELORA_LOG_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");
        return VELORA_ERR_BACKEND;
    }
    int32_t chunk = 0;
    const sortformer::SortformerStreamParams sp =
        multitalker_diar_params(sortformer::resolve_stream_params(diar.hparams, 0), m.hparams, chunk);

    const int64_t t_diar = now_us();
    debug::push_name_prefix("mt.diar");
    velora_status st = sortformer::run_diar_streaming_core(s.mt_diar, diar.hparams, diar.encoder, diar.encoder_weights,
                                                           diar.weights, m.backend_name.c_str(), s.sched, s.n_threads,
                                                           sp, mel.data(), n_mels, n_frames, &s);
    debug::pop_name_prefix();
    const int64_t diar_us = us_since(t_diar);
    if (st != VELORA_OK) return st;

    const int32_t sub = diar.hparams.subsampling_factor >= 1 ? diar.hparams.subsampling_factor : 8;
    const int32_t S = diar.hparams.max_speakers;
    // Rounds up the frame count and limits it to what the diarizer emitted, which also bounds the
    // copy below. For 1001 mel frames and a factor of 8 this is 126 rows at most.
    const int32_t rows = std::min((n_frames + sub - 1) / sub, s.mt_diar.state.emitted_frames);
    const std::vector<float> probs(s.mt_diar.state.pending_preds.begin(),
                                   s.mt_diar.state.pending_preds.begin() + static_cast<std::ptrdiff_t>(rows) * S);
    if (debug::enabled()) {
        const int64_t shape[2] = {rows, S};
        debug::dump_host_f32("mt.diar.probs", probs.data(), static_cast<int64_t>(probs.size()), shape, 2, "diarize");
    }
    // A speaker is active if one frame is strictly above 0.5. The break lists each speaker once,
    // in ascending order.
    std::vector<int> active;
    for (int j = 0; j < S; ++j)
        for (int r = 0; r < rows; ++r)
            if (probs[static_cast<size_t>(r) * S + j] > 0.5f) {
                active.push_back(j);
                break;
            }
    // A clip without speakers is a success with no timestamps; the diarizer's time is reported as
    // encode time.
    if (active.empty()) {
        s.frontend_us = 0;
        s.encode_us = diar_us;
        s.decode_us = 0;
        s.result.timestamp_kind = VELORA_TIMESTAMPS_NONE;
        s.result.result_valid = true;
        return VELORA_OK;
    }

    // Streaming passes unless VELORA_MULTITALKER_OFFLINE is present (any value) or the model cannot
    // stream.
    const double frame_ms = diar.hparams.frame_ms();
    std::vector<SpeakerDecode> decodes;
    PassTimes times;
    if (std::getenv("VELORA_MULTITALKER_OFFLINE") == nullptr && streaming_passes_serve(m.hparams))
        st = run_streaming_passes(s, m, pcm, n, params, probs, rows, S, active, inject, decodes, times);
    else
        st = offline_passes(s, m, pcm, n, params, probs, rows, S, active, inject, chunk, frame_ms, decodes, times);
    if (st != VELORA_OK) return st;

    // The offline passes decode into s.result, so what the last one left there is cleared before
    // the merge.
    s.clear_result();
    merge_speaker_decodes(decodes, s.result);
    // Speaker segments come straight from the diarizer's probabilities and not from the decoded
    // words.
    if ((st = probs_to_segments(probs, rows, S, frame_ms, s.result.speaker_segments)) != VELORA_OK) return st;
    // Times mapped back from kept frames can end past the clip.
    clamp_result_times(s.result, samples_to_ms(n));
    // AUTO becomes the finest kind the model's caps name, while an explicit request is used as
    // given. The trim follows the merge and the clamping of times.
    const int32_t kind = params->timestamps == VELORA_TIMESTAMPS_AUTO ? m.caps.timestamp_kind : params->timestamps;
    trim_to_timestamp_kind(s.result, kind);
    s.frontend_us = times.frontend;
    // The diarizer runs once for all speakers, so its time is added once, to the encode total.
    s.encode_us = times.encode + diar_us;
    s.decode_us = times.decode;
    s.result.timestamp_kind = kind;
    s.result.result_valid = true;
    return VELORA_OK;
}

} // namespace parakeet
} // namespace velora
