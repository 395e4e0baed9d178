// The voxtral_realtime model object and its loading from a GGUF file.
#pragma once

#include <cstdint>
#include <optional>

#include "arch.h"
#include "arch/voxtral_realtime/catalog.h"
#include "arch/voxtral_realtime/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"

namespace velora {
namespace voxtral_realtime {

extern const Arch arch;

constexpr const char *k_default_variant = "voxtral-mini-4b-realtime-2602";

// Silent audio tokens in front of every recording and stream.
constexpr int32_t k_left_pad_tokens = 32;

struct SpecialIds {
    int32_t bos = -1;
    int32_t streaming_pad = -1;
    int32_t eos = -1;
    int32_t left_pad_tokens = k_left_pad_tokens;
};

class Model : public llm::AudioLlmModel {
  public:
    Model();
    ~Model() override;

    HParams hparams;
    Weights weights;
    std::optional<MelFrontend> mel; // built by load_weights
    SpecialIds ids;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The family's fixed capabilities and feature bits.
void apply_family_invariants(velora_model &model);

} // namespace voxtral_realtime
} // namespace velora
