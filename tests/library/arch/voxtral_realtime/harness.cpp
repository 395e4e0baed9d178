/*
 * Loads fixture models, opens sessions on them and drives these through the library's internal
 * entry points. A fixture is written to a model file and read back through the header and weight
 * hooks; the session made from it then takes a clip whole or in packets. Both drivers clear the
 * session's previous result first. The whole-clip driver returns the status and leaves the text in
 * the session, while the streaming one returns the text and reports the status by reference.
 */
#include "harness.h"

#include <algorithm>

#include "arch/voxtral_realtime/run_parts.h"
#include "support/family_load.h"
#include "support/test_clips.h"

namespace voxtral_realtime_test {

namespace vr = velora::voxtral_realtime;

velora_status load_fixture(const VoxtralRealtimeFixture &fx, const VoxtralRealtimeFixture::Options &o, ModelPtr &out,
                           bool header_only) {
    return velora_test::load_written(fx, o, "m.gguf", [&](const std::string &path) {
        return velora_test::load_through_hooks(path, out, header_only, nullptr, vr::load_header, vr::load_weights);
    });
}

ModelPtr loaded(const VoxtralRealtimeFixture &fx, const VoxtralRealtimeFixture::Options &o) {
    return velora_test::loaded_or_null<ModelPtr>([&](ModelPtr &m) { return load_fixture(fx, o, m); });
}

SessionPtr session(vr::Model &m, int kv_type, int n_ctx) {
    return velora_test::one_thread_session<SessionPtr>(vr::init_context, m, kv_type, n_ctx);
}

// The cast is unchecked, so it holds only for sessions of this architecture, such as those made
// above.
vr::Session &vs(const SessionPtr &s) { return static_cast<vr::Session &>(*s); }

velora_status run(const SessionPtr &s, const std::vector<float> &pcm, int drafts) {
    s->clear_result();
    velora_run_params p;
    velora_run_params_init(&p);
    p.speculative_draft_count = drafts;
    return vr::run(s.get(), pcm.data(), static_cast<int>(pcm.size()), &p);
}

std::string stream_text(const SessionPtr &s, const std::vector<float> &pcm, int packet, int delay, int interval_ms,
                        velora_status &status) {
    velora_voxtral_realtime_stream_ext ext;
    velora_voxtral_realtime_stream_ext_init(&ext);
    ext.delay = delay;
    ext.update_interval_ms = interval_ms;
    velora_stream_params sp;
    velora_stream_params_init(&sp);
    sp.ext = &ext;
    s->clear_result();
    status = vr::stream_begin(s.get(), nullptr, &sp);
    // Packets are fed until one fails, the last being shorter if needed: 1000 samples in packets
    // of 400 go as 400, 400 and 200. The packet size must be positive, or the loop would not
    // advance.
    for (size_t at = 0; status == VELORA_OK && at < pcm.size(); at += static_cast<size_t>(packet)) {
        const int n = static_cast<int>(std::min(pcm.size() - at, static_cast<size_t>(packet)));
        velora_stream_update u;
        velora_stream_update_init(&u);
        status = vr::stream_feed(s.get(), pcm.data() + at, n, &u);
    }
    // The stream is finalized only if every packet was accepted. After a failure the text so far
    // is still returned, so callers have to check the status.
    if (status == VELORA_OK) status = vr::stream_finalize(s.get(), nullptr);
    return s->result.full_text;
}

std::vector<float> clip(int n, uint32_t seed) { return velora_test::slow_sine_in_uniform_noise(n, seed); }

} // namespace voxtral_realtime_test
