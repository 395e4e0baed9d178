// Naming and classifying compute backends.
#pragma once

#include <vector>

#include "ggml-backend.h"

namespace velora {

enum BackendKind : int {
    BACKEND_KIND_UNKNOWN = 0,
    BACKEND_KIND_CPU = 1,
    BACKEND_KIND_METAL = 2,
    BACKEND_KIND_VULKAN = 3,
    BACKEND_KIND_CUDA = 4,
    BACKEND_KIND_ROCM = 5,
    BACKEND_KIND_SYCL = 6,
    BACKEND_KIND_ACCEL = 7,
    BACKEND_KIND_GPU = 8, // any other GPU; as a request: any GPU
};

// "cpu", "metal", ...; "unknown" for 0 and values outside 1..8.
const char *kind_name(int kind);

// True when both are non-NULL and name begins with prefix.
bool reg_name_is(const char *name, const char *prefix);

// ggml device type (0 cpu, 1 gpu, 2 integrated gpu, 3 accel) and registry name to a kind (0 when
// the type is unknown).
int classify_backend_type(int device_type, const char *reg_name);

int classify_device(ggml_backend_dev_t device);

// Indices to try for a GPU: discrete GPUs (type 1) in order, then integrated ones (type 2).
std::vector<int> gpu_probe_order(const std::vector<int> &device_types);

} // namespace velora
