// The funasr_nano model object (the audio-LLM shape with the SAN-M encoder, the adaptor and the
// filter-bank front end) and the load hooks.
#pragma once

#include <optional>
#include <string>

#include "arch.h"
#include "arch/funasr_nano/catalog.h"
#include "arch/funasr_nano/hparams.h"
#include "common/audio/kaldi_fbank.h"
#include "common/llm/audio_llm.h"
#include "common/llm/decoder_weights.h"

namespace velora {
namespace funasr_nano {

extern const Arch arch;

constexpr const char *k_default_variant = "fun-asr-nano-2512";
// The one variant whose default is inverse text normalisation on.
constexpr const char *k_itn_variant = "fun-asr-mlt-nano-2512";

class FunAsrNanoModel : public llm::AudioLlmModel {
  public:
    FunAsrNanoModel();
    ~FunAsrNanoModel() override;

    FunAsrNanoHParams hparams;
    FunAsrNanoWeights weights;
    std::optional<KaldiFbankFrontend> frontend; // built by load_weights
    llm::ChatTokens chat;
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Sample rate 16000, no timestamps, no translation, the vocabulary, ITN and recognition bits.
void apply_family_invariants(velora_model &model);

} // namespace funasr_nano
} // namespace velora
