// The ecapa_tdnn model object, its label table and front end, and the two load hooks.
#pragma once

#include <optional>
#include <string>

#include "arch.h"
#include "arch/ecapa_tdnn/catalog.h"
#include "arch/ecapa_tdnn/hparams.h"
#include "common/audio/mel.h"
#include "common/load/planned_model.h"
#include "langid_labels.h"
#include "weights.h"

struct gguf_context;

namespace velora {
namespace ecapa_tdnn {

extern const Arch arch;
extern const LangidOps k_langid_ops;

constexpr const char *k_default_variant = "lang-id-voxlingua107-ecapa";

class Model : public load_common::PlannedModelWithDerived<HParams, Weights> {
  public:
    Model();
    ~Model() override;

    LangidLabels labels;
    std::optional<MelFrontend> mel; // built by load_weights
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Reads every weight that is not mapped from the file, Q8_0 weights bound as F16 widened on the
// way.
velora_status stream_weights(const std::string &path, const gguf_context *gguf, ggml_context *ctx,
                             const load_common::WeightStorage &storage);

// "blk.0.conv.weight.im2col" from the loaded block-0 kernel: 0, or VELORA_ERR_OUT_OF_MEMORY.
velora_status build_derived_weights(Model &model);

} // namespace ecapa_tdnn
} // namespace velora
