// Naming and classifying compute backends.
#pragma once

#include <vector>

#include "ggml-backend.h"

namespace velora {

enum BackendKind : int {
    backend_kind_unknown = 0,
    backend_kind_cpu = 1,
    backend_kind_metal = 2,
    backend_kind_vulkan = 3,
    backend_kind_cuda = 4,
    backend_kind_rocm = 5,
    backend_kind_sycl = 6,
    backend_kind_accel = 7,
    backend_kind_gpu = 8, // any other GPU; as a request: any GPU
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
