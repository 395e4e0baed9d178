// The granite5_ctc hyper-parameters: the conformer encoder with its subsampling blocks and CTC
// self-conditioning, the CTC blank and the stacked log-mel front end, read from the
// "stt.granite5_ctc." and "stt.frontend." keys and checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/frontend_keys.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace granite5_ctc {

struct Granite5CtcHParams {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers; // ascending
    int32_t blank_id = 0;
    FrontendHParams frontend; // the geometry, names, padding and dither; no pre-emphasis or band
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;
    int32_t stack_factor = 0;
};

// Reads the keys and checks them: 0, 1 for a NULL context, 4 after an ERROR line.
velora_status read_granite5_ctc_hparams(const gguf_context *ctx, Granite5CtcHParams &hp);

// Whether block `layer` halves the frame rate.
bool subsamples_at(const Granite5CtcHParams &hp, int32_t layer);

// Frames left after every subsampling block from t_enc encoder rows; 0 when a subsampling block
// meets fewer than two frames (the encoder refuses such a sequence).
int32_t frames_after_subsampling(const Granite5CtcHParams &hp, int32_t t_enc);

// The front-end values in the shared record the mel checks and configuration read.
FrontendHParams frontend_of(const Granite5CtcHParams &hp);

} // namespace granite5_ctc
} // namespace velora
