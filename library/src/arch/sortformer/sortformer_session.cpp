// The sortformer session and its offline run.
#include "arch/sortformer/sortformer_session.h"

#include <cstdlib>

#include "arch/sortformer/offline_forward.h"
#include "arch/sortformer/sortformer_model.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "records.h"

namespace velora {
namespace sortformer {
namespace {

// Missing parameters or a missing extension mean the model's own preset. The cast relies on ext
// being of the "SFDR" kind, which diarize_run_validate asks for and this function does not test.
uint32_t preset_of(const velora_diarize_params *params) {
    if (params == nullptr || params->ext == nullptr) return static_cast<uint32_t>(VELORA_SORTFORMER_PRESET_MODEL);
    return static_cast<const velora_sortformer_diarize_ext *>(params->ext)->preset;
}

} // namespace

void SortformerPushStream::clear() {
    // The fresh object also restores the fields not listed below, such as the silence and score
    // settings.
    params = SortformerStreamParams{};
    params.chunk_len = 188;
    params.lc = 1;
    params.rc = 1;
    params.fifo_len = 0;
    params.spkcache_len = 188;
    params.spkcache_update_period = 188;
    begun = false;
    // Swapping with an empty temporary gives the memory back, whereas vector::clear would keep the
    // capacity.
    std::vector<float>().swap(pcm);
    std::vector<float>().swap(mel);
    std::vector<float>().swap(mel_scratch);
    std::vector<float>().swap(debug_probs);
    pcm_first_sample = 0;
    samples_received = 0;
    mel_first_frame = 0;
    mel_frames = 0;
}

SortformerSession::SortformerSession() { push.clear(); }

int diarize_max_speakers(const velora_model *model) { return model_max_speakers<SortformerModel>(model, arch); }

velora_diarize_session *diarize_new_session() { return new SortformerSession(); }

velora_status diarize_run_validate(const velora_diarize_params *params) {
    return validate_diarize_params(
        params, ext_kind("SFDR"), sizeof(velora_sortformer_diarize_ext),
        [](const velora_diarize_params *p) { return preset_of(p) <= VELORA_SORTFORMER_PRESET_LOW_LATENCY; });
}

bool ensure_diarize_scheduler(SortformerSession &s, const SortformerModel &m) {
    return graph_exec::ensure_session_scheduler(s, m.plan, "sortformer", 8192);
}

velora_status diarize_run(velora_diarize_session *base, const float *pcm, int n, const velora_diarize_params *params,
                          DiarizeProbs &out) {
    // Besides the null and length checks, the arch comparison makes both casts below valid.
    if (base == nullptr || pcm == nullptr || n < 1 || base->model == nullptr || base->model->arch != &arch)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<SortformerSession &>(*base);
    const auto &m = static_cast<const SortformerModel &>(*base->model);
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    const uint32_t preset = preset_of(params);
    debug::init();
    if (!m.mel.has_value()) return VELORA_ERR_INVALID_ARGUMENT;

    int32_t n_mels = 0, n_frames = 0;
    // Fills the session's offline_mel and reports its size in n_mels and n_frames, which the core
    // needs along with the data.
    const int32_t mst = m.mel->compute(pcm, static_cast<size_t>(n), s.offline_mel, n_mels, n_frames, 0, 0);
    if (mst != 0) return m.mel->run_status(mst, static_cast<size_t>(n));
    if (debug::enabled() && std::getenv("VELORA_SORTFORMER_OFFLINE_DUMP") != nullptr)
        if (velora_status st = offline_debug_forward(s, m, n_mels, n_frames)) return st;

    const SortformerStreamParams p = resolve_stream_params(m.hparams, preset);
    // Must come before the core call, which is handed s.sched.
    if (!ensure_diarize_scheduler(s, m)) return VELORA_ERR_BACKEND;
    const int32_t sub = m.hparams.subsampling_factor;
    // sub is the divisor of the row count below, so zero has to be stopped here.
    if (sub < 1 || s.offline_mel.empty() || p.chunk_len < 1) return VELORA_ERR_INVALID_ARGUMENT;
    const int64_t t0 = now_us();
    // The whole recording's mel goes in at once and is worked through with the stream parameters
    // p; the resulting rows are read back from s.scratch.state.
    const velora_status st =
        run_diar_streaming_core(s.scratch, m.hparams, m.encoder, m.encoder_weights, m.weights, m.backend_name.c_str(),
                                s.sched, s.n_threads, p, s.offline_mel.data(), n_mels, n_frames, &s);
    // Stored before the status check, so a failed run records its time too.
    s.encode_us = us_since(t0);
    if (st != VELORA_OK) return st;

    const SortformerStreamState &state = s.scratch.state;
    const int32_t S = m.hparams.max_speakers;
    // One row stands for sub mel frames, rounded up, but no more rows are taken than the core
    // emitted. With sub 8 and 1001 frames this is 1008 / 8 = 126; had the core emitted 125, the
    // result would be 125.
    const int32_t rows = std::min((n_frames + sub - 1) / sub, state.emitted_frames);
    if (debug::enabled()) {
        const int64_t shape[2] = {rows, S};
        debug::dump_host_f32("diar.probs", state.pending_preds.data(), static_cast<int64_t>(rows) * S, shape, 2,
                             "diarize");
    }
    // Rows lie one after another with S values each, so 126 rows of 4 speakers copy the first 504
    // floats and leave out anything after them.
    out.probs.assign(state.pending_preds.begin(), state.pending_preds.begin() + static_cast<std::ptrdiff_t>(rows) * S);
    out.n_frames = rows;
    out.n_speakers = S;
    out.frame_ms = m.hparams.frame_ms();
    return VELORA_OK;
}

} // namespace sortformer
} // namespace velora
