// The voxtral model object and its loading from a GGUF file.
#pragma once

#include <cstdint>
#include <optional>

#include "arch.h"
#include "arch/voxtral/catalog.h"
#include "arch/voxtral/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"
#include "common/text/tokenizer.h"

namespace velora {
namespace voxtral {

extern const Arch arch;

constexpr const char *k_default_variant = "voxtral-mini-3b-2507";

// The ids the prompts are made of, -1 until resolved.
struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;        // "[INST]"
    int32_t begin_audio = -1; // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;    // "[/INST]"
    int32_t transcribe = -1;  // "[TRANSCRIBE]"
    int32_t eos = -1;
};

class VoxtralModel : public llm::AudioLlmModel {
  public:
    VoxtralModel();
    ~VoxtralModel() override;

    VoxtralHParams hparams;
    VoxtralWeights weights;
    std::optional<MelFrontend> mel; // built by load_weights
    PromptSpecials specials;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The family's fixed capabilities and feature bits.
void apply_family_invariants(velora_model &model);

// The control tokens of the prompts: 4 after the line naming the first missing.
velora_status resolve_specials(const Tokenizer &vocab, const VoxtralHParams &hp, PromptSpecials &out);

} // namespace voxtral
} // namespace velora
