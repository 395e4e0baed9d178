// The batch hook: every recording's front end and encoder, then one batched prompt prefill and a
// batched step loop that decodes one token per audio token for every recording at once; serially
// through the offline run where batching does not apply.
#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/decode.h"
#include "arch/voxtral_realtime/graphs.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace voxtral_realtime {
namespace {

constexpr const char *k_caller = "voxtral_realtime run_batch";

// What one recording carries through the batch.
struct Item {
    // Cleared as soon as a recording drops out. Its index in the batch stays occupied, so results
    // still line up with the inputs.
    bool active = false;
    // The status reported for a recording that drops out without a more specific one, such as null
    // input, a failed front end or too few audio tokens. Success is written only at the end of
    // run_batch.
    velora_status status = VELORA_ERR_INVALID_ARGUMENT;
    int32_t frames = 0;
    std::vector<float> rows; // frame-major mel rows
    std::vector<float> embeds;
    int32_t n_audio = 0;
    std::vector<int32_t> tokens;
    // The newest token, which is the input of the next step.
    int32_t last = -1;
    // Positions already in the cache. It is also the position, the cache row and the audio row of
    // the next step.
    int32_t past = 0;
    // Decoding has ended, but unlike an inactive recording this one still delivers a result.
    bool done = false;
};

// Front end of every recording, one after the other: frame-major rows per usable recording, and the
// longest frame count.
int32_t features_items(Session &s, const Model &m, const float *const *pcm, const int *n_samples,
                       std::vector<Item> &items) {
    std::vector<float> mel;
    int32_t t_max = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        Item &it = items[i];
        if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
        // A failure here drops only this recording; the others carry on and `t_max` ignores it.
        if (padded_features(s, m, pcm[i], n_samples[i], k_offline_delay, mel, it.frames) != VELORA_OK) continue;
        it.rows = frame_major(mel, m.hparams.enc_num_mel_bins, it.frames);
        it.active = true;
        t_max = std::max(t_max, it.frames);
    }
    return t_max;
}

