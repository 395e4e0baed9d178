// The qwen3_asr batch hook: with decoder flash, more than one utterance and no dumping, one
// subsampling pass, one encoder graph, one prefill graph and the batched step loop serve the whole
// batch; otherwise each utterance goes through the single run.
#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/qwen3_asr/prompt.h"
#include "arch/qwen3_asr/run_parts.h"
#include "batch.h"
#include "common/llm/batch_entry.h"
#include "common/llm/batch_run.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "env.h"
#include "graph_exec.h"
#include "log.h"
#include "phase_timer.h"
#include "threads.h"

namespace velora {
namespace qwen3_asr {
namespace {

// Runs a batch of recordings through one padded encoder pass and one shared decode, while letting
// a single recording fail without stopping the others. Each stage reads and extends one vector of
// per-utterance records indexed like the caller's pcm and counts, so a failed entry turns inactive
// and keeps its slot. run_batched encodes the language and system text first, because their
// lengths limit the audio, then calls encode_all, build_batch_prompts and decode_batch in that
// order. A non-OK return from a stage ends the batch, whereas a system context that cannot be
// placed sends everything to run_serial.
struct Utterance {
    std::vector<int32_t> prompt;
    int32_t prompt_len = 0;
    char active = 0;
    // Starts as the error reported when the front end fails or gives no chunks; only the too-long
    // cases overwrite it. Success does not clear it, so it describes an utterance only while
    // active is 0.
    velora_status status = VELORA_ERR_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t frames = 0;
    EncoderTiming timing;
    std::vector<float> embd;
    // Rows of embd, each enc_output_dim floats wide; the padding rows of the encoder output are
    // not counted.
    int32_t n_audio = 0;
};

velora_status run_serial(QwenAsrSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

// Fills embd for every utterance that stays active. One bad utterance only loses its active flag;
// a non-OK return means a shared step failed. The two time counters are added to, so the caller
// must set them to zero first.
velora_status encode_all(QwenAsrSession &s, const QwenAsrModel &m, const float *const *pcm, const int *counts,
                         std::vector<Utterance> &u, int32_t audio_budget, int64_t &fe_us, int64_t &enc_us) {
    const QwenAsrHParams &hp = m.hparams;
    const int n = static_cast<int>(u.size());
    // Each call writes only to its own element of u.
    fe_us += llm::front_ends_in_parallel(s, pcm, counts, n, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        int32_t mels = 0;
        if (m.mel->compute(pcm[i], static_cast<size_t>(counts[i]), x.mel, mels, x.frames, 1) == 0) x.active = 1;
    });

    int32_t chunks_max = 0;
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        x.timing = compute_encoder_timing(x.frames, hp);
        if (x.timing.chunks < 1) {
            x.active = 0;
        } else if (x.timing.valid_tokens > audio_budget) {
            log_msg(VELORA_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context "
                    "with the prompt and output. See velora_capabilities.max_audio_ms.",
                    i, x.timing.valid_tokens, audio_budget);
            x.active = 0;
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
        } else {
            x.n_audio = x.timing.valid_tokens;
            // Only accepted utterances count here, so a rejected long recording does not widen the
            // padding of the others.
            chunks_max = std::max({chunks_max, x.timing.chunks, 1});
        }
    }
    // Nothing is left to encode, which is not a batch failure: the caller goes on to report each
    // utterance's own status.
    if (chunks_max == 0) return VELORA_OK;
    if (reset_compute_ctx(s, 16) != VELORA_OK) return VELORA_ERR_OUT_OF_MEMORY;
    if (!graph_exec::ensure_scheduler(s, m.plan, "qwen3_asr")) return VELORA_ERR_BACKEND;

    const size_t W = 2 * static_cast<size_t>(hp.enc_n_window), Mb = static_cast<size_t>(hp.enc_num_mel_bins);
    const size_t block = W * Mb;
    // Every slot gets chunks_max blocks, zero-filled where an utterance is shorter or inactive.
    // With n = 3 and chunks_max = 5 there are 15 blocks, and utterance 2 starts at block 10.
    std::vector<float> packed(static_cast<size_t>(n) * chunks_max * block, 0.0f), one;
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        pack_mel_chunks(x.mel.data(), hp.enc_num_mel_bins, x.frames, x.timing, one);
        std::copy(one.begin(), one.end(),
                  packed.begin() + static_cast<long>(static_cast<size_t>(i) * chunks_max * block));
    }
    std::vector<float> subsampled;
    int64_t t0 = now_us();
    // Padding chunks are convolved too, which keeps the output in slot order. The work is split
    // into groups of 512: 1100 chunks take two computes of 512 on one graph, then one of 76 on a
    // second.
    if (velora_status st = run_subsample(s, m, packed, n * chunks_max, subsampled)) return st;
    enc_us += now_us() - t0;

