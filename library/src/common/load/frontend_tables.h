// A model file's own front-end tables, which a mel front end uses in place of the ones it derives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/audio/mel.h"
#include "velora.h"

struct gguf_context;

namespace velora {
namespace load_common {

// "frontend.mel_filterbank" (num_mels x (n_fft / 2 + 1) values) into `filterbank` and
// "frontend.window" (win_length values) into `window`, where the file holds them (an absent one
// leaves its vector as it was). 0, or 4 after the reader's line under `caller` when either is there
// but unreadable.
velora_status read_frontend_tables(const gguf_context *gguf, const std::string &path, int32_t num_mels, int32_t n_fft,
                                   int32_t win_length, const char *caller, std::vector<float> &filterbank,
                                   std::vector<float> &window);

// The same at the sizes of `cfg`, into its filterbank and window coefficients.
velora_status read_frontend_tables(const gguf_context *gguf, const std::string &path, const char *caller,
                                   MelConfig &cfg);

} // namespace load_common
} // namespace velora
