// The silero_vad model object, its tensor catalogue, the dense weights derived at load, and the two
// GGUF load hooks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/silero_vad/hparams.h"
#include "common/load/planned_model.h"
#include "weights.h"

struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace silero_vad {

extern const Arch arch;
extern const VadOps k_vad_ops;

constexpr const char *k_default_variant = "silero-vad-v6.2";

// The file's tensors, all F32.
struct Weights {
    ggml_tensor *stft_basis = nullptr; // {n_fft, 2 n_bins}
    ggml_tensor *enc_conv_weight[k_encoder_layers] = {};
    ggml_tensor *enc_conv_bias[k_encoder_layers] = {};
    ggml_tensor *lstm_weight_ih = nullptr;
    ggml_tensor *lstm_weight_hh = nullptr;
    ggml_tensor *lstm_bias_ih = nullptr;
    ggml_tensor *lstm_bias_hh = nullptr;
    ggml_tensor *head_weight = nullptr;
    ggml_tensor *head_bias = nullptr;
    // Derived at load.
    ggml_tensor *stft_basis_padded = nullptr; // {n_fft, 2 n_bins_padded}
    ggml_tensor *enc_dense_weight[k_encoder_layers] = {};
    ggml_tensor *enc_dense_bias[k_encoder_layers] = {};
    ggml_tensor *lstm_bias = nullptr; // bias_ih + bias_hh
};

// One tensor record of a legacy .bin file, kept between its two load steps.
struct BinRecord {
    uint64_t offset = 0; // file position of the payload
    int64_t n_elements = 1;
    int32_t type = 0; // 0 F32, 1 F16
    bool seen = false;
};

class Model : public load_common::PlannedModelWithDerived<HParams, Weights> {
  public:
    Model();
    ~Model() override;

    std::vector<float> w_hh_t;           // H rows of 4H gate weights
    std::vector<float> head_weight_host; // H
    float head_bias_value = 0.0f;
    std::string bin_path;
    std::vector<BinRecord> bin_records;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Binds the fifteen file tensors: VELORA_OK, or VELORA_ERR_GGUF_LOAD at the first missing or mis-shaped one.
velora_status bind_weights(ggml_context *ctx, const HParams &hp, Weights &w);

// The padded basis, the dense encoder matrices and biases, the summed LSTM bias and the host arrays;
// needs the backends and the file tensors' data. 0, or 7 when the derived buffer cannot be made.
velora_status build_derived_weights(Model &model);

// Backends (CPU unless a backend or device is asked for) and the file tensors' buffers; a NULL GGUF
// context means the legacy layout, whose tensors are all copied.
velora_status init_storage(Model &model, const velora_model_load_params *params, const std::string &path,
                           const gguf_context *gguf);

} // namespace silero_vad
} // namespace velora
