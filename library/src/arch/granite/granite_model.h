// The granite_speech model object and its loading from a GGUF file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "arch.h"
#include "arch/granite/catalog.h"
#include "arch/granite/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"

namespace velora {
namespace granite {

extern const Arch arch;

constexpr const char *k_default_variant = "granite-speech";

// Ids of the chat pieces; the first three are required.
struct ChatTokens {
    int32_t audio = -1;         // "<|audio|>"
    int32_t end_of_text = -1;   // "<|end_of_text|>"
    int32_t pad = -1;           // "<|pad|>"
    int32_t start_of_role = -1; // "<|start_of_role|>"
    int32_t end_of_role = -1;   // "<|end_of_role|>"
};

class GraniteModel : public llm::AudioLlmModel {
  public:
    GraniteModel();
    ~GraniteModel() override;

    GraniteHParams hparams;
    GraniteWeights weights;
    ggml_context *bn_ctx = nullptr; // folded batch norms
    ggml_backend_buffer_t bn_buf = nullptr;
    std::optional<MelFrontend> mel; // built by load_weights
    ChatTokens chat;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

void apply_family_invariants(velora_model &model);

// 4 after "granite: tokenizer missing required piece \"%s\"" for the first required piece missing.
velora_status resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat);

} // namespace granite
} // namespace velora
