// The qwen3_asr model object and its loading from a GGUF file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "arch.h"
#include "arch/qwen3_asr/catalog.h"
#include "arch/qwen3_asr/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"
#include "common/llm/decoder_weights.h"

namespace velora {
namespace qwen3_asr {

extern const Arch arch;

constexpr const char *k_default_variant = "qwen3-asr";

using ChatTokens = llm::ChatTokens;

class QwenAsrModel : public llm::AudioLlmModel {
  public:
    QwenAsrModel();
    ~QwenAsrModel() override;

    QwenAsrHParams hparams;
    QwenAsrWeights weights;
    std::optional<MelFrontend> mel; // built by load_weights
    ChatTokens chat;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The family's fixed capabilities and feature bits.
void apply_family_invariants(velora_model &model);

// Maximum audio and the LLM-context block from the decoder's positions and the front end's hop.
void apply_context_limits(velora_model &model, const QwenAsrHParams &hp);

} // namespace qwen3_asr
} // namespace velora
