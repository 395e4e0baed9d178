// The stream hooks: the "VRST" extension's delay and interval, the stream state, feeding PCM and
// running a pass once an interval of new audio is in, the final pass and the reset.
#include <cstring>

#include "arch/voxtral_realtime/stream_pass.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "log.h"
#include "records.h"

namespace velora {
namespace voxtral_realtime {
namespace {

// Used when there is no extension record or its interval is -1.
constexpr int32_t k_default_interval_ms = 1000;

const velora_voxtral_realtime_stream_ext *stream_ext(const velora_stream_params *sp) {
    return sp != nullptr ? static_cast<const velora_voxtral_realtime_stream_ext *>(sp->ext) : nullptr;
}

// The extension's record and ranges: 0, 1 or 14.
velora_status check_ext(const velora_stream_params *sp) {
    // No parameters, or parameters without a record, mean the defaults and are valid.
    if (sp == nullptr) return VELORA_OK;
    const velora_status st = velora_ext_check(sp->ext, ext_kind("VRST"), sizeof(velora_voxtral_realtime_stream_ext));
    if (st != VELORA_OK || sp->ext == nullptr) return st;
    // The record's fields are read only after its kind and size have passed velora_ext_check.
    const velora_voxtral_realtime_stream_ext *e = stream_ext(sp);
    // Delays of 0 and 16 to 29 are refused, while -1 selects the model's default. An interval of 0
    // is accepted and makes stream_feed run a pass on every call.
    const bool delay_ok = e->delay == -1 || (e->delay >= 1 && e->delay <= 15) || e->delay == 30;
    if (!delay_ok || e->update_interval_ms < -1) return VELORA_ERR_INVALID_ARGUMENT;
    return VELORA_OK;
}

const Model *model_of(const velora_session *s) {
    // Comparing the arch address is what makes the downcast to Model valid; the session's own
    // downcast in the hooks relies on the same test.
    if (s == nullptr || s->model == nullptr || s->model->arch != &arch) return nullptr;
    const auto *m = static_cast<const Model *>(s->model);
    return m->plan.backends.empty() ? nullptr : m;
}

// A rate below 2 becomes 1, so the divisions by it cannot be by zero.
int64_t sample_rate_of(const Model &m) { return m.hparams.fe_sample_rate < 2 ? 1 : m.hparams.fe_sample_rate; }

// Puts the counters back to the start of a stream but leaves delay, interval and both attention
// caches alone; stream_begin and stream_reset deal with those in their own ways.
void clear_stream(StreamState &st, const HParams &hp) {
    st.pcm.clear();
    st.samples_at_last_pass = 0;
    st.ring_slot = 0;
    st.ring_base = 0;
    st.enc_positions = 0;
    // The zeros stand in for the two mel frames and the one stem frame that would precede the
    // first chunk.
    st.conv0_cache.assign(static_cast<size_t>(2) * hp.enc_num_mel_bins, 0.0f);
    st.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
    st.mel_consumed = 0;
    st.samples_dropped = 0;
    st.rows_dropped = 0;
    st.embeddings.clear();
    st.tokens_produced = 0;
    st.prefilled = false;
    st.dec_pos = 0;
    st.last_token = 0;
    st.end_of_stream = false;
    st.generated.clear();
    // A negative count means that no final pass has set a token limit yet; run_decoder tests for
    // it.
    st.final_tokens = -1;
    st.logits_prefill.clear();
    st.logits_gen8.clear();
}

velora_status prepare_caches(Session &s, const Model &m) {
    const HParams &hp = m.hparams;
    StreamState &st = s.stream;
    st.ring.free();
    if (!causal_lm::kv_init(st.ring, m.plan.primary, k_enc_ring, hp.enc_head_dim, hp.enc_n_heads, hp.enc_n_layers,
                            GGML_TYPE_F32)) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_clear(st.ring.buf, 0);
    // The decoder cache starts at k_initial_kv positions (at most the window) and grows with the stream.
    const int32_t first = std::min(std::max(hp.dec_sliding_window, 1), k_initial_kv);
    // A decoder cache that an earlier stream has grown is kept, which saves growing it again. The
    // encoder ring above is rebuilt each time.
    if (s.kv.k == nullptr || s.kv.n_ctx < first) {
        s.kv.free();
        const int32_t n = first;
        if (!causal_lm::kv_init(s.kv, m.plan.primary, n, hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers,
                                llm::kv_element_type(s.kv_type))) {
            log_msg(VELORA_LOG_ERROR,
                    "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
            return VELORA_ERR_OUT_OF_MEMORY;
        }
    }
    ggml_backend_buffer_clear(s.kv.buf, 0);
    s.kv.n_past = s.kv.n_pos = 0;
    return VELORA_OK;
}

} // namespace

velora_status stream_validate(const velora_session *s, const velora_run_params *rp, const velora_stream_params *sp) {
    (void)rp;
    if (model_of(s) == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    return check_ext(sp);
}

velora_status stream_begin(velora_session *base, const velora_run_params *rp, const velora_stream_params *sp) {
    (void)rp;
    const Model *m = model_of(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // Checked before anything is cleared, so a refused record leaves the session's current stream
    // as it was.
    if (velora_status st = check_ext(sp)) return st;
    auto &s = static_cast<Session &>(*base);
    const velora_voxtral_realtime_stream_ext *e = stream_ext(sp);
    // check_ext has ruled out 0, so a non-negative delay here is one the caller chose.
    const int32_t delay = e != nullptr && e->delay >= 0 ? e->delay : m->hparams.default_delay;
    const int32_t interval =
        e != nullptr && e->update_interval_ms != -1 ? e->update_interval_ms : k_default_interval_ms;
    StreamState &st = s.stream;
    clear_stream(st, m->hparams);
    st.delay = delay;
    st.interval_ms = interval;
    st.mel_us = st.conv_us = st.enc_us = st.enc_compute_us = st.dec_us = 0;
    if (velora_status r = prepare_caches(s, *m)) return r;
    // The scales depend on the delay, so they have to be computed again for each stream before any
    // decoding.
    if (velora_status r = compute_ada_scales(s, *m, delay)) return r;
    debug::init();
    return VELORA_OK;
}

velora_status stream_feed(velora_session *base, const float *pcm, int n, velora_stream_update *update) {
    const Model *m = model_of(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<Session &>(*base);
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    StreamState &st = s.stream;
    if (pcm != nullptr && n > 0) st.pcm.insert(st.pcm.end(), pcm, pcm + n);
    const int64_t sr = sample_rate_of(*m);
    // run_frontend trims the front of st.pcm and counts what it removed, so the sum stays the
    // total received however much has been dropped.
    s.stream_audio_received_us = (st.samples_dropped + static_cast<int64_t>(st.pcm.size())) * 1000000 / sr;
    bool changed = false;
    const int64_t fresh = static_cast<int64_t>(st.pcm.size()) - st.samples_at_last_pass;
    // At 16000 Hz and 1000 ms a pass needs 16000 new samples. A call without PCM adds nothing but
    // still reaches this test.
    if (fresh >= int64_t{st.interval_ms} * sr / 1000) {
        if (velora_status r = stream_process(s, *m, false, changed)) return r;
        // Read after the pass because the pass shortens the buffer. If 3000 samples remain, the
        // next pass at that rate comes at 19000.
        st.samples_at_last_pass = static_cast<int64_t>(st.pcm.size());
    }
    if (update != nullptr) {
        update->changed = changed;
        update->revision = s.stream_revision;
        update->audio_ms = s.stream_audio_received_us / 1000;
        update->committed_ms = s.stream_audio_processed_us / 1000;
        update->pending_ms = 0;
    }
    return VELORA_OK;
}

velora_status stream_finalize(velora_session *base, velora_stream_update *update) {
    const Model *m = model_of(base);
    if (m == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<Session &>(*base);
    if (s.abort_requested()) return VELORA_ERR_ABORTED;
    bool changed = false;
    // Runs whatever the interval says, and pads the audio with trailing silence so that the
    // delayed tokens can come out.
    if (velora_status r = stream_process(s, *m, true, changed)) return r;
    if (update != nullptr) {
        const StreamState &st = s.stream;
        // The final pass counts as a change even if the text stayed the same, so the local flag is
        // not reported.
        update->changed = true;
        update->revision = s.stream_revision;
        update->audio_ms = (st.samples_dropped + static_cast<int64_t>(st.pcm.size())) * 1000 / sample_rate_of(*m);
        update->committed_ms = update->audio_ms;
        update->pending_ms = 0;
    }
    return VELORA_OK;
}

void stream_reset(velora_session *base) {
    if (base == nullptr || base->model == nullptr || base->model->arch != &arch) return;
    auto &s = static_cast<Session &>(*base);
    const auto &m = static_cast<const Model &>(*s.model);
    clear_stream(s.stream, m.hparams);
    // Empty convolution caches and a freed ring cannot serve a pass, so stream_begin has to run
    // before more audio is fed. The decoder cache is kept for it to reuse.
    s.stream.conv0_cache.clear();
    s.stream.conv1_cache.clear();
    s.stream.delay = -1;
    s.stream.ring.free();
}

bool accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    return model != nullptr && model->arch == &arch && slot == VELORA_EXT_SLOT_STREAM && kind == ext_kind("VRST");
}

} // namespace voxtral_realtime
} // namespace velora
