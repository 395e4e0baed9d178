// cohere_v2 fixtures written to a scratch directory, their metadata read and their weights bound on
// the CPU backend and prepared as the loader does, and graph computation, for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/cohere_v2/catalog.h"
#include "arch/cohere_v2/cohere_v2_model.h"
#include "arch/cohere_v2/cohere_v2_session.h"
#include "arch/cohere_v2/hparams.h"
#include "arch/cohere_v2/weight_prep.h"
#include "backend_plan.h"
#include "fixtures/cohere_v2/cohere_v2_fixture.h"
#include "support/reference_case.h"
#include "support/sched_compute.h"
#include "support/temp_dir.h"
#include "weights.h"

struct gguf_context;

namespace cohere_v2_test {

using velora_test::CohereV2Fixture;
using velora_test::CohereV2Profile;

// Writes the fixture into a scratch directory kept for the life of the test binary.
std::string write(const CohereV2Fixture &fx, const CohereV2Fixture::Options &o = {});

// read_hparams over a file's metadata.
velora_status read(const std::string &path, velora::cohere_v2::HParams &hp);

// A fixture's weights on the CPU backend: bound, batch norms folded and, with `pack`, packed.
struct Bound {
    ~Bound();
    velora::cohere_v2::HParams hp;
    velora::cohere_v2::Weights w;
    velora::BackendPlan plan;
    velora::load_common::WeightStorage storage;
    ggml_context *weight_ctx = nullptr;
    velora::cohere_v2::PreparedTensors bn;
    ggml_context *pack_ctx = nullptr;
};
std::unique_ptr<Bound> bind_weights(const std::string &path, bool pack);

using ModelPtr = std::unique_ptr<velora::cohere_v2::CohereV2Model>;
using SessionPtr = std::unique_ptr<velora::cohere_v2::CohereV2Session>;

// A model of the file loaded through the family's hooks, its weights on the CPU.
ModelPtr load_model(const std::string &path);
// A session of one thread with the KV type and context given.
SessionPtr session(velora::cohere_v2::CohereV2Model &m, int kv_type = 1, int n_ctx = 0);
// A deterministic speech-like clip of n samples.
std::vector<float> clip(size_t n, uint32_t seed = 3);

// The scripted compact fixture, written once.
const std::string &scripted_path();

// Deterministic log-mel-like values of T frames by M bins ([T, M], frames fastest).
std::vector<float> mel_values(int frames, int bins, uint32_t seed = 5);

class Compute : public velora_test::SchedCompute {
  public:
    explicit Compute(const Bound &b) : SchedCompute(b.plan.backends, 1) {}
};

// Largest |a - b|.
using velora_test::max_abs_diff;

} // namespace cohere_v2_test
