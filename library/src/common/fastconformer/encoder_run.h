// One clip through a FastConformer family's encoder graph on the session's scheduler, its output
// copied to the host; with the encoder-length rules the run checks first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "backend_plan.h"
#include "common/fastconformer/encoder_graph.h"
#include "ggml.h"
#include "session.h"
#include "velora.h"

namespace velora {
namespace fastconformer {

// Encoder frames of n mel frames: ceil(n / f) for a power of two f (stride-2 stages), n / f for any
// other factor, n for 1; 0 when n or f is not positive.
int predict_encoder_frames(int n_mel_frames, int subsampling_factor);

// Whether T encoder frames exceed pos_emb_max_len (0: no limit); logged under `tag` with the clip
// index when clip >= 0, the maximum audio length in seconds from max_audio_ms.
bool encoder_too_long(int32_t T, int32_t pos_emb_max_len, int64_t max_audio_ms, const char *tag, int clip);

// The family's encoder graph: its mel and position inputs, output (width, T) and attention geometry.
struct EncoderRunIO {
    ggml_tensor *mel_in = nullptr;
    ggml_tensor *pos_emb = nullptr; // may be NULL
    ggml_tensor *output = nullptr;
    ggml_cgraph *graph = nullptr;
    AttentionGeometry geometry;
};

struct EncoderRunSetup {
    const char *family = "";
    const char *tag = "";          // opens the messages
    const char *context_what = ""; // "<tag>: <context_what> — out of memory."
    const char *compute_what = ""; // "<tag>: <compute_what> (%d)"
    uint64_t ctx_bytes = 0;
    int32_t d_model = 0; // width of the relative-position table
};

// Builds (through `build`), allocates and computes the encoder over `mel`, filling the position
// table when the graph has one, `dump` seeing the computed graph; the output's T rows into `out`.
// VELORA_OK, VELORA_ERR_GGUF_LOAD (refused build or degenerate output), VELORA_ERR_OUT_OF_MEMORY or
// VELORA_ERR_BACKEND, each after its line.
velora_status run_encoder_to_host(SessionCore &s, const BackendPlan &plan, const EncoderRunSetup &setup,
                                  const std::function<EncoderRunIO(ggml_context *ctx)> &build,
                                  const std::vector<float> &mel, std::vector<float> &pos_table,
                                  std::vector<float> &inv_freq, const std::function<void(ggml_cgraph *)> &dump,
                                  std::vector<float> &out, int32_t &T);

} // namespace fastconformer
} // namespace velora
