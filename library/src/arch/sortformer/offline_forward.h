// A debug pass of the sortformer model over a whole clip at once, for comparing its intermediate
// tensors with a reference; it changes no result.
#pragma once

#include <cstdint>

#include "velora.h"

namespace velora {
namespace sortformer {

class SortformerModel;
class SortformerSession;

// The whole-input FastConformer encoder over the session's offline mel (n_mels x n_frames, bin-major),
// then the projection, the transformer and the speaker head; dumps "enc.mel.in",
// "enc.fastconformer.out", "enc.encoder_proj.out", "enc.transformer.out" and "diar.preds_offline".
// VELORA_OK; VELORA_ERR_OUT_OF_MEMORY (context, allocation), VELORA_ERR_GGUF_LOAD (graph),
// VELORA_ERR_BACKEND (scheduler, computation).
velora_status offline_debug_forward(SortformerSession &s, const SortformerModel &m, int32_t n_mels, int32_t n_frames);

} // namespace sortformer
} // namespace velora
