// Choosing the compute backends of a model from the load request and an optional device.
#pragma once

#include <vector>

#include "backend_kind.h"
#include "ggml-backend.h"
#include "velora.h"

namespace velora {

// The primary backend, and the ordered list handed to ggml's scheduler: the primary, then
// accelerator backends, the CPU backend last. A model's plan places the weights (on the primary) and
// serves the work done at load; each session computes on a plan of its own, made from the same
// devices (init_session_backends), so nothing a computation keeps is shared between sessions.
// Owns the backends: release() or the destructor frees them, so never free them one by one. A model
// declares its plan before its weight storage, so that the weights go before the backends.
struct BackendPlan {
    BackendPlan() = default;
    BackendPlan(const BackendPlan &) = delete;
    BackendPlan &operator=(const BackendPlan &) = delete;
    BackendPlan(BackendPlan &&other) noexcept;
    BackendPlan &operator=(BackendPlan &&other) noexcept;
    ~BackendPlan();

    // Frees every backend of the list (never throws) and empties the plan.
    void release();

    int32_t request = 0; // 0..6; an invalid request is stored as 0
    ggml_backend_t primary = nullptr;
    int primary_kind = backend_kind_unknown;
    std::vector<ggml_backend_t> backends;
};

namespace load_common {

// Initialises one device; a device that throws is skipped with a warning (NULL).
ggml_backend_t dev_init_checked(ggml_backend_dev_t device, const char *caller);

// Whether a Metal device lacks simdgroup matrix multiply (older than Apple7). The test variable
// VELORA_TEST_METAL_NO_SIMDGROUP_MM ("*" or part of the device name) simulates such a GPU.
bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device, ggml_backend_t backend);

// Initialises every accelerator device and appends it to the list.
void append_accel_backends(std::vector<ggml_backend_t> &list, const char *caller);

// The first usable GPU of the wanted kind (backend_kind_gpu: any), or NULL.
ggml_backend_t try_init_kind(int wanted_kind, const char *caller, int &out_kind);

// Fills the plan from the request (velora_backend_request) and the device (NULL: choose).
velora_status init_backends(int32_t request, velora_device device, const char *caller, BackendPlan &plan);

} // namespace load_common
} // namespace velora
