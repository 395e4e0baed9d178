// The whisper model object and its loading from a GGUF file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "arch.h"
#include "arch/whisper/bin_loader.h"
#include "arch/whisper/catalog.h"
#include "arch/whisper/hparams.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace whisper {

extern const Arch arch;

class WhisperModel : public velora_model {
  public:
    WhisperModel();
    ~WhisperModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    WhisperHParams hparams;
    WhisperWeights weights;
    ggml_context *weight_ctx = nullptr; // tensor metadata of every weight; owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    // Legacy ".bin" models only.
    std::string legacy_path;
    std::vector<bin_loader::BinStreamSlot> legacy_slots;
    std::vector<float> legacy_mel_filters;
    // The model's languages in model order, and their language token ids (language detection only).
    std::vector<std::string> language_codes;
    std::vector<int32_t> language_token_ids;
    std::optional<MelFrontend> mel; // engaged once the weights are loaded
};

velora_status whisper_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status whisper_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The family's fixed capabilities and feature bits.
void apply_family_invariants(velora_model &model);

// (Re)builds the log-mel front end from the record; an empty list lets the front end derive it.
velora_status install_mel_from_buffers(const WhisperHParams &hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend> &mel);

} // namespace whisper
} // namespace velora
