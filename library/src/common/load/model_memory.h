// Releasing what a model holds its tensors in, in the order the tensors were made: the descriptions
// of the file's weights and their storage, then a family's derived tensors and their buffer.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"
#include "teardown.h"
#include "weights.h"

namespace velora {

// Frees the context of the file's weight descriptions (when set), then the mapped and copied data.
inline void release_file_weights(ggml_context *&weights_ctx, load_common::WeightStorage &storage) {
    if (weights_ctx != nullptr) ggml_free(weights_ctx);
    weights_ctx = nullptr;
    storage.reset();
}

// Frees a context of tensors made after loading (when set) and the buffer holding their data.
inline void release_derived_tensors(ggml_context *&ctx, ggml_backend_buffer_t &buffer) {
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_buffer_free(buffer);
    buffer = nullptr;
}

// A context of tensors made after loading and the buffer holding their data.
struct DerivedTensors {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
};

// Ends a model whose file weights a backend plan placed (members weight_ctx, storage, plan,
// primary_backend): the weight descriptions and storage, then the plan's backends that held them.
template <class Model> void release_planned_weights(Model &m) {
    release_file_weights(m.weight_ctx, m.storage);
    m.plan.release();
    m.primary_backend = nullptr;
}

} // namespace velora
