// Loading voxtral_realtime fixtures through the family's hooks, sessions, streams and test clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "arch/voxtral_realtime/voxtral_realtime_session.h"
#include "fixtures/voxtral_realtime/voxtral_realtime_fixture.h"
#include "velora.h"

namespace voxtral_realtime_test {

using ModelPtr = std::unique_ptr<velora::voxtral_realtime::Model>;
using SessionPtr = std::unique_ptr<velora_session>;
using velora_test::VoxtralRealtimeFixture;
using velora_test::VoxtralRealtimeProfile;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load_fixture(const VoxtralRealtimeFixture &fx, const VoxtralRealtimeFixture::Options &o, ModelPtr &out,
                           bool header_only = false);
ModelPtr loaded(const VoxtralRealtimeFixture &fx, const VoxtralRealtimeFixture::Options &o = {});

// A session with one thread.
SessionPtr session(velora::voxtral_realtime::Model &m, int kv_type = 0, int n_ctx = 0);
velora::voxtral_realtime::Session &vs(const SessionPtr &s);

// The offline run through the hook, with a draft count (-1: the default).
velora_status run(const SessionPtr &s, const std::vector<float> &pcm, int drafts = -1);

// A stream of `pcm` fed in packets of `packet` samples with the given delay and interval, then
// finalised; the final text, or the first failing status in `status`.
std::string stream_text(const SessionPtr &s, const std::vector<float> &pcm, int packet, int delay, int interval_ms,
                        velora_status &status);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

} // namespace voxtral_realtime_test
