// The whisper encoder is the whisper-style encoder kit's, with its own tensor names and the first
// T_enc rows of the position table.
#include "arch/whisper/graphs.h"

namespace velora {
namespace whisper {

WhisperEncoderGraph build_encoder_graph(ggml_context *ctx, const WhisperWeights &w, const WhisperHParams &hp,
                                        int n_mel_frames, bool flash) {
    return whisper_encoder::build_encoder(ctx, w, hp.encoder, n_mel_frames, flash);
}

} // namespace whisper
} // namespace velora