// One padded encoder graph for every active recording; each keeps the first N_i of its rows.
velora_status encode_items(Session &s, const Model &m, int32_t t_max, std::vector<Item> &items) {
    const HParams &hp = m.hparams;
    const int32_t n = static_cast<int32_t>(items.size()), M = hp.enc_num_mel_bins, H = hp.dec.hidden;
    if (velora_status st = ensure_sched(s, m)) return st;
    if (velora_status st = fresh_ctx(s, 64, "voxtral_realtime: compute context allocation failed — out of memory."))
        return st;
    EncoderGraphBatched g = build_encoder_graph_batched(s.graph_ctx, m.weights, hp, t_max, n, s.enc_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    // Each recording owns a slot of `t_max` frames. Because rows are frame-major, a shorter clip
    // fills the front of its slot and the rest stays zero; a dropped recording has no rows and
    // leaves its whole slot zero.
    std::vector<float> mel(static_cast<size_t>(M) * t_max * n, 0.0f);
    for (size_t i = 0; i < items.size(); ++i) {
        std::copy(items[i].rows.begin(), items[i].rows.end(), mel.begin() + static_cast<long>(i * M * t_max));
        // Swapping with an empty vector releases the memory at once, where clear() would keep the
        // capacity.
        std::vector<float>().swap(items[i].rows);
    }
    const velora_status st =
        run_encoder_graph(s, m, {g.graph, g.mel_in, g.positions, g.mask, g.t_enc}, mel,
                          "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.",
                          "voxtral_realtime run_batch: encoder compute failed");
    if (st != VELORA_OK) return st;
    for (size_t i = 0; i < items.size(); ++i) {
        Item &it = items[i];
        if (!it.active) continue;
        // Only the tokens of the recording's own frames count; rows that come from the slot's zero
        // frames are left behind. The minimum keeps the read inside the slot.
        it.n_audio = std::min(audio_tokens(it.frames, hp), g.n_tokens);
        it.active = it.n_audio >= 1;
        // Slots in the output are `n_tokens` rows apart whatever each clip's length, so recording
        // i starts at i * n_tokens * H, and only its own rows are read.
        if (it.active)
            graph_exec::read_f32(g.proj_out, static_cast<int64_t>(i) * g.n_tokens * H, int64_t{it.n_audio} * H,
                                 it.embeds);
    }
    return VELORA_OK;
}

// One step for every sequence still decoding, until none is.
velora_status run_batch_step_loop(Session &s, const Model &m, int32_t n_kv, std::vector<Item> &items) {
    // Expects run_batch's prefill to have set `last` and `past`. The step graph is built and
    // allocated once; each pass only replaces its inputs, so finished and dropped recordings keep
    // taking part in the compute while their outputs are ignored.
    const HParams &hp = m.hparams;
    const int32_t n = static_cast<int32_t>(items.size()), H = hp.dec.hidden;
    if (velora_status st = fresh_ctx(s, 32, "voxtral_realtime: compute context allocation failed — out of memory."))
        return st;
    ggml_tensor *audio = nullptr;
    causal_lm::StepBatchedIO io = build_step_graph_batched(s.graph_ctx, m.weights, hp, s.kv_batch, s.scales.scale_all,
                                                           n_kv, n, s.dec_flash, &audio);
    if (io.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (!graph_exec::alloc_graph(s, io.graph, "voxtral_realtime", 6)) {
        log_msg(VELORA_LOG_ERROR, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    std::vector<float> mask(static_cast<size_t>(n_kv) * n, -INFINITY);
    // Opens the columns the prompt filled plus the one the coming step writes: after a prompt of
    // 63, columns 0 to 63. A recording whose first token is already the end token, or whose audio
    // is used up, starts as done.
    for (int32_t i = 0; i < n; ++i) {
        Item &it = items[static_cast<size_t>(i)];
        it.done = !it.active || it.last == m.ids.eos || it.past >= it.n_audio;
        if (it.active)
            for (int32_t j = 0; j <= std::min(it.past, n_kv - 1); ++j)
                mask[static_cast<size_t>(i) * n_kv + j] = 0.0f;
    }
    std::vector<int32_t> ids(static_cast<size_t>(n)), pos(static_cast<size_t>(n)), arg(static_cast<size_t>(n));
    std::vector<int64_t> rows(static_cast<size_t>(n));
    std::vector<float> rows_in(static_cast<size_t>(n) * H);
    // A pass in which no recording advanced ends the loop.
    for (bool advanced = true; advanced;) {
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        for (int32_t i = 0; i < n; ++i) {
            const Item &it = items[static_cast<size_t>(i)];
            ids[static_cast<size_t>(i)] = it.active ? std::max(it.last, 0) : 0;
            pos[static_cast<size_t>(i)] = it.past;
            // A finished recording can have `past` equal to `n_kv`, and it still needs a valid
            // cache row, so it is held at the last one. The audio row below is limited in the same
            // way.
            rows[static_cast<size_t>(i)] = std::min(it.past, n_kv - 1);
            float *dst = rows_in.data() + static_cast<size_t>(i) * H;
            const int32_t r = it.n_audio < 2 ? 0 : std::min(it.past, it.n_audio - 1);
            // Pairs the previous token with the audio row of the same position, which is how one
            // token is decoded per audio token. Dropped recordings get zeros so that no stale
            // values are fed in.
            if (it.active && !it.embeds.empty())
                std::copy_n(it.embeds.data() + static_cast<size_t>(r) * H, H, dst);
            else
                std::fill_n(dst, H, 0.0f);
        }
        graph_exec::set_input_i32(io.token_ids, ids);
        graph_exec::set_input_i32(io.positions, pos);
        graph_exec::set_input_i64(io.kv_rows, rows);
        graph_exec::set_input_f32(audio, rows_in);
        graph_exec::set_input_f16(io.mask, mask);
        if (graph_exec::compute_graph(s, io.graph) != GGML_STATUS_SUCCESS) {
            log_msg(VELORA_LOG_ERROR, "voxtral_realtime run_batch: step compute failed");
            return VELORA_ERR_BACKEND;
        }
        // One chosen token id per recording, in batch order.
        ggml_backend_tensor_get(io.out_ids, arg.data(), 0, arg.size() * sizeof(int32_t));
        advanced = false;
        for (int32_t i = 0; i < n; ++i) {
            Item &it = items[static_cast<size_t>(i)];
            // Skipping finished recordings here keeps the ignored outputs out of their tokens and
            // their `past` frozen.
            if (!it.active || it.done) continue;
            advanced = true;
            it.last = arg[static_cast<size_t>(i)];
            it.past += 1;
            // The end token stops the recording without being added to its tokens.
            if (it.last == m.ids.eos) {
                it.done = true;
                continue;
            }
            it.tokens.push_back(it.last);
            // With 74 audio tokens and a prompt of 63, the prefill gives the first token and
            // eleven steps bring `past` to 74, so at most 12 tokens are produced.
            if (it.past >= it.n_audio) {
                it.done = true;
            } else if (it.past < n_kv) {
                // Opens the column the next step will write. Without it the new position could not
                // attend to itself, nor later ones to it.
                mask[static_cast<size_t>(i) * n_kv + it.past] = 0.0f;
            }
        }
    }
    return VELORA_OK;
}

// The prompts' lengths and the decoder's cap mark each recording; the batched cache, the prefill and
// the steps decode the ones left.
velora_status decode_items(Session &s, const Model &m, std::vector<Item> &items) {
    const HParams &hp = m.hparams;
    const int32_t P = prompt_length(k_offline_delay), M = hp.dec_max_positions, n = static_cast<int32_t>(items.size());
    int32_t G = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        Item &it = items[i];
        if (!it.active) continue;
        // The same two limits as in the offline run, but here they drop one recording instead of
        // failing the call. A clip no longer than the prompt keeps the default status.
        if (P >= it.n_audio) {
            it.active = false;
        } else if (M >= 1 && it.n_audio >= M) {
            log_msg(VELORA_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                    "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "velora_capabilities.max_audio_ms.",
                    static_cast<int>(i), it.n_audio, M);
            it.status = VELORA_ERR_AUDIO_TOO_LONG;
            it.active = false;
        } else {
            G = std::max(G, it.n_audio);
        }
    }
    // G stays 0 when no recording is left. That is no error of the batch: each status already says
    // what happened.
    if (P >= G) return VELORA_OK;
    int32_t h = 1024;
    // The capacity doubles until it exceeds G: 1500 gives 2048, and exactly 1024 also gives 2048.
    // The position cap may lower it, but every remaining recording is below the cap, so `n_kv`
    // comes out as G.
    while (h <= G)
        h *= 2;
    const int32_t C = M >= 1 && M <= h ? M : h, n_kv = std::min(C, G);
    const llm::KvShape shape{hp.dec.head_dim, hp.dec.n_kv_heads, hp.dec.n_layers};
    // A held cache is reused when the batch size is equal and its capacity suffices; it is then
    // zeroed so that nothing from the previous batch remains. Otherwise a new one is prepared.
    if (s.kv_batch.k == nullptr || s.batch_n_seq != n || s.batch_n_ctx < C) {
        if (velora_status st = s.prepare_batch_cache(m.plan.primary, C, n, shape, k_caller)) return st;
    } else {
        ggml_backend_buffer_clear(s.kv_batch.buf, 0);
    }
    // All recordings share this one prompt, the start token and P - 1 pads; only their audio rows
    // differ. The prompts point into `ids` and `embeds`, so both must stay alive and unresized
    // until the prefill returns.
    std::vector<int32_t> ids(static_cast<size_t>(P), m.ids.streaming_pad);
    ids[0] = m.ids.bos;
    std::vector<llm::SplicedPrompt> prompts(items.size());
    // Dropped recordings are also passed as active, but without audio rows. The token they get
    // back is ignored later because their Item is inactive.
    std::vector<char> active(items.size(), 1);
    for (size_t i = 0; i < items.size(); ++i) {
        llm::SplicedPrompt &sp = prompts[i];
        sp.ids = ids.data();
        sp.n_tokens = P;
        sp.rows = items[i].active ? items[i].embeds.data() : nullptr;
        // The first P audio rows go with the prompt. They exist for every active recording, since
        // those with P or fewer were dropped above.
        sp.n_rows = items[i].active ? P : 0;
        sp.sum_rows = true;
    }
    if (!prefill_batched_args_ok(s.kv_batch, P, n, s.dec_flash)) return VELORA_ERR_GGUF_LOAD;
    std::vector<int32_t> first;
    if (velora_status st = llm::run_prefill_batched(s, decoder_view(m.weights, hp, s.scales.columns), s.kv_batch,
                                                    prompts, active, k_caller, 64u << 20, first))
        return st;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].last = first[i];
        items[i].past = P;
        // The prefill already yields the first generated token, so the list starts with it, even
        // when it is the end token; detok_generated drops control tokens from the text.
        if (items[i].active) items[i].tokens.assign(1, first[i]);
    }
    return run_batch_step_loop(s, m, n_kv, items);
}

} // namespace

