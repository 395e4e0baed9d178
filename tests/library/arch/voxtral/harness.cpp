/*
 * Gives the voxtral tests their route from a written fixture file to a model, a session and a
 * decoded result. Loading goes through the family's two load hooks, and the session is made by its
 * init hook, so the tests take the same entry points as the library. The golden helpers skip the
 * mel and encoder steps: they feed stored audio rows straight to the decoder, which separates
 * decoder errors from encoder errors. They need a session whose scheduler the caller has already
 * set up.
 */
#include "harness.h"

#include "arch/voxtral/catalog.h"
#include "arch/voxtral/run_parts.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace voxtral_test {

namespace vx = velora::voxtral;

velora_status load(const std::string &path, ModelPtr &out, bool header_only) {
    return velora_test::load_through_hooks(path, out, header_only, nullptr, vx::load_header, vx::load_weights);
}

velora_status load_fixture(const VoxtralFixture &fx, const VoxtralFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf",
                                     [&](const std::string &path) { return load(path, out, header_only); });
}

ModelPtr loaded(const VoxtralFixture &fx, const VoxtralFixture::Options &o) {
    return velora_test::loaded_or_null<ModelPtr>([&](ModelPtr &m) { return load_fixture(fx, o, m); });
}

SessionPtr session(vx::VoxtralModel &m, int kv_type, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(vx::init_context, m, kv_type, n_ctx);
}

// The cast is unchecked, so s must be non-null and come from session() or the voxtral init hook.
vx::VoxtralSession &vs(const SessionPtr &s) { return static_cast<vx::VoxtralSession &>(*s); }

velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const velora_run_params *p) {
    s->clear_result();
    return vx::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), p);
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

velora_status golden_prefill(const vx::VoxtralModel &m, vx::VoxtralSession &ss, const velora_test::GoldenFile &golden,
                             velora::llm::PrefillOutcome &pre) {
    const std::vector<int32_t> ids = golden.i32("golden.ids");
    const std::vector<float> rows = golden.f32("golden.embeds");
    // The rows are stored flat, so their count is the number of floats over the decoder width: 320
    // floats at width 32 are 10 rows.
    const int32_t n_rows = static_cast<int32_t>(rows.size() / m.hparams.dec_hidden);
    // The prompt holds bare pointers into ids and rows, so both must outlive the prefill call.
    velora::llm::SplicedPrompt sp{ids.data(), static_cast<int32_t>(ids.size()), rows.data(), 3, n_rows, false};
    velora::llm::PrefillOpts po;
    po.flash = ss.dec_flash;
    po.all_logits = true;
    return velora::llm::run_prefill(ss, vx::decoder_view(m.weights, m.hparams), ss.kv, sp, po, "t", 64u << 20, pre);
}

velora_status golden_greedy(const vx::VoxtralModel &m, vx::VoxtralSession &ss, const velora_test::GoldenFile &golden,
                            std::vector<int32_t> &got) {
    // decode_prompt has no argument for the audio rows; they reach it through the session and must
    // be set first.
    ss.audio_embd = golden.f32("golden.embeds");
    vx::Prompt p;
    p.ids = golden.i32("golden.prompt");
    p.audio_start = 3;
    p.n_audio = static_cast<int32_t>(ss.audio_embd.size() / m.hparams.dec_hidden);
    // What remains after the 3 leading ids and the audio: 25 ids with 20 audio tokens leave a
    // suffix of 2.
    p.suffix = static_cast<int32_t>(p.ids.size()) - p.n_audio - 3;
    velora::llm::Stop stop = velora::llm::Stop::end_token;
    return vx::decode_prompt(ss, m, p, m.hparams.dec_max_positions, got, stop);
}

} // namespace voxtral_test
