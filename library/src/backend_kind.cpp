#include "backend_kind.h"

#include <cstring>

namespace velora {

const char *kind_name(int kind) {
    switch (kind) {
    case BACKEND_KIND_CPU:
        return "cpu";
    case BACKEND_KIND_METAL:
        return "metal";
    case BACKEND_KIND_VULKAN:
        return "vulkan";
    case BACKEND_KIND_CUDA:
        return "cuda";
    case BACKEND_KIND_ROCM:
        return "rocm";
    case BACKEND_KIND_SYCL:
        return "sycl";
    case BACKEND_KIND_ACCEL:
        return "accel";
    case BACKEND_KIND_GPU:
        return "gpu";
    default:
        return "unknown";
    }
}

bool reg_name_is(const char *name, const char *prefix) {
    return name != nullptr && prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

int classify_backend_type(int device_type, const char *reg_name) {
    if (device_type == 0) return BACKEND_KIND_CPU;
    if (device_type == 3) return BACKEND_KIND_ACCEL;
    if (device_type != 1 && device_type != 2) return BACKEND_KIND_UNKNOWN;
    if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return BACKEND_KIND_METAL;
    if (reg_name_is(reg_name, "Vulkan")) return BACKEND_KIND_VULKAN;
    if (reg_name_is(reg_name, "CUDA")) return BACKEND_KIND_CUDA;
    if (reg_name_is(reg_name, "ROCm")) return BACKEND_KIND_ROCM;
    if (reg_name_is(reg_name, "SYCL")) return BACKEND_KIND_SYCL;
    return BACKEND_KIND_GPU;
}

int classify_device(ggml_backend_dev_t device) {
    if (device == nullptr) return BACKEND_KIND_UNKNOWN;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char *name = reg != nullptr ? ggml_backend_reg_name(reg) : nullptr;
    return classify_backend_type(static_cast<int>(ggml_backend_dev_type(device)), name);
}

std::vector<int> gpu_probe_order(const std::vector<int> &device_types) {
    std::vector<int> order;
    for (int wanted : {1, 2})
        for (size_t i = 0; i < device_types.size(); ++i)
            if (device_types[i] == wanted) order.push_back(static_cast<int>(i));
    return order;
}

} // namespace velora
