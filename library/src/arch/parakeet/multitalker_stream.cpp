// The streaming passes of multitalker decoding: every active speaker walks the clip as a cache-aware
// stream of its own, its caches and decoder state swapped into the session for each of its chunks.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/parakeet_session.h"
#include "arch/parakeet/result.h"
#include "arch/parakeet/run_support.h"
#include "arch/parakeet/stream_chunk.h"
#include "log.h"
#include "result_builder.h"

namespace velora {
namespace parakeet {
namespace {

// Read the first time it is needed and kept for the life of the process.
bool ref_bg_compat() {
    // Only the presence of the variable is tested, so an empty value or "0" turns the mode on too.
    static const bool v = std::getenv("VELORA_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return v;
}

// One speaker's stream: what the session holds for it while its chunk runs.
struct Inst {
    int speaker = 0;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    std::vector<TdtToken> tokens;
    std::vector<int32_t> frame_map; // clip encoder frame of every frame the speaker decoded
    MultitalkerPass pass;           // the speaker's probabilities and background
    bool initialised = false;
};

// The exchange is its own inverse: one call brings the speaker's state in and parks the session's
// in `inst`, the next call undoes it. Calls must therefore come in pairs around a chunk, or the
// session is left with a speaker's caches.
void swap_stream_state(ParakeetSession &s, Inst &inst) {
    std::swap(s.caches, inst.caches);
    std::swap(s.decoder, inst.decoder);
    std::swap(s.stream_tokens, inst.tokens);
}

// One chunk of one speaker with the speaker's state in the session. The first chunk of a speaker
// creates its caches, zeroed, and a fresh decoder.
velora_status speaker_chunk(ParakeetSession &s, const ParakeetModel &m, Inst &inst, const std::vector<float> &chunk,
                            const PassChunk &c, const std::vector<float> &spk, const std::vector<float> &bg,
                            int32_t first_frame) {
    // Runs after the swap, so the caches and decoder set up here are the speaker's, not the
    // session's own. The caller sets `initialised` afterwards, which keeps later chunks from
    // wiping the history.
    if (!inst.initialised) {
        if (velora_status st = init_streaming_caches(s, m)) return st;
        zero_streaming_caches(s);
        reset_streaming_decoder_state(s, m);
        s.caches.right = m.hparams.att_context_right;
        s.caches.left = m.hparams.att_context_left;
    }
    // The decoder's offset counts the frames this speaker decoded, without the chunks it sat out.
    // The growth over the call tells how many clip frames to record: first_frame 14 and a growth
    // of 7 append 14 to 20.
    const int64_t before = s.decoder.frame_offset;
    // Empty masks go in as null pointers. That is the case in gated passes, and in an injection
    // pass whose chunk starts past the diarizer's rows.
    const bool masks = !spk.empty();
    const velora_status st =
        emit_streaming_chunk(s, m, chunk, c.n_cache + c.n_new, c.drop, c.n_new, masks ? spk.data() : nullptr,
                             masks ? bg.data() : nullptr, static_cast<int>(spk.size()));
    if (st != VELORA_OK) return st;
    for (int64_t k = 0; k < s.decoder.frame_offset - before; ++k)
        inst.frame_map.push_back(first_frame + static_cast<int32_t>(k));
    return VELORA_OK;
}

} // namespace

bool streaming_passes_serve(const ParakeetHParams &hp) {
    return hp.att_context_style == att_chunked_limited && hp.att_context_right >= 0 && hp.head_kind == head_rnnt;
}

std::vector<PassChunk> streaming_pass_chunks(const ParakeetHParams &hp, int n_frames) {
    std::vector<PassChunk> chunks;
    const CacheAwareChunking g = cache_aware_chunking(hp, hp.att_context_right);
    PassChunk first;
    // Gives no chunks at all when the clip or the first chunk size is empty.
    first.n_new = std::min(n_frames, g.first_new);
    if (first.n_new < 1) return chunks;
    chunks.push_back(first);
    // Without this check a step of zero would keep the loop below from ending.
    if (g.later_new < 1) return chunks;
    for (int64_t v = g.first_new; v < n_frames; v += g.later_new) {
        PassChunk c;
        c.start = static_cast<int32_t>(v);
        // With 250 frames, a first chunk of 105 and later chunks of 112, the chunks start at 0,
        // 105 and 217 and hold 105, 112 and 33 new frames. Only the new-frame count is cut at the
        // end of the clip; the cache and drop counts stay as given.
        c.n_new = static_cast<int32_t>(std::min<int64_t>(n_frames, v + g.later_new) - v);
        c.n_cache = g.pre_encode_cache;
        c.drop = g.later_drop;
        chunks.push_back(c);
    }
    return chunks;
}

velora_status run_streaming_passes(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                                   const velora_run_params *params, const std::vector<float> &probs, int rows,
                                   int n_spk, const std::vector<int> &active, bool inject,
                                   std::vector<SpeakerDecode> &out, PassTimes &times) {
    const ParakeetHParams &hp = m.hparams;
    if (!m.mel.has_value() || params == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Without speaker kernels an injection pass would decode the whole mixture for every speaker.
    if (inject && !hp.has_spk_kernel) {
        log_msg(VELORA_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel");
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int64_t t_fe = now_us();
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    const int32_t mst = m.mel->compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, n_frames, 0, 0);
    if (mst != 0) return static_cast<velora_status>(mst);
    times.frontend += us_since(t_fe);

    // S is the number of diarizer rows per chunk, so chunk u begins at row u * S. The masks, the
    // gating and the frame map share this grid.
    const int S = hp.att_context_right + 1, sub = hp.subsampling_factor;
    std::vector<Inst> insts(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
        Inst &inst = insts[i];
        inst.speaker = active[i];
        inst.pass.inject = inject;
        inst.pass.speaker_probs.resize(static_cast<size_t>(rows));
        for (int r = 0; r < rows; ++r)
            inst.pass.speaker_probs[static_cast<size_t>(r)] = probs[static_cast<size_t>(r) * n_spk + active[i]];
        inst.pass.background = background_of(probs, rows, n_spk, active[i], active);
    }

    // The chunk emitter reads the stream's run parameters (the prompt language): the run's, for the walk.
    const velora_run_params own_params = s.stream_params;
    s.stream_params = *params;
    const int64_t t_enc = now_us();
    velora_status st = VELORA_OK;
    const std::vector<PassChunk> chunks = streaming_pass_chunks(hp, n_frames);
    std::vector<float> chunk, spk, bg;
    for (size_t u = 0; u < chunks.size() && st == VELORA_OK; ++u) {
        const PassChunk &c = chunks[u];
        const int first_row = static_cast<int>(u) * S;
        for (Inst &inst : insts) {
            // A skipped chunk does not advance the speaker's caches or decoder. The frame map
            // later closes the resulting gap between the speaker's own frame count and clip time.
            if (!speaker_active_in(probs, rows, n_spk, inst.speaker, first_row - S, first_row + S)) continue;
            // Assembled anew for each speaker, because gate_chunk_mel overwrites the chunk with
            // one speaker's gating.
            assemble_chunk(mel, n_mels, n_frames, 0, c.start, c.n_cache, c.n_new, chunk);
            spk.clear();
            bg.clear();
            if (inject)
                chunk_injection_masks(probs, rows, n_spk, active, inst.speaker, inst.pass.background,
                                      static_cast<int>(u), S, ref_bg_compat(), spk, bg);
            else
                gate_chunk_mel(chunk, n_mels, c.n_cache + c.n_new, c.n_cache, first_row, sub, inst.pass);
            swap_stream_state(s, inst);
            st = speaker_chunk(s, m, inst, chunk, c, spk, bg, first_row);
            // Swapped back before the status is looked at, so the session regains its own state
            // when the chunk failed too.
            swap_stream_state(s, inst);
            inst.initialised = true;
            if (st != VELORA_OK) break;
        }
    }
    s.stream_params = own_params;
    times.encode += us_since(t_enc);

    const int64_t t_dec = now_us();
    for (Inst &inst : insts) {
        // After a failed walk no speaker is built, and `out` gains no entry.
        if (st == VELORA_OK && !inst.tokens.empty()) {
            // Token frames index the speaker's own decoded frames and are translated to clip
            // frames before times are derived. With a map of 14 to 20, frame 2 becomes 16 and
            // frame 9 is clamped to 20; an empty map gives 0.
            const int32_t last = static_cast<int32_t>(inst.frame_map.size()) - 1;
            for (TdtToken &t : inst.tokens)
                t.frame = last >= 0 ? inst.frame_map[static_cast<size_t>(std::min(std::max(t.frame, 0), last))] : 0;
            velora_run_params rp = *params;
            rp.timestamps = VELORA_TIMESTAMPS_AUTO;
            // The session's result serves as workspace: it is cleared for each speaker, built from
            // that speaker's tokens, and its parts are moved into the decode. Whatever the
            // session's result held before is lost, so the caller has to fill it again from `out`.
            s.clear_result();
            s.raw_tokens = std::move(inst.tokens);
            build_result_from_raw_tokens(s, m, &rp, samples_to_ms(n_samples));
            SpeakerDecode d;
            d.speaker = inst.speaker;
            d.tokens = std::move(s.result.tokens);
            d.words = std::move(s.result.words);
            d.segments = std::move(s.result.segments);
            d.full_text = std::move(s.result.full_text);
            d.raw_text = std::move(s.result.raw_text);
            out.push_back(std::move(d));
        }
        // Stands outside the condition so that the caches are released for silent speakers and
        // after a failure too.
        inst.caches.release();
    }
    times.decode += us_since(t_dec);
    return st;
}

} // namespace parakeet
} // namespace velora
