/*
 * Builds a session's backend list by taking the device of each planned backend and starting
 * another backend on it. One failure undoes the whole list, so the caller sees a complete plan or
 * an empty one. The helpers accept a null backend or device, which lets the error line be written
 * for such an entry too.
 */
#include "session_backends.h"

#include "log.h"

namespace velora {
namespace {

// A new backend on the device of `like`; NULL when the device is unknown or its initialisation fails.
ggml_backend_t backend_on_device_of(ggml_backend_t like, const char *caller) {
    ggml_backend_dev_t device = like != nullptr ? ggml_backend_get_device(like) : nullptr;
    return device != nullptr ? load_common::dev_init_checked(device, caller) : nullptr;
}

const char *device_name_of(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    const char *name = device != nullptr ? ggml_backend_dev_name(device) : nullptr;
    return name != nullptr ? name : "?";
}

} // namespace

bool init_session_backends(const BackendPlan &model_plan, BackendPlan &own, const char *caller) {
    own.release();
    if (model_plan.backends.empty()) return false;
    own.backends.reserve(model_plan.backends.size());
    for (ggml_backend_t planned : model_plan.backends) {
        ggml_backend_t backend = backend_on_device_of(planned, caller);
        if (backend == nullptr) {
            log_msg(VELORA_LOG_ERROR, "%s: failed to initialize a session backend on device %s", caller,
                    device_name_of(planned));
            own.release();
            return false;
        }
        own.backends.push_back(backend);
        // The primary is matched by pointer, so it takes the same position in the new list as in
        // the model's.
        if (planned == model_plan.primary) own.primary = backend;
    }
    own.request = model_plan.request;
    own.primary_kind = model_plan.primary_kind;
    return true;
}

} // namespace velora
