// The voice-activity head over the encoder's subsampling stem: one speech probability per encoder
// frame, and the long-form run that cuts a recording at the pauses it finds.
#pragma once

#include "arch/parakeet/catalog.h"
#include "arch/parakeet/hparams.h"
#include "common/nn/conformer_stem.h"
#include "ggml.h"
#include "velora.h"

namespace velora {
namespace parakeet {

class ParakeetModel;
class ParakeetSession;

struct VadGraph {
    ggml_tensor *mel_in = nullptr;
    conformer::PreEncodeValidMasks masks; // with length masking only
    bool has_masks = false;
    ggml_tensor *pre_encode = nullptr;
    ggml_tensor *proj = nullptr;
    ggml_tensor *ctx_conv = nullptr;
    ggml_tensor *prob = nullptr; // [1, T]
    ggml_cgraph *graph = nullptr;
};

// A refused build logs and returns an empty record.
VadGraph build_vad_graph(ggml_context *ctx, const ParakeetWeights &w, const ParakeetHParams &hp, int n_mel_frames,
                         const char *backend_name);

// Recognises a recording longer than one segment piece by piece and merges the results in recording
// time. VELORA_OK (an all-silent recording leaves the result empty and not valid) or the first failure.
velora_status run_longform(ParakeetSession &s, const ParakeetModel &m, const float *pcm, int n_samples,
                           const velora_run_params *params);

} // namespace parakeet
} // namespace velora
