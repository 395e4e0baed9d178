// The bases of a family model whose file weights a backend plan places: the family's header record,
// its tensor handles and what holds the file's weights (and the tensors derived from them), freed
// when the model ends.
#pragma once

#include "backend_plan.h"
#include "common/load/model_memory.h"
#include "gguf.h"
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
    ggml_context *derived_ctx = nullptr;            // owned
    ggml_backend_buffer_t derived_buffer = nullptr; // owned

  protected:
    PlannedModelWithDerived() = default;
    ~PlannedModelWithDerived() override { release_derived_tensors(derived_ctx, derived_buffer); }
};

// Frees the GGUF context it holds on every path out of a scope.
struct GgufGuard {
    GgufGuard() = default;
    GgufGuard(const GgufGuard &) = delete;
    GgufGuard &operator=(const GgufGuard &) = delete;
    ~GgufGuard() {
        if (ctx != nullptr) gguf_free(ctx);
    }
    gguf_context *ctx = nullptr;
};

} // namespace load_common
} // namespace velora
