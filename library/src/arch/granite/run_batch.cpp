// The granite_speech batch hook: with decoder flash, more than one utterance and no dumping, every
// front end in parallel, each utterance's encoder and projector in turn, then one batched prefill
// over right-padded prompts and the batched step loop; otherwise each utterance through the run.
#include <algorithm>
#include <vector>

#include "arch/granite/audio.h"
#include "arch/granite/granite_session.h"
#include "arch/granite/prompt.h"
#include "arch/granite/run.h"
#include "arch/granite/run_parts.h"
#include "arch/granite/transcript.h"
#include "batch.h"
#include "common/llm/batch_entry.h"
#include "common/llm/batch_run.h"
#include "common/llm/greedy.h"
#include "debug_dump.h"
#include "env.h"
#include "log.h"
#include "phase_timer.h"

namespace velora {
namespace granite {
namespace {

// The same floor as in the single run. The two constants must change together, or a batch would
// refuse other lengths than the single run does.
constexpr int32_t k_min_budget = 256;

// What one batch item carries from the front end to the decoder. The vector of these is sized once
// in run_batched and outlives decode_batch, so the raw pointers handed to `prompts` stay valid.
struct Utterance {
    velora_status status = VELORA_ERR_INVALID_ARGUMENT; // an empty or failed item
    std::vector<float> input;
    int32_t T = 0;
    std::vector<float> audio;
    int32_t n_audio = 0;
    std::vector<int32_t> ids;
};

velora_status run_serial(GraniteSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    // Each item gets a complete single run, with affixes fitted to its own audio length.
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

// Front ends, then encoders and projectors; 13 on abort, 1 to redo the batch serially (`serial`).
velora_status encode_all(GraniteSession &s, const GraniteModel &m, const float *const *pcm, const int *counts,
                         int32_t ctx, int32_t n_kw, const std::vector<int32_t> &prefix,
                         const std::vector<int32_t> &suffix, std::vector<Utterance> &u, llm::BatchPrompts &prompts,
                         llm::BatchTimes &times, bool &serial) {
    const int n = static_cast<int>(u.size());
    times.frontend_us = llm::front_ends_in_parallel(s, pcm, counts, n, [&](int i) {
        Utterance &x = u[static_cast<size_t>(i)];
        // Each front end gets one thread because the items themselves run in parallel, and each
        // call writes to its own Utterance only. A failure sets T to 0, which makes the next loop
        // skip the item and leave its initial error status.
        if (compute_mel_encoder_input(*m.mel, pcm[i], counts[i], 1, x.input, x.T) != VELORA_OK) x.T = 0;
    });
    for (int i = 0; i < n; ++i) {
        Utterance &x = u[static_cast<size_t>(i)];
        // An abort here ends the whole batch: run_batched returns before any result is pushed,
        // including those of utterances already encoded.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        if (x.T < 1) continue;
        EncodeWords words;
        words.quiet = true;
        EncodeTimes et;
        const velora_status st = encode_utterance(s, m, x.input, x.T, words, x.audio, x.n_audio, et);
        // Encoder and projector time are summed, as the timing log shows them as one figure.
        times.encode_us += et.encoder_us + et.projector_us;
        if (st != VELORA_OK) {
            x.status = st;
            continue;
        }
        if (x.n_audio < 1) continue;
        // The shared prefix was fitted without any audio, so n_kw keyword tokens may be more than
        // this utterance leaves room for. With 40 tokens left and n_kw = 50, the single run would
        // fit the keywords to the smaller room, so the whole batch is redone that way. The status
        // is still OK, and the caller must look at `serial`.
        if (std::max(ctx - k_context_reserve - x.n_audio, 0) < n_kw) {
            serial = true;
            return VELORA_OK;
        }
        x.ids = prefix;
        x.ids.resize(x.ids.size() + static_cast<size_t>(x.n_audio), 0);
        x.ids.insert(x.ids.end(), suffix.begin(), suffix.end());
        const int32_t tp = static_cast<int32_t>(x.ids.size());
        // Unlike in the single run, a prompt that is too long fails this item only and the others
        // go on. tp already includes the audio positions.
        if (ctx < tp + k_min_budget) {
            x.status = llm::refuse_utterance_too_long("granite run_batch", static_cast<size_t>(i), x.n_audio,
                                                      tp - x.n_audio, ctx, tp + k_min_budget);
            continue;
        }
        // The audio rows start right after the prefix, at the same position in every prompt.
        const int32_t rows_at = static_cast<int32_t>(prefix.size());
        prompts.add(static_cast<size_t>(i), {x.ids.data(), tp, x.audio.data(), rows_at, x.n_audio});
    }
    return VELORA_OK;
}

// run_batch past the refusals and serial cases of enter_batch.
velora_status run_batched(GraniteSession &s, const GraniteModel &m, const float *const *pcm, const int *counts, int n,
                          const velora_run_params *params) {

    const GraniteHParams &hp = m.hparams;
    const int32_t ctx = run_context(s.n_ctx, hp);
    std::vector<int32_t> prefix, suffix;
    int32_t n_kw = 0;
    // No audio length is subtracted here, since one prefix and suffix serve all utterances;
    // encode_all checks the keyword count against each one.
    if (velora_status st = build_granite_affixes(m, params, ctx - k_context_reserve, prefix, suffix, &n_kw)) return st;

    std::vector<Utterance> u(static_cast<size_t>(n));
    llm::BatchPrompts prompts(u.size());
    llm::BatchTimes times;
    bool serial = false;
    if (velora_status st = encode_all(s, m, pcm, counts, ctx, n_kw, prefix, suffix, u, prompts, times, serial))
        return st;
    // This has to come before decoding, because encode_all stopped early and `prompts` may hold
    // only part of the batch.
    if (serial) return run_serial(s, pcm, counts, n, params);

    llm::BatchedDecode out;
    // When no item got as far as a prompt, decoding is skipped and only the statuses are passed
    // on.
    if (prompts.any()) {
        const int32_t Tm = prompts.longest_prompt, Am = prompts.longest_audio;
        llm::BatchRun run;
        run.family = "granite";
        run.context = ctx;
        // One budget covers the batch, so it takes the longest audio for the prediction and the
        // longest prompt for the room, which may come from different utterances. Each added prompt
        // left at least 256 tokens, so ctx - Tm is never below that.
        run.budget = std::max(
            0, std::min(std::max(granite_predicted_tokens(m, params, std::max(Am, 1)), k_min_budget), ctx - Tm));
        run.eos = hp.eos_id;
        run.backend = m.plan.primary;
        run.shape = llm::KvShape{hp.dec_head_dim, hp.dec_n_kv_heads, hp.dec_n_layers};
        // These are the same sizes as k_ctx_prefill and k_ctx_step in the single run, 64 MiB and
        // 32 MiB.
        run.prefill_ctx_bytes = 64u << 20;
        run.step_ctx_bytes = 32u << 20;
        int32_t S = 0;
        if (velora_status st = llm::decode_batch(s, decoder_view(m.weights, hp), prompts, run, out, &S)) return st;
        times.decode_us = out.stats.elapsed_us;
        if (env::flag("VELORA_PERF_DEBUG")) {
            // The batch runs as long as its longest token list, so that length stands for the step
            // count; the log guards the division against 0.
            int32_t steps = 0;
            for (const auto &t : out.tokens)
                steps = std::max(steps, static_cast<int32_t>(t.size()));
            log_msg(VELORA_LOG_DEBUG,
                    "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
                    "enc+proj=%.1fms (serial x%d)  step_loop=%.1fms (%.2fms/step, batched)",
                    n, S, steps, Tm, Am, times.frontend_us / 1000.0, times.encode_us / 1000.0, n,
                    times.decode_us / 1000.0, steps >= 1 ? times.decode_us / 1000.0 / steps : 0.0);
        }
    }
    // Prompts were added under their batch index, so j selects the matching status and sample
    // count even when items in between were skipped.
    llm::push_batch_results(
        s, prompts, out, times, [&](size_t j) { return u[j].status; },
        [&](size_t j, const std::vector<int32_t> &tokens, Result &r) {
            r.result_valid = true;
            finalize_granite_result(m, params, decode_text(m, tokens), duration_ms(m, counts[j]), r);
        });
    return VELORA_OK;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    return llm::dispatch_batch<GraniteSession, GraniteModel>(base, pcm, counts, n, params, run_serial, run_batched);
}

} // namespace granite
} // namespace velora
