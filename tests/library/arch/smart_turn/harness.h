// Loading smart_turn fixtures and reference models and scoring clips through the turn operations,
// for the family tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/smart_turn/smart_turn_model.h"
#include "arch/smart_turn/turn_session.h"
#include "fixtures/smart_turn/smart_turn_fixture.h"
#include "support/family_load.h"
#include "velora.h"

namespace smart_turn_test {

using ModelPtr = velora_test::LibraryModelPtr<velora::smart_turn::Model>;
using SessionPtr = std::unique_ptr<velora::smart_turn::Session>;

// velora_model_load_file on a path (params NULL: the defaults); the model is kept only on success.
velora_status load(const std::string &path, ModelPtr &out, const velora_model_load_params *params = nullptr);

// Writes the fixture into a scratch file and opens it.
velora_status load_fixture(const velora_test::SmartTurnFixture &fx, const velora_test::SmartTurnFixture::Options &o,
                           ModelPtr &out, const velora_model_load_params *params = nullptr);

// The tiny fixture, written and opened once per process.
const velora_test::SmartTurnFixture &tiny_fixture();
const velora::smart_turn::Model &tiny_model();

// A new session on the model with one thread.
SessionPtr new_session(const velora::smart_turn::Model &model, int n_threads = 1);

// score_clip through the model's turn table.
velora_status score(velora::smart_turn::Session &s, const std::vector<float> &pcm, float &probability);

// The graph's stages ("enc.final", "head.pool_weights", "head.pooled", "head.logit", "head.prob")
// for a frame-major log-mel of the model's window; empty on failure.
std::map<std::string, std::vector<float>> compute_stages(const velora::smart_turn::Model &model,
                                                         const std::vector<float> &mel_frames);

// Seeded audio: a decaying tone, a second tone and noise, in [-1, 1].
std::vector<float> audio(size_t samples, uint32_t seed = 7);

} // namespace smart_turn_test
