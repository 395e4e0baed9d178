// Loading parakeet fixtures through the family's load hooks, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "fixtures/parakeet/parakeet_fixture.h"
#include "fixtures/sortformer/sortformer_fixture.h"
#include "support/library_session.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace parakeet_test {

using ModelPtr = std::unique_ptr<velora::parakeet::ParakeetModel>;

// load_header, then load_weights unless header_only; the model is kept only when both succeed.
velora_status load(const std::string &path, ModelPtr &out, bool header_only = false,
                   const velora_model_load_params *params = nullptr);

// Writes the fixture into a scratch file and loads it.
velora_status load_fixture(const velora_test::ParakeetFixture &fx, const velora_test::ParakeetFixture::Options &o,
                           ModelPtr &out, bool header_only = false);

// A model file loaded through the library interface with one single-threaded session.
struct Library : velora_test::LibrarySession {
    velora_status run(const std::vector<float> &pcm, const velora_run_params *p = nullptr);
};

// Options that give a fixture a speaker kernel at layer 0 (no background kernel) and, with
// `diarizer`, the sortformer of that profile embedded.
velora_test::ParakeetFixture::Options speaker_kernel_options(const velora_test::SortformerProfile *diarizer = nullptr);

// Seeded noise of the given length at 16 kHz.
std::vector<float> noise(double seconds, uint32_t seed = 9);

// A seeded compact model of the given head, written and loaded once per process.
const velora::parakeet::ParakeetModel &compact_model(const std::string &head);
const velora_test::ParakeetFixture &compact_fixture(const std::string &head);

} // namespace parakeet_test

#include <functional>

#include "ggml-backend.h"
#include "support/sched_compute.h"
#include "support/tensor_io.h"

namespace parakeet_test {

// A scheduler over a model's backends; one compute thread, so that a busy machine has no spinning
// workers.
class Compute : public velora_test::SchedCompute {
  public:
    explicit Compute(const velora::parakeet::ParakeetModel &model) : SchedCompute(model.plan.backends, 1) {}
    ggml_context *context(size_t bytes = 64u << 20) { return SchedCompute::context(bytes); }
};

using velora_test::get_f32;
using velora_test::set_f32;

// The offline encoder of one clip over a bin-major mel of n_frames frames (positions and attention
// mask filled by the model's geometry), on one thread; its output (d_model values per frame), or
// nothing when the graph cannot be built or computed.
std::vector<float> offline_encoder(const velora::parakeet::ParakeetModel &m, const std::vector<float> &mel,
                                   int n_frames);

} // namespace parakeet_test
