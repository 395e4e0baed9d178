// The gigaam run: front end, the encoder in one pass or in overlapping windows, the host decoder and
// the token result; and the batched run over a padded batch.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

namespace velora {
namespace gigaam {

class GigaamModel;
class GigaamSession;

// The largest encoder frame count encoded in one graph; longer inputs go in windows.
constexpr int k_max_window_frames = 625;
// Context frames on each side of a window's core.
constexpr int k_window_context = 50;

velora_status run(velora_session *s, const float *pcm, int n, const velora_run_params *params);
velora_status run_batch(velora_session *s, const float *const *pcm, const int *n, int count,
                        const velora_run_params *params);

// Window boundaries 0 = b0 < ... < bc = T for T encoder frames at max downsampling f; empty when the
// input is encoded whole (T up to 625).
std::vector<int> plan_windows(int T, int f);

// The language slot of a run: 0 for none or "auto", 1 + the code's index; -1 for an unknown code.
int language_slot(const GigaamModel &m, const velora_run_params *params);

// Encodes one mel block (band-major, n_mel frames) into `out` (frames x width floats).
velora_status encode_mel_slice(GigaamSession &s, const GigaamModel &m, const float *mel, int n_mel, int slot,
                               bool dumps, std::vector<float> &out, int &frames, int &width);

// The session's scheduler (made on first need) with the graph allocated on it.
velora_status alloc_encoder_graph(GigaamSession &s, const GigaamModel &m, struct ggml_cgraph *graph);

// Decodes `frames` encoder frames and fills the session's result (batch index -1 for a single run).
velora_status decode_and_populate(GigaamSession &s, const GigaamModel &m, const float *enc, int frames, int width,
                                  int batch_index);

// Whether a spinner thread keeps a host core busy while a graph computes on this backend kind.
bool keep_warm_enabled(int primary_kind);

} // namespace gigaam
} // namespace velora
