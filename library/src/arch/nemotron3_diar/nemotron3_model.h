// The nemotron3 diarizer model: its tensor catalogue, the loading hooks with the precision policy,
// and the hook and diarize-operation tables.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "arch.h"
#include "arch/nemotron3_diar/hparams.h"
#include "backend_plan.h"
#include "common/audio/mel.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model.h"

namespace velora {
namespace nemotron3_diar {

extern const Arch arch;
extern const DiarizeOps k_diarize_ops;

struct Nemotron3DiarBlock {
    ggml_tensor *norm_1_w = nullptr;
    ggml_tensor *norm_1_b = nullptr;
    ggml_tensor *qkv_w = nullptr; // [D, 3D], no bias
    ggml_tensor *out_w = nullptr;
    ggml_tensor *out_b = nullptr;
    ggml_tensor *norm_2_w = nullptr;
    ggml_tensor *norm_2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr;
    ggml_tensor *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr;
    ggml_tensor *ff_out_b = nullptr;
};

struct Nemotron3DiarWeights {
    ggml_tensor *window = nullptr;
    ggml_tensor *mel_filterbank = nullptr;
    ggml_tensor *pre_encode_w = nullptr;
    ggml_tensor *embed_norm_w = nullptr;
    ggml_tensor *embed_norm_b = nullptr;
    std::vector<Nemotron3DiarBlock> blocks;
    ggml_tensor *final_norm_w = nullptr;
    ggml_tensor *final_norm_b = nullptr;
    ggml_tensor *encoder_proj_w = nullptr;
    ggml_tensor *encoder_proj_b = nullptr;
    ggml_tensor *upsample_conv_w = nullptr; // [3, H, U H]
    ggml_tensor *upsample_conv_b = nullptr;
    ggml_tensor *fc1_w = nullptr;
    ggml_tensor *fc1_b = nullptr;
    ggml_tensor *head_w = nullptr;
    ggml_tensor *head_b = nullptr;
    ggml_tensor *sil_emb = nullptr;
};

class Nemotron3DiarModel : public velora_model {
  public:
    Nemotron3DiarModel();
    ~Nemotron3DiarModel() override;

    // A diarizer has no vocabulary.
    const Tokenizer *tokenizer() const override { return nullptr; }

    Nemotron3DiarHParams hparams;
    Nemotron3DiarWeights weights;
    ggml_context *weight_ctx = nullptr; // owned: every tensor of the file
    BackendPlan plan;
    ggml_backend_buffer_t weight_buffer = nullptr;
    ggml_context *promoted_ctx = nullptr; // F32 twins of promoted weights
    ggml_backend_buffer_t promoted_buffer = nullptr;
    std::vector<float> sil_emb; // D floats
    bool flash_attn = false;
    std::optional<MelFrontend> mel;
};

// Each catalogue tensor by name: its first three extents as listed (a negative one unchecked) and every
// further extent 1, vectors and the silence embedding F32, matrices of a type a product takes; 4 after
// the first refusal, its handle cleared.
velora_status build_weights(ggml_context *ctx, const Nemotron3DiarHParams &hp, Nemotron3DiarWeights &w);

// F32 twins of the listed tensors on `backend`, the handles repointed at them; 0 for an empty list,
// 8 when the context or buffer cannot be made, 4 for a type without a conversion to float.
velora_status promote_to_f32(const std::vector<ggml_tensor **> &slots, ggml_backend_t backend, ggml_context *&out_ctx,
                             ggml_backend_buffer_t &out_buffer);

// The weights the precision policy promotes on a primary backend of `primary_kind`.
std::vector<ggml_tensor **> promotion_list(Nemotron3DiarWeights &w, int primary_kind);

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Slot 2 (diarize) with kind "N3DD", for a model.
bool accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind);

} // namespace nemotron3_diar
} // namespace velora