// Runs each recording by itself and adds one result set per input, so a failed one becomes a set
// holding its status while the call still returns success. An abort ends the loop early and leaves
// the sets already added.
velora_status run_batch_serial(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                               const velora_run_params *params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n < 0) return VELORA_ERR_INVALID_ARGUMENT;
    for (int i = 0; i < n; ++i) {
        if (base->abort_requested()) return VELORA_ERR_ABORTED;
        // Empties the single result first, so that what is captured below belongs to this
        // recording alone.
        base->clear_result();
        velora_status st = VELORA_ERR_INVALID_ARGUMENT;
        if (pcm[i] != nullptr && n_samples[i] > 0) st = run(base, pcm[i], n_samples[i], params);
        if (st == VELORA_OK) {
            base->result_sets.push_back(base->capture_result(0));
        } else {
            velora_session::ResultSet empty;
            empty.status = st;
            base->result_sets.push_back(empty);
        }
    }
    base->clear_result();
    return VELORA_OK;
}

velora_status run_batch(velora_session *base, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params) {
    if (base == nullptr || base->model == nullptr || pcm == nullptr || n_samples == nullptr || n < 1)
        return VELORA_ERR_INVALID_ARGUMENT;
    auto &s = static_cast<Session &>(*base);
    const auto &m = static_cast<const Model &>(*s.model);
    if (m.plan.backends.empty() || !m.mel) return VELORA_ERR_INVALID_ARGUMENT;
    // The batched decoder path needs flash attention, debug dumps are written by the single run,
    // and one recording gains nothing from batching; these cases go through run one at a time.
    if (!s.dec_flash || debug::enabled() || n == 1) return run_batch_serial(base, pcm, n_samples, n, params);
    debug::init();
    std::vector<Item> items(static_cast<size_t>(n));
    const int64_t t0 = now_us();
    const int32_t t_max = features_items(s, m, pcm, n_samples, items);
    const int64_t frontend_us = us_since(t0);
    // `t_max` is 0 when no recording produced features. Up to 4 frames are handled the same way:
    // the encoder is skipped and every recording reports its status.
    if (t_max <= 4) {
        for (int i = 0; i < n; ++i) {
            velora_session::ResultSet r;
            r.status = items[static_cast<size_t>(i)].status;
            s.result_sets.push_back(r);
        }
        s.clear_result();
        return VELORA_OK;
    }
    const int64_t t_enc = now_us();
    // From here on, a failed stage fails the whole call and adds no result sets, because the
    // recordings share the graph.
    if (velora_status st = encode_items(s, m, t_max, items)) return st;
    const int64_t encode_us = us_since(t_enc);
    // Must come before decode_items, whose prefill and step graphs both read the session's scales.
    // Its time counts neither as encoding nor as decoding.
    if (velora_status st = compute_ada_scales(s, m, k_offline_delay)) return st;
    const int64_t t_dec = now_us();
    if (velora_status st = decode_items(s, m, items)) return st;
    const int64_t decode_us = us_since(t_dec);
    int64_t n_active = 0;
    for (const Item &it : items)
        n_active += it.active ? 1 : 0;
    // Stage times are measured for the whole batch and split evenly: 900 ms over three decoded
    // recordings is 300 ms each. The minimum of 1 avoids dividing by zero when none is left.
    const int64_t share = std::max<int64_t>(n_active, 1), sr = m.hparams.fe_sample_rate;
    for (int i = 0; i < n; ++i) {
        const Item &it = items[static_cast<size_t>(i)];
        velora_session::ResultSet r;
        r.status = it.status;
        // Only recordings that stayed active to the end get success, text and timings; the others
        // pass on the status they dropped out with.
        if (it.active) {
            r.status = VELORA_OK;
            r.full_text = detok_generated(m, it.tokens);
            r.raw_text = m.vocab.decode(it.tokens);
            r.result_valid = true;
            velora_session::SegmentEntry seg;
            seg.text = r.full_text;
            seg.t1_ms = sr > 0 ? int64_t{n_samples[i]} * 1000 / sr : 0;
            r.segments.push_back(seg);
            r.frontend_us = frontend_us / share;
            r.encode_us = encode_us / share;
            r.decode_us = decode_us / share;
        }
        s.result_sets.push_back(r);
    }
    // The results are now in `result_sets`, in input order, so the session's single result is
    // emptied.
    s.clear_result();
    return VELORA_OK;
}

} // namespace voxtral_realtime
} // namespace velora