    // Drops the subsample graph's tensors from the context before the encoder graph is built
    // there; their results are already in the subsampled vector.
    ggml_reset(s.graph_ctx);
    EncoderGraph g = build_encoder_graph_batched(s.graph_ctx, m.weights, hp, chunks_max, n, s.enc_flash);
    if (g.graph == nullptr) return VELORA_ERR_GGUF_LOAD;
    if (velora_status st = compute_encoder(s, m, g, subsampled)) return st;
    const size_t Lk = static_cast<size_t>(g.seq_len);
    // One Lk by Lk block per utterance, added to the attention scores: -infinity hides a column
    // and 0 opens it.
    std::vector<float> mask(Lk * Lk * static_cast<size_t>(n), -INFINITY);
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[static_cast<size_t>(i)];
        // An inactive slot still opens one column, since softmax over a row of nothing but
        // -infinity gives NaN.
        const size_t k = x.active ? static_cast<size_t>(std::max(1, x.n_audio)) : 1;
        for (size_t r = 0; r < Lk; ++r)
            std::fill_n(mask.begin() + static_cast<long>((static_cast<size_t>(i) * Lk + r) * Lk), k, 0.0f);
    }
    if (s.enc_flash)
        graph_exec::set_input_f16(g.mask, mask);
    else
        graph_exec::set_input_f32(g.mask, mask);
    configure_sched_n_threads(s.sched, s.n_threads);
    t0 = now_us();
    const ggml_status gs = graph_exec::compute_graph(s, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(VELORA_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return VELORA_ERR_BACKEND;
    }
    enc_us += now_us() - t0;
    std::vector<float> all;
    graph_exec::read_f32(g.out, 0, ggml_nelements(g.out), all);
    const size_t O = static_cast<size_t>(hp.enc_output_dim);
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        if (!x.active) continue;
        // Slots are Lk rows apart whatever the real length, so the start depends on i alone and
        // only the leading n_audio rows are kept.
        const auto from = all.begin() + static_cast<long>(static_cast<size_t>(i) * Lk * O);
        x.embd.assign(from, from + static_cast<long>(static_cast<size_t>(x.n_audio) * O));
    }
    return VELORA_OK;
}

// Adds every active utterance's prompt within the context N (G after the reserve); an utterance
// whose prompt leaves no room for output is failed alone. False when the system context does not
// fit an utterance: the batch then runs serially.
bool build_batch_prompts(const QwenAsrModel &m, std::vector<Utterance> &u, const std::vector<int32_t> &system_ids,
                         const std::vector<int32_t> *language_ids, int32_t N, int32_t G, llm::BatchPrompts &out) {
    const QwenAsrHParams &hp = m.hparams;
    const int32_t L = language_ids != nullptr ? static_cast<int32_t>(language_ids->size()) : 0;
    std::vector<int64_t> audio_pos;
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance &x = u[i];
        if (!x.active) continue;
        // The room left for the system context shrinks with the audio, so this can fail although
        // the text was encoded within G - L. With G = 1000, L = 4 and 900 audio tokens, 96 remain,
        // and 120 system tokens return false. Prompts added so far are then to be discarded.
        if (std::max(0, G - L - x.n_audio) < static_cast<int32_t>(system_ids.size())) return false;
        build_prompt_tokens(hp, m.chat, x.n_audio, system_ids, language_ids, x.prompt, audio_pos);
        x.prompt_len = static_cast<int32_t>(x.prompt.size());
        // Widened to 64 bits so that the sum cannot overflow.
        if (int64_t{N} < int64_t{x.prompt_len} + k_min_budget) {
            log_msg(VELORA_LOG_ERROR,
                    "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                    "%d-token context. See velora_capabilities.max_audio_ms.",
                    static_cast<int>(i), x.n_audio, x.prompt_len - x.n_audio, N);
            x.active = 0;
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        // Only the start and the count are passed on, so the audio positions must form one
        // unbroken run in the prompt.
        const int32_t rows_at = audio_pos.empty() ? 0 : static_cast<int32_t>(audio_pos.front());
        // Hands over pointers into x.prompt and x.embd, so u must not be resized, nor these
        // vectors changed, until decoding is done.
        out.add(i, {x.prompt.data(), x.prompt_len, x.embd.data(), rows_at, x.n_audio});
    }
    return true;
}

// What the batched decode of the active utterances gives.
struct BatchDecode {
    llm::BatchedDecode decoded;
    int32_t n_kv = 0;
    double prefill_ms = 0;
};

