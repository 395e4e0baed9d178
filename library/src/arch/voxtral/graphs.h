// The voxtral encoder and projector graph over one window of log-mel frames. The decoder's graphs are
// the audio-LLM kit's (common/llm/decoder.h) over the view of catalog.h.
#pragma once

#include <vector>

#include "arch/voxtral/catalog.h"
#include "arch/voxtral/hparams.h"
#include "ggml.h"

namespace velora {
namespace voxtral {

struct VoxtralEncoderGraph {
    ggml_tensor *input = nullptr;    // "enc.mel.in" F32 [mel bins, frames], one frame's bins contiguous
    ggml_tensor *output = nullptr;   // "proj.out" F32 [hidden, N_tok], the window's audio embeddings
    ggml_tensor *enc_out = nullptr;  // "enc.out" F32 [d_model, frames / 2]
    ggml_tensor *proj_out = nullptr; // the output
    std::vector<ggml_tensor *> block_outputs;
    ggml_cgraph *graph = nullptr;
};

// The window's frame count must be 2 x max_source_positions; an empty record (graph NULL) after an
// ERROR line otherwise.
VoxtralEncoderGraph build_encoder_graph(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                        int n_mel_frames, bool use_flash);

// Every one of n_windows windows in one graph: input "enc.mel.in.batched" F32 [mel bins, frames,
// windows], output "proj.out.batched" F32 [hidden, N_tok, windows]; only the input, the output and
// the graph are set. Flash attention only; an empty record after an ERROR line otherwise.
VoxtralEncoderGraph build_encoder_graph_batched(ggml_context *ctx, const VoxtralWeights &w, const VoxtralHParams &hp,
                                                int n_mel_frames, int n_windows, bool use_flash);

} // namespace voxtral
} // namespace velora
