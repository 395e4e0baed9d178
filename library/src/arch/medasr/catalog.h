// The medasr tensor catalogue: the front-end tables, the subsampling, the conformer blocks, the
// output norm and the CTC projection, bound with their types and shapes checked.
#pragma once

#include <vector>

#include "arch/medasr/hparams.h"
#include "common/fastconformer/batch_norm_fold.h"
#include "ggml.h"

namespace velora {
namespace medasr {

struct MedAsrBlock {
    ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
    ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
    ggml_tensor *norm_conv = nullptr, *conv_pointwise1 = nullptr, *conv_depthwise = nullptr, *conv_pointwise2 = nullptr;
    ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr; // the folded batch norm, made at load
    ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr;
    ggml_tensor *norm_post = nullptr;
};

struct MedAsrWeights {
    ggml_tensor *mel_filterbank = nullptr; // [num_mels, n_fft / 2 + 1], frequency-bin-major
    ggml_tensor *window = nullptr;
    ggml_tensor *dense_0_w = nullptr, *dense_0_b = nullptr;
    ggml_tensor *conv_0_w = nullptr, *conv_0_b = nullptr;
    ggml_tensor *conv_1_w = nullptr, *conv_1_b = nullptr;
    ggml_tensor *dense_1_w = nullptr, *dense_1_b = nullptr;
    std::vector<MedAsrBlock> blocks;
    ggml_tensor *out_norm = nullptr;
    ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// The raw batch-norm statistics of one load, one entry per block, each pointing at its block's
// folded scale and shift: held by the load that binds them, so that loads never share them.
using RawBatchNorms = std::vector<fastconformer::BatchNormSlots>;

// Binds every tensor in catalogue order and records the blocks' batch-norm statistics in `norms`:
// VELORA_OK, VELORA_ERR_INVALID_ARGUMENT without a context, VELORA_ERR_GGUF_LOAD after the logged
// refusal of a tensor or of a layer count the file cannot hold.
velora_status build_medasr_weights(ggml_context *ctx, const MedAsrHParams &hp, MedAsrWeights &w, RawBatchNorms &norms);

} // namespace medasr
} // namespace velora
