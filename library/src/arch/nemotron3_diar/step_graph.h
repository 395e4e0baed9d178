// The step graph of one chunk: the stacked mel frames' pre-encode, the transformer encoder over
// speaker cache, FIFO and window, and the sub-pixel upsampling head's speaker probabilities.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "velora.h"

namespace velora {
namespace nemotron3_diar {

class Nemotron3DiarModel;
class Nemotron3DiarSession;

struct StepGraph {
    ggml_cgraph *graph = nullptr;
    ggml_tensor *mel_in = nullptr;    // F32 [feat_in X, T_enc, 1]
    ggml_tensor *prev_in = nullptr;   // F32 [D, P, 1]; NULL when P = 0
    ggml_tensor *positions = nullptr; // I32 [T_enc + P]
    ggml_tensor *pre = nullptr;       // [D, T_enc]: the chunk embeddings
    ggml_tensor *probs = nullptr;     // [S, U (T_enc + P)]
    // The intermediates to write after the computation, in writing order (encoder dump only).
    std::vector<std::pair<std::string, ggml_tensor *>> dumps;
};

// Builds the graph in a fresh compute context of the session and allocates it on the session's
// scheduler (made on first use); 8 when the context, the scheduler or the allocation fails.
// `flash` chooses the attention form.
velora_status build_step_graph(Nemotron3DiarSession &s, const Nemotron3DiarModel &m, int32_t t_enc, int32_t p,
                               bool flash, bool dump, StepGraph &out);

} // namespace nemotron3_diar
} // namespace velora
