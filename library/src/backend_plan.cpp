/*
 * Builds the ordered backend list of a plan and manages its ownership. init_backends empties the
 * plan, then either checks and opens the device it was given or picks one from the request, trying
 * GPUs through try_init_kind. Both paths add accelerators where the request allows them and put
 * the CPU backend last. Devices come from the filtered list in velora::devices, and all but the
 * CPU backends created by type are opened through dev_init_checked, which turns exceptions into a
 * null result.
 */
#include "backend_plan.h"

#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "backend_filter.h"
#include "env.h"
#include "log.h"
#include "platform/metal.h"
#include "teardown.h"

namespace velora {

// The member defaults are in place before the body runs, so the release() inside the assignment
// finds an empty list.
BackendPlan::BackendPlan(BackendPlan &&other) noexcept { *this = std::move(other); }

BackendPlan &BackendPlan::operator=(BackendPlan &&other) noexcept {
    // Without this test a self-move would free the very backends it is meant to keep.
    if (this != &other) {
        release();
        request = other.request;
        primary = other.primary;
        primary_kind = other.primary_kind;
        backends = std::move(other.backends);
        // The source must forget the handles, or its destructor would free backends that this plan
        // now owns.
        other.primary = nullptr;
        other.primary_kind = backend_kind_unknown;
        other.backends.clear();
    }
    return *this;
}

BackendPlan::~BackendPlan() { release(); }

// The primary is also an entry of the list, so it is freed there and only reset here. Any code
// that sets primary must therefore push it to backends as well. The request is kept.
void BackendPlan::release() {
    for (ggml_backend_t b : backends)
        safe_backend_free(b);
    backends.clear();
    primary = nullptr;
    primary_kind = backend_kind_unknown;
}

namespace load_common {
namespace {

// Valid requests are 0 to 6; the range checks below depend on this count.
constexpr int32_t k_request_count = 7;

// Answers false on each call, so the callback never asks Metal to stop a computation.
bool metal_noop_abort(void *) { return false; }

// Never returns null, so callers can pass the result straight to a %s format or to std::strstr.
const char *dev_name(ggml_backend_dev_t device) {
    const char *name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

// The device kind that an explicit device must have for each request (auto: any).
int required_kind(int32_t request) {
    // Both CPU requests need the same kind; they differ only in whether accelerators are added.
    // Auto falls to the default, and init_with_device skips the comparison for it.
    switch (request) {
    case VELORA_BACKEND_CPU:
    case VELORA_BACKEND_CPU_ACCEL:
        return backend_kind_cpu;
    case VELORA_BACKEND_METAL:
        return backend_kind_metal;
    case VELORA_BACKEND_VULKAN:
        return backend_kind_vulkan;
    case VELORA_BACKEND_CUDA:
        return backend_kind_cuda;
    case VELORA_BACKEND_ROCM:
        return backend_kind_rocm;
    default:
        return backend_kind_unknown;
    }
}

// Compares handles only, without calling ggml on the one being tested. Since the list is the
// filtered one, a device of an excluded backend is refused too.
bool is_registered(ggml_backend_dev_t device) {
    for (size_t i = 0; i < devices::count(); ++i)
        if (devices::get(i) == device) return true;
    return false;
}

void warn_old_metal(ggml_backend_dev_t device, const char *caller) {
    log_msg(VELORA_LOG_WARNING,
            "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be "
            "incorrect and very slow",
            caller, dev_name(device));
}

// Creates the CPU backend by type and appends it last (without the device fault hook).
velora_status append_cpu_backend(BackendPlan &plan, const char *caller, ggml_backend_t &cpu) {
    // The handle is also returned through cpu because the auto request may need it as primary. On
    // failure the backends already in the plan stay there, still owned by it.
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: failed to initialize CPU backend", caller);
        return VELORA_ERR_BACKEND;
    }
    plan.backends.push_back(cpu);
    return VELORA_OK;
}

velora_status init_with_device(int32_t request, ggml_backend_dev_t device, const char *caller, BackendPlan &plan) {
    if (request < 0 || request >= k_request_count) {
        log_msg(VELORA_LOG_ERROR, "%s: invalid velora_backend_request value %d", caller, request);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    // This must come before the type query and classification, which use the handle as a real ggml
    // device.
    if (!is_registered(device)) {
        log_msg(VELORA_LOG_ERROR, "%s: device handle is not registered with this runtime", caller);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    if (ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_ACCEL) {
        log_msg(VELORA_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", caller, dev_name(device));
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    const int kind = classify_device(device);
    // A CUDA request with a Vulkan device ends here as an invalid argument. SYCL and generic GPU
    // devices match no explicit request, so they are accepted only with auto.
    if (request != VELORA_BACKEND_AUTO && kind != required_kind(request)) {
        log_msg(VELORA_LOG_ERROR, "%s: selected %s device does not match requested %s backend", caller, kind_name(kind),
                kind_name(required_kind(request)));
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    ggml_backend_t backend = dev_init_checked(device, caller);
    if (backend == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: failed to initialize selected device %s", caller, dev_name(device));
        return VELORA_ERR_BACKEND;
    }
    log_msg(VELORA_LOG_INFO, "%s: using selected %s device: %s", caller, kind_name(kind), dev_name(device));
    // An old Metal GPU that the caller picked is used with a warning, whereas the automatic choice
    // in try_init_kind passes over it.
    if (kind == backend_kind_metal && metal_lacks_simdgroup_mm(device, backend)) warn_old_metal(device, caller);
    plan.primary = backend;
    plan.primary_kind = kind;
    // The chosen CPU backend doubles as the last entry, so no second one is created. Accelerators
    // join only for the CPU_ACCEL request; auto with a CPU device gets the CPU alone.
    if (kind == backend_kind_cpu) {
        if (request == VELORA_BACKEND_CPU_ACCEL) append_accel_backends(plan.backends, caller);
        plan.backends.push_back(backend);
        return VELORA_OK;
    }
    plan.backends.push_back(backend);
    append_accel_backends(plan.backends, caller);
    ggml_backend_t cpu = nullptr;
    return append_cpu_backend(plan, caller, cpu);
}

velora_status init_by_request(int32_t request, const char *caller, BackendPlan &plan) {
    ggml_backend_t cpu = nullptr;
    switch (request) {
    case VELORA_BACKEND_AUTO: {
        int kind = backend_kind_unknown;
        // Finding no GPU is not an error for auto. With one accelerator and no GPU the list
        // becomes {accelerator, CPU} and the primary is its last entry, so code must use primary
        // rather than backends[0].
        if (ggml_backend_t gpu = try_init_kind(backend_kind_gpu, caller, kind)) {
            plan.primary = gpu;
            plan.primary_kind = kind;
            plan.backends.push_back(gpu);
        }
        append_accel_backends(plan.backends, caller);
        const velora_status st = append_cpu_backend(plan, caller, cpu);
        if (st != VELORA_OK) return st;
        if (plan.primary == nullptr) {
            plan.primary = cpu;
            plan.primary_kind = backend_kind_cpu;
        }
        return VELORA_OK;
    }
    case VELORA_BACKEND_CPU:
    case VELORA_BACKEND_CPU_ACCEL: {
        cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (cpu == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: failed to initialize CPU backend", caller);
            return VELORA_ERR_BACKEND;
        }
        const bool accel = request == VELORA_BACKEND_CPU_ACCEL;
        log_msg(VELORA_LOG_INFO, "%s: using cpu backend (%s)", caller, accel ? "with accel" : "strict");
        plan.primary = cpu;
        plan.primary_kind = backend_kind_cpu;
        if (accel) append_accel_backends(plan.backends, caller);
        plan.backends.push_back(cpu);
        return VELORA_OK;
    }
    case VELORA_BACKEND_METAL:
    case VELORA_BACKEND_VULKAN:
    case VELORA_BACKEND_CUDA:
    case VELORA_BACKEND_ROCM: {
        // An explicit GPU request never falls back to the CPU or to another kind; when no matching
        // device opens, the load fails with VELORA_ERR_BACKEND.
        const int wanted = required_kind(request);
        int kind = backend_kind_unknown;
        ggml_backend_t gpu = try_init_kind(wanted, caller, kind);
        if (gpu == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: %s backend requested but not available", caller, kind_name(wanted));
            return VELORA_ERR_BACKEND;
        }
        plan.primary = gpu;
        plan.primary_kind = kind;
        plan.backends.push_back(gpu);
        append_accel_backends(plan.backends, caller);
        return append_cpu_backend(plan, caller, cpu);
    }
    default:
        log_msg(VELORA_LOG_ERROR, "%s: invalid velora_backend_request value %d", caller, request);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
}

} // namespace

// The injected fault is thrown inside the try block, so it takes the same route as a real driver
// exception: a warning and a null result. "*" hits each device, other text those whose name
// contains it. The name is read before the try so that the handlers can log it.
ggml_backend_t dev_init_checked(ggml_backend_dev_t device, const char *caller) {
    const char *name = dev_name(device);
    try {
        const char *inject = env::str("VELORA_TEST_DEV_INIT_THROW");
        if (inject != nullptr && (std::strcmp(inject, "*") == 0 || std::strstr(name, inject) != nullptr))
            throw std::runtime_error("VELORA_TEST_DEV_INIT_THROW fault injection");
        if (device == nullptr) return nullptr;
        ggml_backend_t backend = ggml_backend_dev_init(device, nullptr);
        if (metal::is_metal(backend)) metal::set_abort_callback(backend, metal_noop_abort, nullptr);
        return backend;
    } catch (const std::exception &e) {
        log_msg(VELORA_LOG_WARNING, "%s: device \"%s\" init threw: %s - skipping it", caller, name, e.what());
    } catch (...) {
        log_msg(VELORA_LOG_WARNING, "%s: device \"%s\" init threw an unknown exception - skipping it", caller, name);
    }
    return nullptr;
}

bool metal_lacks_simdgroup_mm(ggml_backend_dev_t device, ggml_backend_t backend) {
    const char *sim = env::str("VELORA_TEST_METAL_NO_SIMDGROUP_MM");
    // When the test variable is set it replaces the hardware check altogether, so a device that
    // does not match it counts as capable.
    if (sim != nullptr) return std::strcmp(sim, "*") == 0 || std::strstr(dev_name(device), sim) != nullptr;
    return metal::is_metal(backend) && !metal::supports_family(backend, 7);
}

// Accelerators are optional: one that fails to open is skipped and no status is returned. The
// caller's position in the sequence decides where they land in the list.
void append_accel_backends(std::vector<ggml_backend_t> &list, const char *caller) {
    for (size_t i = 0; i < devices::count(); ++i) {
        ggml_backend_dev_t device = devices::get(i);
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = dev_init_checked(device, caller);
        if (backend == nullptr) continue;
        log_msg(VELORA_LOG_INFO, "%s: using accel backend: %s", caller, dev_name(device));
        list.push_back(backend);
    }
}

ggml_backend_t try_init_kind(int wanted_kind, const char *caller, int &out_kind) {
    std::vector<int> types;
    // The types are gathered in devices order, so each index from gpu_probe_order can go straight
    // back to devices::get.
    for (size_t i = 0; i < devices::count(); ++i)
        types.push_back(static_cast<int>(ggml_backend_dev_type(devices::get(i))));
    for (int index : gpu_probe_order(types)) {
        ggml_backend_dev_t device = devices::get(static_cast<size_t>(index));
        const int kind = classify_device(device);
        // Kinds are compared before the device is opened, so unwanted GPUs are never initialised.
        if (wanted_kind != backend_kind_gpu && wanted_kind != kind) continue;
        ggml_backend_t backend = dev_init_checked(device, caller);
        if (backend == nullptr) continue;
        // When any GPU will do, an old Metal device is dropped and the search goes on, possibly
        // ending with the CPU. When Metal was asked for by name, it is kept with a warning.
        if (kind == backend_kind_metal && metal_lacks_simdgroup_mm(device, backend)) {
            if (wanted_kind == backend_kind_gpu) {
                log_msg(VELORA_LOG_WARNING,
                        "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", caller,
                        dev_name(device));
                // The backend is not in any plan yet, so nothing else would free it.
                safe_backend_free(backend);
                continue;
            }
            warn_old_metal(device, caller);
        }
        log_msg(VELORA_LOG_INFO, "%s: using %s backend: %s", caller, kind_name(kind), dev_name(device));
        // Written only on success; after a null result the caller's value is unchanged.
        out_kind = kind;
        return backend;
    }
    return nullptr;
}

velora_status init_backends(int32_t request, velora_device device, const char *caller, BackendPlan &plan) {
    // Releasing first lets a plan be filled again without leaking its earlier backends.
    plan.release();
    // Only the stored copy is forced into range. The raw value is passed on, so request 9 is
    // stored as 0 but still rejected with VELORA_ERR_INVALID_ARGUMENT.
    plan.request = request >= 0 && request < k_request_count ? request : 0;
    if (device != nullptr) return init_with_device(request, static_cast<ggml_backend_dev_t>(device), caller, plan);
    return init_by_request(request, caller, plan);
}

} // namespace load_common
} // namespace velora
