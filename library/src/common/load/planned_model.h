// The bases of a family model whose file weights a backend plan places: the family's header record,
// its tensor handles and what holds the file's weights (and the tensors derived from them), freed
// when the model ends.
#pragma once

#include "backend_plan.h"
#include "common/load/model_memory.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace load_common {

template <class HParams, class Weights> class PlannedModel : public velora_model {
  public:
    HParams hparams;
    Weights weights;
    ggml_context *weights_ctx = nullptr; // owned; tensor descriptions only
    BackendPlan plan;                    // declared before the storage: the weights go first
    WeightStorage storage;

  protected:
    PlannedModel() = default;
    // The weight descriptions and storage, then the plan's backends that held them; a family frees
    // what it derived from them in its own destructor, which runs first.
    ~PlannedModel() override {
        release_file_weights(weights_ctx, storage);
        plan.release();
        primary_backend = nullptr;
    }
};

// The same with a context of tensors the family derives after loading and the buffer holding their
// data, freed before the file's weights.
template <class HParams, class Weights> class PlannedModelWithDerived : public PlannedModel<HParams, Weights> {
  public:
    DerivedTensors derived; // owned

  protected:
    PlannedModelWithDerived() = default;
    ~PlannedModelWithDerived() override { release_derived_tensors(derived.ctx, derived.buffer); }
};

} // namespace load_common
} // namespace velora
