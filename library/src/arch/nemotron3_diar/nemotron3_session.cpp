// The nemotron3 session and its whole-clip run.
#include "arch/nemotron3_diar/nemotron3_session.h"

#include <algorithm>

#include "arch/nemotron3_diar/nemotron3_model.h"
#include "arch/nemotron3_diar/rows.h"
#include "common/audio/mel_layout.h"
#include "debug_dump.h"
#include "phase_timer.h"
#include "records.h"

namespace velora {
namespace nemotron3_diar {
namespace {

// Missing parameters or a missing extension select the model's own preset. The cast reads the
// extension as this family's struct, so the kind and size must have been checked by
// diarize_run_validate; the value itself may still be out of range until preset_is_valid has seen
// it.
velora_nemotron3_diar_preset preset_of(const velora_diarize_params *params) {
    if (params == nullptr || params->ext == nullptr) return VELORA_NEMOTRON3_DIAR_PRESET_MODEL;
    return static_cast<velora_nemotron3_diar_preset>(
        static_cast<const velora_nemotron3_diar_diarize_ext *>(params->ext)->preset);
}

} // namespace

void Utterance::reset() {
    params = StreamParams{};
    state = StreamState{};
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity
    // of the longest clip.
    std::vector<float>().swap(mel_buf);
    mel_base_frame = 0;
    mel_frames = 0;
    next_chunk_frame = 0;
    chunks_done = 0;
}

Nemotron3DiarSession::Nemotron3DiarSession() { utt.reset(); }

int diarize_max_speakers(const velora_model *model) { return model_max_speakers<Nemotron3DiarModel>(model, arch); }

velora_diarize_session *diarize_new_session() { return new Nemotron3DiarSession(); }

velora_status diarize_run_validate(const velora_diarize_params *params) {
    return validate_diarize_params(params, ext_kind("N3DD"), sizeof(velora_nemotron3_diar_diarize_ext),
                                   [](const velora_diarize_params *p) { return preset_is_valid(preset_of(p)); });
}

velora_status diarize_run(velora_diarize_session *base, const float *pcm, int n, const velora_diarize_params *params,
                          DiarizeProbs &out) {
    if (base == nullptr || pcm == nullptr || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<Nemotron3DiarSession &>(*base);
    const auto &m = static_cast<const Nemotron3DiarModel &>(*base->model);
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const velora_nemotron3_diar_preset preset = preset_of(params);
    debug::init();
    const Nemotron3DiarHParams &hp = m.hparams;
    // The result is made valid and empty before the early exits, so a clip shorter than one hop
    // returns OK with 0 frames and the right speaker count.
    out.probs.clear();
    out.n_frames = 0;
    out.n_speakers = hp.max_speakers;
    out.frame_ms = hp.frame_ms();
    // Also stops a zero or negative n before it is cast to size_t below.
    if (n < hp.hop_length) return VELORA_OK;
    if (!m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;

    const int64_t t0 = now_us();
    int32_t n_mels = 0, T = 0;
    const int32_t mst = m.mel->compute(pcm, static_cast<size_t>(n), s.clip_mel, n_mels, T, s.n_threads, 0);
    s.frontend_us += us_since(t0);
    if (mst != 0) return m.mel->run_status(mst, static_cast<size_t>(n));
    // Only whole hops count. With a hop of 160 and n = 16100 there are 100; if the front end
    // returns T = 101 frames, the last one is dropped.
    const int64_t M = std::min<int64_t>(n / hp.hop_length, T);

    Utterance &u = s.utt;
    // Clears what a failed earlier run may have left, before the new parameters and mel rows go
    // in.
    u.reset();
    u.params = resolve_stream_params(hp, preset);
    band_to_frame_major(s.clip_mel.data(), T, n_mels, M, u.mel_buf);
    u.mel_frames = M;
    if (debug::enabled()) {
        // clip_mel has a stride of T per bin, the dump a stride of M. With T = 101 and M = 100,
        // bin 1 moves from offset 101 to offset 100.
        std::vector<float> kept(static_cast<size_t>(M) * n_mels);
        for (int32_t b = 0; b < n_mels; ++b)
            std::copy_n(s.clip_mel.begin() + static_cast<std::ptrdiff_t>(b) * T, M,
                        kept.begin() + static_cast<std::ptrdiff_t>(b) * M);
        const int64_t shape[2] = {n_mels, M};
        debug::dump_host_f32("enc.mel.in", kept.data(), static_cast<int64_t>(kept.size()), shape, 2, "frontend");
    }
    const int64_t t1 = now_us();
    // The whole clip is present, so the limit is the known end and not -1; the last chunks need
    // not wait for more right context.
    const velora_status st = advance_chunks(s, m, u, u.mel_frames);
    s.encode_us += us_since(t1);
    if (st != VELORA_OK) return st; // the utterance keeps the chunks completed until the next run
    hand_out_rows(u, hp, out);
    if (debug::enabled()) {
        const int64_t shape[2] = {out.n_frames, hp.max_speakers};
        debug::dump_host_f32("diar.probs", out.probs.data(), static_cast<int64_t>(out.probs.size()), shape, 2,
                             "diarize");
    }
    // Frees the mel rows and state once the output rows have moved to out.
    u.reset();
    return VELORA_OK;
}

} // namespace nemotron3_diar
} // namespace velora
