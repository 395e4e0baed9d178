// The medasr model object and its loading hooks.
#pragma once

#include <optional>

#include "arch.h"
#include "arch/medasr/catalog.h"
#include "arch/medasr/hparams.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace medasr {

extern const Arch arch;

class MedAsrModel : public velora_model {
  public:
    MedAsrModel();
    ~MedAsrModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    MedAsrHParams hparams;
    MedAsrWeights weights;
    ggml_context *weight_ctx = nullptr; // owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context *bn_fold_ctx = nullptr; // the folded batch norms
    ggml_backend_buffer_t bn_fold_buffer = nullptr;
    std::optional<MelFrontend> mel;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000; language detection, translation and streaming off; token timestamps; feature
// bit 3.
void apply_family_invariants(velora_model &model);

// The front end of the file: no padding, the file's window and filter bank (stored frequency-bin-major,
// transposed here to one row of n_fft / 2 + 1 weights per mel band), the natural log over the file's
// floor, no normalisation.
MelConfig medasr_mel_config(const MedAsrHParams &hp, const std::vector<float> &window,
                            const std::vector<float> &filterbank_bin_major);

// The batch-norm epsilon: torch's BatchNorm1d default, which the checkpoints keep. The file has no key
// for it ("stt.medasr.encoder.layer_norm_eps" is the layer norms' own).
constexpr float k_batch_norm_eps = 1e-5f;

} // namespace medasr
} // namespace velora
