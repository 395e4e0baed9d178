/*
 * Wraps the shared test support in granite types, so that a test gets from a fixture to a usable
 * session in a few calls. A path goes straight through the family's header and weight hooks; a
 * fixture is written out first and then takes the same route. The teacher-forced run needs both a
 * loaded model, for weights and plan, and a session, whose cache has to be prepared before prefill
 * and greedy decoding use it in turn.
 */
#include "harness.h"

#include <cmath>

#include "arch.h"
#include "arch/granite/catalog.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace granite_test {

using velora::granite::GraniteModel;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, velora::granite::load_header,
                                           velora::granite::load_weights);
}

velora_status load_fixture(const velora_test::GraniteFixture &fx, const velora_test::GraniteFixture::Options &o,
                           ModelPtr &out, bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

ModelPtr hello() {
    const velora_test::GraniteFixture &fx =
        velora_test::compact_fixture<velora_test::GraniteFixture, velora_test::GraniteProfile>();
    return velora_test::loaded_or_null<ModelPtr>([&](ModelPtr &m) { return load_fixture(fx, fx.scripted_hello(), m); });
}

SessionPtr session(GraniteModel &m, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(velora::granite::init_context, m, 0, n_ctx);
}

// The static_cast checks nothing at run time, so the session must be non-null and made by the
// granite init_context, as session() does.
velora::granite::GraniteSession &gs(const SessionPtr &s) { return static_cast<velora::granite::GraniteSession &>(*s); }

velora_run_params params() { return velora_test::run_params_in(nullptr); }

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

velora_status teacher_forced(const GraniteModel &m, velora::granite::GraniteSession &ss,
                             const velora_test::GoldenFile &golden, TeacherForced &out) {
    const std::vector<int32_t> ids = golden.i32("golden.prompt");
    const std::vector<float> audio = golden.f32("golden.proj_out");
    const velora::llm::KvShape shape{m.hparams.dec_head_dim, m.hparams.dec_n_kv_heads, m.hparams.dec_n_layers};
    // The 256 positions have to hold the spliced prompt and the greedy continuation together.
    velora_status st = ss.prepare_cache(m.plan.primary, 256, shape, "granite run");
    if (st != VELORA_OK) return st;
    // The prompt borrows raw pointers into ids and audio, so both vectors must stay alive and
    // unresized until the prefill returns.
    velora::llm::SplicedPrompt sp;
    sp.ids = ids.data();
    sp.n_tokens = static_cast<int32_t>(ids.size());
    sp.rows = audio.data();
    sp.rows_at = golden.i32("golden.audio_at").at(0);
    // The rows are stored flat, so 96 floats at a hidden size of 32 would be 3 rows.
    sp.n_rows = static_cast<int32_t>(audio.size() / m.hparams.dec_hidden_size);
    velora::llm::PrefillOpts po;
    po.flash = ss.dec_flash;
    po.all_logits = true;
    const velora::llm::DecoderView view = velora::granite::decoder_view(m.weights, m.hparams);
    st = velora::llm::run_prefill(ss, view, ss.kv, sp, po, "granite run", 64u << 20, out.pre);
    if (st != VELORA_OK) return st;
    // Prefill has already picked the first token, so the greedy run starts from it instead of from
    // an empty list.
    out.greedy = {out.pre.first_token};
    velora::llm::GreedyConfig cfg;
    cfg.eos = -1;
    cfg.budget = static_cast<int32_t>(golden.i32("golden.greedy").size());
    cfg.n_kv = ss.kv.n_ctx;
    cfg.kv_cap = cfg.n_kv;
    cfg.backend = m.plan.primary;
    cfg.flash = ss.dec_flash;
    cfg.step_caller = "granite step";
    cfg.run_caller = "granite run";
    velora::llm::Stop stop = velora::llm::Stop::end_token;
    return velora::llm::run_greedy(ss, view, ss.kv, cfg, out.greedy, stop);
}

} // namespace granite_test
