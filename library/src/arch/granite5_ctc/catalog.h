// The granite5_ctc weight catalog: the shared granite conformer under this family's tensor names
// (each block's two folded batch-norm handles are made at load), then the front end's filter bank
// and window.
#pragma once

#include "arch/granite5_ctc/hparams.h"
#include "common/granite_conformer/encoder.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace granite5_ctc {

struct Granite5CtcWeights {
    granite_conformer::EncoderWeights enc; // input linear, CTC projection and bypass, blocks
    ggml_tensor *mel_filterbank = nullptr; // [n_fft / 2 + 1, num_mels]
    ggml_tensor *window = nullptr;         // [win_length]
};

// The geometry the shared conformer binds and folds with: no concatenated block outputs.
granite_conformer::EncoderGeometry encoder_geometry(const Granite5CtcHParams &hp);

// Binds the catalog in order: 1 for a NULL context, 4 at the first rejected tensor.
velora_status build_granite5_ctc_weights(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w);

} // namespace granite5_ctc
} // namespace velora
