/*
 * Binds the shared test support to this family's hooks and replays a reference prompt through its
 * decoder. load_fixture writes a fixture to a file and passes the path to load, which hands the
 * header and weights hooks to the common loader. teacher_forced prefills the golden prompt and
 * then decodes greedily on the same session; the order matters because the greedy loop continues
 * from the KV cache and first token that the prefill leaves.
 */
#include "harness.h"

#include <cstdlib>

#include "arch/funasr_nano/catalog.h"
#include "graph_exec.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace funasr_test {

namespace fn = velora::funasr_nano;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, fn::load_header, fn::load_weights);
}

velora_status load_fixture(const FunAsrNanoFixture &fx, const FunAsrNanoFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "fn.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

SessionPtr session(fn::FunAsrNanoModel &m, int32_t n_ctx, int32_t kv_type) {
    return velora_test::one_thread_session<SessionPtr>(fn::init_context, m, kv_type, n_ctx);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::tone_in_gaussian_noise(n, seed); }

velora_run_params run_params(const char *language) { return velora_test::run_params_in(language); }

velora_status teacher_forced(const fn::FunAsrNanoModel &m, fn::FunAsrNanoSession &s,
                             const velora_test::GoldenFile &golden, TeacherForced &out) {
    namespace llm = velora::llm;
    const std::vector<int32_t> ids = golden.i32("dec.prompt_ids");
    const std::vector<float> rows = golden.f32("adaptor.out");
    // Holds bare pointers into ids and rows, so both vectors must stay alive and unchanged until
    // run_prefill returns.
    llm::SplicedPrompt sp;
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    sp.rows = rows.data();
    sp.rows_at = static_cast<int32_t>(golden.u32("dec.audio_at"));
    sp.n_rows = static_cast<int32_t>(golden.u32("dec.n_audio"));
    const llm::DecoderView view = fn::decoder_view(m.weights, m.hparams);
    if (!velora::graph_exec::ensure_session_scheduler(s, m.plan, "funasr_nano", 16384)) return VELORA_ERR_BACKEND;
    llm::PrefillOpts po;
    po.flash = true;
    po.all_logits = true;
    velora_status st = llm::run_prefill(s, view, s.kv, sp, po, "funasr_nano run", 16u << 20, out.pre);
    if (st != VELORA_OK) return st;
    // The prefill has already chosen the first token, so the list starts with it and the loop goes
    // on from there.
    out.greedy = {out.pre.first_token};
    llm::GreedyConfig gc;
    gc.eos = m.hparams.eos_id;
    gc.budget = static_cast<int32_t>(golden.i32("dec.greedy").size());
    gc.n_kv = gc.kv_cap = s.kv.n_ctx;
    gc.backend = m.plan.primary;
    gc.flash = true;
    gc.step_caller = "funasr_nano step";
    gc.run_caller = "funasr_nano run";
    llm::Stop stop = llm::Stop::end_token;
    // Overwrite is 0, so a value already in the environment is kept. Once set, the variable stays
    // for the rest of the process.
    setenv("VELORA_NO_REPETITION_GUARD", "1", 0);
    return llm::run_greedy(s, view, s.kv, gc, out.greedy, stop);
}

} // namespace funasr_test
