/*
 * Forwards to ggml's Metal functions on Apple builds that have them, and otherwise compiles stubs
 * with the same signatures, so callers need no conditionals.
 */
#include "platform/metal.h"

#if defined(__APPLE__) && defined(GGML_USE_METAL)
#include "ggml-metal.h"
#endif

namespace velora {
namespace metal {

#if defined(__APPLE__) && defined(GGML_USE_METAL)

bool is_metal(ggml_backend_t backend) { return backend != nullptr && ggml_backend_is_metal(backend); }

bool supports_family(ggml_backend_t backend, int family) {
    // The is_metal test comes first because the ggml call is meant for Metal backends only; others
    // answer false.
    return is_metal(backend) && ggml_backend_metal_supports_family(backend, family);
}

void set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void *user_data) {
    if (is_metal(backend)) ggml_backend_metal_set_abort_callback(backend, callback, user_data);
}

#else

bool is_metal(ggml_backend_t) { return false; }

bool supports_family(ggml_backend_t, int) { return false; }

void set_abort_callback(ggml_backend_t, ggml_abort_callback, void *) {}

#endif

} // namespace metal
} // namespace velora
