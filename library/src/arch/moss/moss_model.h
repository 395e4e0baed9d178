// The moss model object and its loading from a GGUF file.
#pragma once

#include <optional>
#include <string>

#include "arch.h"
#include "arch/moss/catalog.h"
#include "arch/moss/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"

namespace velora {
namespace moss {

extern const Arch arch;

constexpr const char *k_default_variant = "moss-transcribe-diarize";

class MossModel : public llm::AudioLlmModel {
  public:
    MossModel();
    ~MossModel() override;

    MossHParams hparams;
    MossWeights weights;
    std::optional<MelFrontend> mel; // built by load_weights
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, segment timestamps, no translation, feature bit 3 and diarization.
void apply_family_invariants(velora_model &model);

// Whether vocabulary terms can be placed in the prompt: the default suffix is exactly the
// instruction's head tokens, the encoded instruction text and its tail tokens.
bool moss_supports_hotwords(const MossModel &m);

// Maximum audio and the LLM-context block.
void apply_context_limits(velora_model &model, const MossHParams &hp);

} // namespace moss
} // namespace velora
