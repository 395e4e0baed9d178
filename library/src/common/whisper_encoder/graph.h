// The graph of a whisper-style audio encoder over a log-mel window. The builder only describes the
// graph; the caller allocates it, fills the mel, computes and reads the output. A refused build logs
// and returns a record whose graph is NULL.
#pragma once

#include <vector>

#include "common/whisper_encoder/weights.h"
#include "ggml.h"

namespace velora {
namespace whisper_encoder {

// Intermediate tensors are found by their names (ggml_graph_get_tensor), for debug dumps and tests.
struct EncoderGraph {
    ggml_tensor *mel_in = nullptr; // F32 (mels, n_mel_frames): one frame's mels contiguous
    ggml_tensor *output = nullptr; // F32 (D, T_enc), the final normalised states
    std::vector<ggml_tensor *> block_outputs;
    ggml_cgraph *graph = nullptr;
};

// How the encoder frames take the position table.
enum class PositionRule {
    table_prefix, // the first T_enc rows, T_enc up to the table's length
    table_full,   // every row: T_enc must equal the table's length
};

struct EncoderGraphOptions {
    const char *log_name = "whisper encoder"; // opens the refusal lines
    PositionRule positions = PositionRule::table_prefix;
    // Windows encoded side by side: the mel input is (mels, n_mel_frames, n_windows), every window
    // takes the same position rows and attends only to itself, and the output is (D, T_enc x
    // n_windows), window-major. 1 builds the single-window graph.
    int n_windows = 1;
};

// The encoder over n_mel_frames per window (even; T_enc = n_mel_frames / 2 as the position rule
// allows).
EncoderGraph build_encoder(ggml_context *ctx, const EncoderWeights &w, const EncoderHParams &hp, int n_mel_frames,
                           bool flash, const EncoderGraphOptions &opts = {});

} // namespace whisper_encoder
} // namespace velora
