// The sortformer tensor catalog: the FastConformer encoder (parakeet's block layout), the encoder
// projection, the post-norm transformer blocks and the speaker heads; and the diarizer a parakeet
// file embeds under a name prefix.
#pragma once

#include <vector>

#include "common/fastconformer/hparams.h"
#include "common/fastconformer/weights.h"
#include "common/sortformer_core/hparams.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace sortformer {

struct SortformerTfBlock {
    ggml_tensor *norm_1_w = nullptr, *norm_1_b = nullptr;
    ggml_tensor *q_w = nullptr, *q_b = nullptr;
    ggml_tensor *k_w = nullptr, *k_b = nullptr;
    ggml_tensor *v_w = nullptr, *v_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *norm_2_w = nullptr, *norm_2_b = nullptr;
    ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr;
    ggml_tensor *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerWeights {
    ggml_tensor *encoder_proj_w = nullptr, *encoder_proj_b = nullptr;
    std::vector<SortformerTfBlock> blocks;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *single_spk_head_w = nullptr, *single_spk_head_b = nullptr;
    ggml_tensor *spk_head_w = nullptr, *spk_head_b = nullptr; // bound and checked, used by no graph
};

// A diarizer inside a parakeet file: its tensors live in the host model's weight context.
struct SortformerEmbedded {
    SortformerHParams hparams;
    fastconformer::EncoderHParams encoder;
    fastconformer::EncoderWeights encoder_weights;
    SortformerWeights weights;
};

// Binds the head catalog (names after `prefix`, NULL: none): VELORA_ERR_INVALID_ARGUMENT for a NULL
// context, VELORA_ERR_GGUF_LOAD after one error line for a missing or mis-shaped tensor, else VELORA_OK.
velora_status build_sortformer_weights(ggml_context *ctx, const SortformerHParams &hp, SortformerWeights &w,
                                       const char *prefix);

// Binds the FastConformer encoder tensors with their type and shape checks.
velora_status bind_sortformer_encoder(ggml_context *ctx, const fastconformer::EncoderHParams &enc,
                                      fastconformer::EncoderWeights &w, const char *prefix);

// Reads the diarizer's hyper-parameters from the host file and binds its prefixed tensors:
// VELORA_ERR_INVALID_ARGUMENT for a NULL context, else the reader's or a binder's status.
velora_status init_embedded_diarizer(const gguf_context *gguf, ggml_context *weights, const char *prefix,
                                     SortformerEmbedded &out);

// Folds the embedded encoder's batch norms into a context and buffer the caller keeps.
velora_status fuse_embedded_diar_bn(SortformerEmbedded &diar, ggml_backend_t backend, ggml_context **out_ctx,
                                    ggml_backend_buffer_t *out_buf);

} // namespace sortformer
} // namespace velora
