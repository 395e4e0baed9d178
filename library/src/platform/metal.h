// The few Metal backend services the core uses. Where ggml has no Metal backend (Linux) no backend
// is a Metal one, no GPU family is supported and the abort callback has nowhere to go.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

namespace velora {
namespace metal {

bool is_metal(ggml_backend_t backend);

// Whether the backend's GPU belongs to the Apple GPU family `family` (7: simdgroup matrix multiply).
bool supports_family(ggml_backend_t backend, int family);

void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void *user_data);

} // namespace metal
} // namespace velora
