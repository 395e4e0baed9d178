// The canary_qwen model object, its loading from a GGUF file and its fixed chat prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arch.h"
#include "arch/canary_qwen/catalog.h"
#include "arch/canary_qwen/hparams.h"
#include "common/audio/mel.h"
#include "common/llm/audio_llm.h"

namespace velora {
namespace canary_qwen {

extern const Arch arch;

constexpr const char *k_default_variant = "canary-qwen-2.5b";
// Decoder positions every prompt keeps beside its audio: the text prompt and the least output.
constexpr int32_t k_prompt_overhead = 32;
constexpr int32_t k_generation_reserve = 256;

// Vocabulary ids of the chat-template pieces, -1 until resolved.
struct ChatTokens {
    int32_t im_start = -1;  // "<|im_start|>"
    int32_t im_end = -1;    // "<|im_end|>"
    int32_t user = -1;      // "user"
    int32_t assistant = -1; // "assistant"
};

class CanaryQwenModel : public llm::AudioLlmModel {
  public:
    CanaryQwenModel();
    ~CanaryQwenModel() override;

    CanaryQwenHParams hparams;
    CanaryQwenWeights weights;
    ggml_context *bn_ctx = nullptr; // the folded batch-norm scales and shifts
    ggml_backend_buffer_t bn_buffer = nullptr;
    std::optional<MelFrontend> mel; // built by load_weights
    ChatTokens chat;
    std::vector<int32_t> prompt_prefix_ids; // <|im_start|> "user\nTranscribe the following: "
    std::vector<int32_t> prompt_suffix_ids; // <|im_end|> "\n" <|im_start|> "assistant\n"
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// The family's fixed capabilities and feature bits.
void apply_family_invariants(velora_model &model);

// Longest audio whose prompt and least output fit the decoder's positions: 0 when a size is not
// positive or the positions hold no more than the overhead and the reserve.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams &hp);

// Longest audio whose encoder frames fit the encoder's position table (0: no limit).
int64_t encoder_max_audio_ms(const CanaryQwenHParams &hp);

// Resolves the four chat pieces in their order: 4 after "canary_qwen: chat-template piece \"%s\" not
// in tokenizer" for the first one missing.
velora_status resolve_chat_tokens(const Tokenizer &vocab, ChatTokens &chat);

// The text around the audio, tokenized once at load.
velora_status build_static_prompt_segments(CanaryQwenModel &m);

} // namespace canary_qwen
} // namespace velora
