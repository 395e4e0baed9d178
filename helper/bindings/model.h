// A loaded library model under shared ownership.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "helper/bindings/error.h"
#include "helper/bindings/types.h"

namespace velora::model {

// The library handle and the lock that serialises every run, stream call and diarize run on any
// session of the model. The last owner frees the model.
struct ModelInner {
    explicit ModelInner(velora_model *h) : handle(h) {}
    ~ModelInner();
    ModelInner(const ModelInner &) = delete;
    ModelInner &operator=(const ModelInner &) = delete;

    velora_model *const handle;
    std::mutex mutex;
    bool stream_active = false; // guarded by mutex
};

// Load options; the defaults of velora_model_load_params_init (automatic backend, no device,
// memory mapping allowed, full load).
struct ModelOptions {
    ModelOptions();
    velora_model_load_params params;
};

class Model {
  public:
    // Version gate, then the path as a C string, then velora_model_load_file; a failed load is an
    // error with the context "load {path}".
    static Result<Model> load(const std::string &path, const ModelOptions &options = ModelOptions());

    std::string arch() const;
    std::string backend() const;
    Result<velora_types::session::Capabilities> capabilities() const;

    const std::shared_ptr<ModelInner> &inner() const { return inner_; }
    velora_model *handle() const { return inner_->handle; }

  private:
    explicit Model(std::shared_ptr<ModelInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ModelInner> inner_;
};

} // namespace velora::model
