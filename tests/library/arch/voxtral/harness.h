// Loading voxtral fixtures through the family's hooks, sessions, runs and test clips.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_session.h"
#include "common/llm/greedy.h"
#include "fixtures/voxtral/voxtral_fixture.h"
#include "support/reference_case.h"
#include "velora.h"

namespace voxtral_test {

using ModelPtr = std::unique_ptr<velora::voxtral::VoxtralModel>;
using SessionPtr = std::unique_ptr<velora_session>;
using velora_test::VoxtralFixture;
using velora_test::VoxtralProfile;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const VoxtralFixture &fx, const VoxtralFixture::Options &o, ModelPtr &out,
                           bool header_only = false);
ModelPtr loaded(const VoxtralFixture &fx, const VoxtralFixture::Options &o);

// A session with one thread.
SessionPtr session(velora::voxtral::VoxtralModel &m, int kv_type = 0, int n_ctx = 0);
velora::voxtral::VoxtralSession &vs(const SessionPtr &s);

// The run hook with the result cleared first.
velora_status run(const SessionPtr &s, const std::vector<float> &pcm, const velora_run_params *p = nullptr);

// A deterministic test clip of n samples.
std::vector<float> clip(int n, uint32_t seed = 3);

// The reference case's golden ids with its audio rows spliced in at position 3, prefilled with every
// position's logits.
velora_status golden_prefill(const velora::voxtral::VoxtralModel &m, velora::voxtral::VoxtralSession &ss,
                             const velora_test::GoldenFile &golden, velora::llm::PrefillOutcome &pre);
// The reference case's golden prompt decoded greedily through the family's prompt path.
velora_status golden_greedy(const velora::voxtral::VoxtralModel &m, velora::voxtral::VoxtralSession &ss,
                            const velora_test::GoldenFile &golden, std::vector<int32_t> &got);

} // namespace voxtral_test
