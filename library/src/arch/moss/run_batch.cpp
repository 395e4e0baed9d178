// The moss batch hook: with decoder flash, more than one utterance and no dumping, every utterance
// is encoded in turn, all prompts are prefilled in one batched graph and decoded by the batched step
// loop; otherwise each utterance goes through the single run.
#include <algorithm>
#include <vector>

#include "arch/moss/audio_span.h"
#include "arch/moss/encoder.h"
#include "arch/moss/prompt.h"
#include "arch/moss/run_parts.h"
#include "arch/moss/transcript.h"
#include "batch.h"
#include "common/llm/batch_entry.h"
#include "common/llm/batch_run.h"
#include "common/llm/greedy.h"
#include "common/nn/causal_lm.h"
#include "debug_dump.h"
#include "log.h"

namespace velora {
namespace moss {
namespace {

// Owns the buffers of one clip. The batched prompts keep raw pointers into them, so an Utterance
// must stay in place until decoding ends.
struct Utterance {
    velora_status status = VELORA_OK;
    std::vector<float> embd;
    int32_t n_audio = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> audio_pos;
};

velora_status run_serial(MossSession &s, const float *const *pcm, const int *counts, int n,
                         const velora_run_params *params) {
    return run_batch_serial(&s, pcm, counts, n, [&](const float *p, int c) { return run(&s, p, c, params); });
}

// Whether every utterance's prompt fits what the single run would give it: the room for terms, and
// one prefill chunk.
bool shared_decode_fits(const MossModel &m, const float *const *pcm, const int *counts, int n, int32_t C,
                        const std::vector<int32_t> &suffix, size_t term_tokens) {
    const MossHParams &hp = m.hparams;
    std::vector<int32_t> prompt, pos;
    for (int i = 0; i < n; ++i) {
        // Missing or empty clips do not decide the mode; run_batched gives them their own error.
        if (pcm[i] == nullptr || counts[i] <= 0) continue;
        // The token count is derived from the sample count, so the choice is made before an
        // encoder run is spent.
        const int32_t tokens = audio_token_length(counts[i], hp);
        build_prompt_tokens(hp, tokens, prompt, pos);
        // Clamped to 0, so a clip that is too long passes when there are no terms and is refused
        // on its own later.
        const int64_t room =
            std::max<int64_t>(int64_t{C} - k_generation_reserve - static_cast<int64_t>(prompt.size()), 0);
        // The shared terms were fitted without audio, while the single run fits them beside it.
        // With a context of 4096 and a default prompt of 3800 the room is 40, so 50 term tokens
        // would be cut there; going serial keeps the two paths alike.
        if (room < static_cast<int64_t>(term_tokens)) return false;
        build_prompt_tokens(hp, tokens, prompt, pos, &suffix);
        if (static_cast<int32_t>(prompt.size()) > causal_lm::prefill_chunk_size()) {
            log_msg(VELORA_LOG_DEBUG,
                    "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                    "prefill can chunk",
                    i, prompt.size(), causal_lm::prefill_chunk_size());
            return false;
        }
    }
    return true;
}

// run_batch past the refusals and serial cases of enter_batch.
velora_status run_batched(MossSession &s, const MossModel &m, const float *const *pcm, const int *counts, int n,
                          const velora_run_params *params) {
    const MossHParams &hp = m.hparams;
    const int32_t C = llm::effective_context(s.n_ctx, hp.dec_max_positions);
    std::vector<int32_t> suffix;
    size_t term_tokens = 0;
    // Leaves the audio out, so this is the upper bound of the room for terms; shared_decode_fits
    // then tests it against the clips.
    const int32_t budget_terms =
        C - static_cast<int32_t>(hp.prompt_suffix.size() + hp.prompt_prefix.size()) - k_generation_reserve;
    // A failure to build the suffix also goes to the serial path, where the single run meets it
    // per utterance.
    if (moss_prompt_suffix(m, params, budget_terms, suffix, term_tokens) != VELORA_OK ||
        !shared_decode_fits(m, pcm, counts, n, C, suffix, term_tokens))
        return run_serial(s, pcm, counts, n, params);

    // Sized once and not resized afterwards, which keeps the pointers handed to `prompts` valid.
    std::vector<Utterance> u(static_cast<size_t>(n));
    llm::BatchPrompts prompts(u.size());
    for (int i = 0; i < n; ++i) {
        // An abort ends the whole batch at once, whereas a failed clip just records its status and
        // the loop moves on.
        if (s.abort_requested()) return VELORA_ERR_ABORTED;
        Utterance &x = u[static_cast<size_t>(i)];
        // A missing or empty clip is a bad argument, as it is to the single run.
        if (pcm[i] == nullptr || counts[i] <= 0) {
            x.status = VELORA_ERR_INVALID_ARGUMENT;
            continue;
        }
        int64_t fe = 0, enc = 0;
        x.status = encode_one(s, m, pcm[i], counts[i], false, x.embd, x.n_audio, fe, enc);
        if (x.status != VELORA_OK) continue;
        build_prompt_tokens(hp, x.n_audio, x.prompt, x.audio_pos, &suffix);
        const int32_t T = static_cast<int32_t>(x.prompt.size());
        // The same limit as in the single run, applied per clip so that one long input does not
        // stop the others.
        if (int64_t{C} < int64_t{T} + k_generation_reserve) {
            log_msg(VELORA_LOG_ERROR,
                    "moss run_batch: utterance %d input too long — %d prompt + %d generation exceed the %d-token "
                    "context.",
                    i, T, k_generation_reserve, C);
            x.status = VELORA_ERR_AUDIO_TOO_LONG;
            continue;
        }
        llm::SplicedPrompt p{x.prompt.data(), T, x.embd.data(), 0, x.n_audio};
        p.row_positions = x.audio_pos.data();
        prompts.add(static_cast<size_t>(i), p);
    }
    llm::BatchedDecode d;
    if (prompts.any()) {
        llm::BatchRun run;
        run.family = "moss";
        run.context = C;
        // One budget serves the batch. With longest audio 300, longest prompt 400 and context 4096
        // it is min(max(600, 128) + 128, 3696) = 728. Taking the room from the longest prompt
        // keeps the shorter ones within the context too.
        run.budget = generation_budget(prompts.longest_audio, C - prompts.longest_prompt);
        run.eos = hp.eos_token_id;
        run.backend = m.plan.primary;
        run.shape = llm::record_kv_shape(hp);
        // A failure here concerns the shared graphs, so it is returned for the batch instead of
        // being set per clip.
        if (velora_status st = llm::decode_batch(s, decoder_view(m.weights, hp), prompts, run, d)) return st;
    }
    // Reached even when no prompt was added: `d` is then empty and the recorded statuses supply
    // the outcome. The index `i` refers to the caller's clip order, which also selects the sample
    // count.
    llm::push_batch_results(
        s, prompts, d, {}, [&](size_t i) { return u[i].status; },
        [&](size_t i, const std::vector<int32_t> &tokens, velora_session::ResultSet &r) {
            finalize_utterance(r, m, params, tokens, counts[i]);
        });
    return VELORA_OK;
}

} // namespace

velora_status run_batch(velora_session *base, const float *const *pcm, const int *counts, int n,
                        const velora_run_params *params) {
    return llm::dispatch_batch<MossSession, MossModel>(base, pcm, counts, n, params, run_serial, run_batched);
}

} // namespace moss
} // namespace velora
