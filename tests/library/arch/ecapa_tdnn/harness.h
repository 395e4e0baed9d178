// Loading ecapa_tdnn fixtures and reference models, driving language-id sessions and computing the
// network graph on a given log-mel, for the family tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_model.h"
#include "arch/ecapa_tdnn/langid_session.h"
#include "fixtures/ecapa_tdnn/ecapa_fixture.h"
#include "support/family_load.h"
#include "velora.h"

namespace ecapa_test {

using ModelPtr = velora_test::LibraryModelPtr<velora::ecapa_tdnn::Model>;
using SessionPtr = std::unique_ptr<velora::ecapa_tdnn::Session>;

// velora_model_load_file on a path; the model is kept only on success.
velora_status load(const std::string &path, ModelPtr &out, bool metadata_only = false);

// Writes the fixture into a scratch file and opens it.
velora_status load_fixture(const velora_test::EcapaFixture &fx, const velora_test::EcapaFixture::Options &o,
                           ModelPtr &out, bool metadata_only = false);

// The tiny fixture, written and opened once per process.
const velora_test::EcapaFixture &tiny_fixture();
const velora::ecapa_tdnn::Model &tiny_model();

// A new session on the model with one thread.
SessionPtr new_session(const velora::ecapa_tdnn::Model &model, int n_threads = 1);

// Seeded audio: two tones and noise, in [-1, 1].
std::vector<float> audio(size_t samples, uint32_t seed = 7);

// The graph's named intermediates (the dumped ones, "enc.blk.0.out" ... "cls.logits_raw", and
// "enc.asp.attn_logits" when the graph holds it) for a frame-major log-mel of `frames` frames.
std::map<std::string, std::vector<float>> compute_graph(const velora::ecapa_tdnn::Model &model,
                                                        const std::vector<float> &mel_frames, int32_t frames);

// The names compute_graph returns, in dump order.
const std::vector<std::string> &graph_output_names();

} // namespace ecapa_test
