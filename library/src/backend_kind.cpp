/*
 * Maps ggml devices to the library's backend kinds and orders GPU candidates for probing. The
 * device type decides first, and the registry name only tells GPUs apart.
 */
#include "backend_kind.h"

#include <cstring>

namespace velora {

const char *kind_name(int kind) {
    switch (kind) {
    case backend_kind_cpu:
        return "cpu";
    case backend_kind_metal:
        return "metal";
    case backend_kind_vulkan:
        return "vulkan";
    case backend_kind_cuda:
        return "cuda";
    case backend_kind_rocm:
        return "rocm";
    case backend_kind_sycl:
        return "sycl";
    case backend_kind_accel:
        return "accel";
    case backend_kind_gpu:
        return "gpu";
    default:
        return "unknown";
    }
}

// A case-sensitive prefix test, so a name with a suffix such as "CUDA0" still matches "CUDA".
bool reg_name_is(const char *name, const char *prefix) {
    return name != nullptr && prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// CPU and accelerator types return before the name is read. A GPU whose name is null or matches no
// prefix becomes backend_kind_gpu, not unknown.
int classify_backend_type(int device_type, const char *reg_name) {
    if (device_type == 0) return backend_kind_cpu;
    if (device_type == 3) return backend_kind_accel;
    if (device_type != 1 && device_type != 2) return backend_kind_unknown;
    if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return backend_kind_metal;
    if (reg_name_is(reg_name, "Vulkan")) return backend_kind_vulkan;
    if (reg_name_is(reg_name, "CUDA")) return backend_kind_cuda;
    if (reg_name_is(reg_name, "ROCm")) return backend_kind_rocm;
    if (reg_name_is(reg_name, "SYCL")) return backend_kind_sycl;
    return backend_kind_gpu;
}

int classify_device(ggml_backend_dev_t device) {
    if (device == nullptr) return backend_kind_unknown;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char *name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    // The cast relies on ggml's enum values being the 0 to 3 that classify_backend_type tests.
    return classify_backend_type(static_cast<int>(ggml_backend_dev_type(device)), name);
}

// The result holds positions in the given list, not types: {2, 0, 1, 1} gives {2, 3, 0}. CPU and
// accelerator entries are left out.
std::vector<int> gpu_probe_order(const std::vector<int> &device_types) {
    std::vector<int> order;
    for (int wanted : {1, 2})
        for (size_t i = 0; i < device_types.size(); ++i)
            if (device_types[i] == wanted) order.push_back(static_cast<int>(i));
    return order;
}

} // namespace velora
