// The load-time rewrites of the cohere_v2 weights: F32 copies of BF16/F16 weights on CPU-class
// backends, the convolution modules' batch norms folded into a scale and a shift, and packed views
// over adjacent q/k/v and gate/up weights.
#pragma once

#include <vector>

#include "arch/cohere_v2/catalog.h"
#include "ggml-backend.h"
#include "weights.h"

namespace velora {
namespace cohere_v2 {

// A context and the buffer holding its tensors (either may be NULL); the owner releases both.
struct PreparedTensors {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    void release();
};

// Whether any encoder block's projection or feed-forward matrix is quantized.
bool weights_are_quantized(const std::vector<EncBlock> &blocks);

// On a CPU-class primary kind (1, 7 or 0) every BF16/F16 slot of Weights::all_slots is re-pointed
// at an F32 copy on `primary`; VELORA_ERR_OUT_OF_MEMORY when the copies cannot be made.
// With `storage`, each original's mapped pages leave the resident set once its copy is made (it is no
// longer read).
velora_status promote_weights_to_f32(Weights &w, ggml_backend_t primary, int primary_kind, PreparedTensors &out,
                                     const load_common::WeightStorage *storage = nullptr);

// Each block's bn_scale and bn_shift from its batch-norm statistics and the file's epsilon.
velora_status prepare_batch_norm(Weights &w, const HParams &hp, ggml_backend_t primary, PreparedTensors &out);

// One tensor laid over tensors stored back to back in one buffer (no copy), or NULL.
ggml_tensor *alias_concat(ggml_context *ctx, const std::vector<ggml_tensor *> &tensors);

// The packed views of every block; a pack that cannot be made stays NULL. `ctx` receives the views.
velora_status pack_weights(Weights &w, ggml_context *&ctx);

} // namespace cohere_v2
} // namespace velora
