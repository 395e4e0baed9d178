// Load-weights steps of the role families (voice activity, turn, language id) whose models run on
// the CPU unless asked otherwise and reopen their file for the tensor data.
#pragma once

#include <memory>
#include <string>

#include "backend_plan.h"
#include "velora.h"

struct ggml_context;
struct gguf_context;
struct velora_model;

namespace velora {
namespace load_common {

// The model file reopened for its tensors, their descriptions created in *weight_ctx: NULL after
// "<caller>: failed to reopen \"<path>\" for tensor data".
gguf_context *reopen_for_tensor_data(const std::string &path, ggml_context **weight_ctx, const char *caller);

struct GgufFree {
    void operator()(gguf_context *ctx) const;
};
// The reopened GGUF context, freed on every path out of the load.
using GgufGuard = std::unique_ptr<gguf_context, GgufFree>;

// init_model_backends, with the CPU for a request that names neither a backend nor a device.
velora_status init_cpu_default_backends(velora_model &model, BackendPlan &plan, const velora_model_load_params *params,
                                        const char *caller);

} // namespace load_common
} // namespace velora
