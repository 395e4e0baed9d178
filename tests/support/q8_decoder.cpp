/*
 * Helpers for running audio-LLM decoders on Q8_0 matrices: one produces the quantized file, one
 * reports tensors of another type, one runs a repeatable prompt and one compares token lists.
 * Failures come back as empty results or failed assertions, so a caller has to check for emptiness
 * before using a path or logits.
 */
#include "support/q8_decoder.h"

#include "backend_plan.h"
#include "common/llm/greedy.h"
#include "graph_exec.h"

namespace velora_test {

std::string q8_reference_model(const TempDir &dir, const std::string &family) {
    const std::string path = dir.file(family + "-q8_0.gguf");
    const bool ok = retype_model(reference_file(family, "model.gguf"), path, q8_0_matrices("dec."), GGML_TYPE_Q8_0);
    return ok ? path : std::string();
}

std::vector<std::string> not_q8_0(std::initializer_list<const ggml_tensor *> tensors) {
    std::vector<std::string> out;
    // A null tensor is reported too, so a matrix that was never found cannot pass as quantized.
    for (const ggml_tensor *t : tensors)
        if (t == nullptr || t->type != GGML_TYPE_Q8_0) out.push_back(t != nullptr ? t->name : "(missing)");
    return out;
}

std::vector<float> fixed_prompt_logits(velora::llm::AudioLlmSession &s, const velora::BackendPlan &plan,
                                       const velora::llm::DecoderView &view, const velora::llm::DecoderRecord &record,
                                       int n) {
    // The scheduler and the cache must both exist before the prefill, which runs on the session's
    // own s.kv.
    if (!velora::graph_exec::ensure_scheduler(s, plan, "q8 test")) return {};
    if (s.prepare_cache(plan.primary, 256, velora::llm::record_kv_shape(record), "q8 test") != VELORA_OK) return {};
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i)
        ids.push_back((i * 37 + 11) % record.dec_vocab_size);
    velora::llm::SplicedPrompt sp;
    // sp only points into ids, which therefore must stay alive and unchanged until run_prefill
    // returns.
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    velora::llm::PrefillOpts po;
    po.all_logits = true;
    velora::llm::PrefillOutcome pre;
    if (velora::llm::run_prefill(s, view, s.kv, sp, po, "q8 test", 16u << 20, pre) != VELORA_OK) return {};
    return pre.logits;
}

testing::AssertionResult same_leading_tokens(const std::vector<int32_t> &got, const std::vector<int32_t> &want,
                                             size_t n) {
    // Checked first so the loop cannot index past either list; tokens after the first n are
    // ignored.
    if (got.size() < n || want.size() < n)
        return testing::AssertionFailure()
               << "fewer than " << n << " tokens: got " << got.size() << ", want " << want.size();
    for (size_t i = 0; i < n; ++i)
        if (got[i] != want[i])
            return testing::AssertionFailure() << "token " << i << ": got " << got[i] << ", want " << want[i];
    return testing::AssertionSuccess();
}

} // namespace velora_test
