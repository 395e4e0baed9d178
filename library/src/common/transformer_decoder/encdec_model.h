// The model object of a conformer encoder-decoder family (cohere, canary): the tokenizer, the file's
// weights on their backend plan, the folded batch norms, the F32 pointwise copies and the log-mel
// front end; with the load steps both take around their own keys and catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arch.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "common/fastconformer/weights.h"
#include "common/load/conformer_model_load.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "weights.h"

namespace velora {
namespace transformer_decoder {

// Feature bit 3: the family decodes on a key/value cache.
constexpr uint32_t k_kv_cache_feature_bit = 1u << 3;

class EncDecModel : public velora_model {
  public:
    ~EncDecModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    ggml_context *weight_ctx = nullptr; // owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    DerivedTensors bn_fold; // the folded batch norms
    DerivedTensors pw_f32;  // F32 copies of the F16 pointwise-convolution weights
    std::optional<MelFrontend> mel;
};

// The variant (the file's, else `default_variant`), the family's invariants, the capability and
// language keys, then the tokenizer: VELORA_OK or the first failing status.
velora_status read_model_header(EncDecModel &m, const Loader &loader, const char *default_variant,
                                void (*invariants)(velora_model &));

// The decoder context the model publishes: positions, the prompt's tokens, 512 tokens kept free for
// generation, the audio per encoder frame and the cache elements per position. Not published while
// the positions or the frame duration are not positive.
struct TokenContext {
    int32_t max_positions = 0;
    int32_t prompt_tokens = 0;
    double ms_per_frame = 0.0;
    int32_t d_model = 0;
    int32_t n_layers = 0;
};
void publish_token_context(EncDecModel &m, const TokenContext &c);

// The NeMo log-mel front end of `fe`, then the file's tensors bound by `bind()` (the family's catalog
// over m.weight_ctx), the backends and the weights' data: VELORA_OK or the first failing status.
template <class Bind>
velora_status load_encoder_decoder_weights(EncDecModel &m, const Loader &loader, const velora_model_load_params *params,
                                           const FrontendHParams &fe, const char *caller, Bind bind) {
    const velora_status st = fastconformer::install_nemo_mel(fe, loader.gguf, loader.path, caller, m.mel);
    if (st != VELORA_OK) return st;
    return load_planned_weights(m, loader, params, caller, bind);
}

// Each block's batch norm folded into a scale and shift on the plan's last backend.
velora_status fold_encoder_batch_norm(EncDecModel &m, std::vector<fastconformer::Block> &blocks, int64_t d_model,
                                      const char *caller);

// F32 copies of the blocks' F16 pointwise-convolution weights when the primary backend is the CPU.
velora_status promote_encoder_pointwise(EncDecModel &m, std::vector<fastconformer::Block> &blocks, const char *caller);

} // namespace transformer_decoder
} // namespace velora
