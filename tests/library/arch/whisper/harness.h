// Loading whisper fixtures and computing single graphs on a model's backends, for the family tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "ggml-backend.h"
#include "support/sched_compute.h"
#include "support/tensor_io.h"
#include "velora.h"

namespace whisper_test {

// A model loaded through the library interface; freed with the object.
struct LoadedModel {
    LoadedModel() = default;
    LoadedModel(const LoadedModel &) = delete;
    LoadedModel &operator=(const LoadedModel &) = delete;
    ~LoadedModel() { velora_model_free(model); }

    velora::whisper::WhisperModel &whisper() const { return *static_cast<velora::whisper::WhisperModel *>(model); }

    velora_model *model = nullptr;
};

velora_status load(const std::string &path, LoadedModel &out, bool metadata_only = false);

// A scheduler over the model's backends and one compute context per graph.
class Compute : public velora_test::SchedCompute {
  public:
    explicit Compute(const velora::whisper::WhisperModel &model)
        : SchedCompute(model.plan.backends, 4), primary_(model.plan.primary) {}
    ggml_backend_t primary() const { return primary_; }

  private:
    ggml_backend_t primary_ = nullptr;
};

using velora_test::get_f32;
using velora_test::set_f16;
using velora_test::set_f32;
using velora_test::set_i32;
using velora_test::set_i64;

// Additive masks: rows of `cols` values, 0 where kept and `hidden` elsewhere.
std::vector<float> causal_mask(int rows, int cols, int first_row_position, float hidden = -1e9f);
std::vector<float> prefix_mask(int rows, int cols, int kept, float hidden = -1e9f);

// Largest |a - b| relative to 1 + |b|.
double max_rel_error(const std::vector<float> &a, const std::vector<float> &b);

} // namespace whisper_test