// The batched prefill of every active prompt, then the batched step loop over one step graph.
velora_status decode_batch(QwenAsrSession &s, const QwenAsrModel &m, const llm::BatchPrompts &prompts, int32_t N,
                           BatchDecode &out) {
    const QwenAsrHParams &hp = m.hparams;
    llm::BatchRun run;
    run.family = "qwen3_asr";
    run.context = N;
    // One budget serves all prompts: the longest prompt leaves the least room, so what fits after
    // it fits after the others.
    run.budget = generation_budget(m.lm_context.ms_per_audio_token, prompts.longest_audio, N - prompts.longest_prompt);
    run.eos = hp.eos_token_id;
    run.backend = m.plan.primary;
    run.shape = llm::record_kv_shape(hp);
    run.prefill_ctx_bytes = k_ctx_batched_prefill;
    const int64_t t_pre = now_us();
    const velora_status st = llm::decode_batch(s, decoder_view(m.weights, hp), prompts, run, out.decoded, &out.n_kv);
    // The step loop's own time is taken off the total: 250 ms overall with elapsed_us = 180000
    // leaves 70 ms, which includes the setup.
    out.prefill_ms = ms_since(t_pre) - out.decoded.stats.elapsed_us / 1000.0;
    return st;
}

// run_batch past the refusals and serial cases of enter_batch.
velora_status run_batched(QwenAsrSession &s, const QwenAsrModel &m, const float *const *pcm, const int *counts, int n,
                          const velora_run_params *params) {
    const QwenAsrHParams &hp = m.hparams;

    std::vector<int32_t> language_ids;
    // A null or empty language means none is forced.
    const bool forced = params != nullptr && params->language != nullptr && params->language[0] != '\0';
    // The language prefix fails the whole batch with its own status, as a single run would.
    if (forced)
        if (velora_status st = encode_language_prefix(m.vocab, params->language, language_ids)) return st;
    const int32_t N = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    const int32_t G = N - k_prompt_reserve, L = static_cast<int32_t>(language_ids.size());
    std::vector<int32_t> system_ids;
    // The language prefix is deducted before the system text is measured. Any failure here falls
    // back before audio work has been spent.
    if (encode_system_context(m.vocab, params, std::max(0, G - L), system_ids) != VELORA_OK)
        return run_serial(s, pcm, counts, n, params);

    const int64_t t_enc = now_us();
    std::vector<Utterance> u(static_cast<size_t>(n));
    int64_t fe_us = 0, enc_us = 0;
    // The audio limit equals G - L and leaves out the system text, which build_batch_prompts
    // checks against each utterance's real audio length.
    if (velora_status st = encode_all(s, m, pcm, counts, u, N - L - k_prompt_reserve, fe_us, enc_us)) return st;
    const double enc_pass_ms = ms_since(t_enc);

    llm::BatchPrompts prompts(u.size());
    // No results have been pushed yet, so the serial run can start over from the pcm without
    // duplicating any; the encoder output is simply dropped.
    if (!build_batch_prompts(m, u, system_ids, forced ? &language_ids : nullptr, N, G, prompts))
        return run_serial(s, pcm, counts, n, params);
    BatchDecode d;
    // With no prompt to decode, d keeps its defaults and the results are still pushed below.
    if (prompts.any())
        if (velora_status st = decode_batch(s, m, prompts, N, d)) return st;
    // Both callbacks take the caller's index, which is why u[i] and counts[i] refer to the same
    // recording.
    llm::push_batch_results(
        s, prompts, d.decoded, {fe_us, enc_us, d.decoded.stats.elapsed_us}, [&](size_t i) { return u[i].status; },
        [&](size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &r) {
            shape_result(m, tokens, forced, counts[i], r);
        });
    if (prompts.any() && env::flag("VELORA_PERF_DEBUG"))
        log_msg(VELORA_LOG_DEBUG,
                "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched "
                "graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                n, prompts.taking_part, d.n_kv, d.decoded.stats.steps, prompts.taking_part, enc_pass_ms, fe_us / 1000.0,
                enc_us / 1000.0, d.prefill_ms, d.decoded.stats.elapsed_us / 1000.0,
                d.decoded.stats.steps > 0 ? d.decoded.stats.elapsed_us / 1000.0 / d.decoded.stats.steps : 0.0);
    return VELORA_OK;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    // Serial and batched paths are both passed in, yet run_batched may itself still turn to
    // run_serial.
    return llm::dispatch_batch<QwenAsrSession, QwenAsrModel>(base, pcm, counts, n, params, run_serial, run_batched);
}

} // namespace qwen3_asr
} // namespace velora
