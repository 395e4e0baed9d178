// The legacy Silero ".bin" layout: a header naming the 16 kHz model and its version, the standard
// geometry, and fifteen tensor records under names of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "velora.h"

namespace velora {
namespace silero_vad {

// One row of the record table: the .bin name, the model tensor, rank and dimensions innermost first.
struct BinTensor {
    const char *bin_name;
    const char *model_name;
    int rank;
    int64_t dims[3];
};

constexpr int k_bin_tensor_count = 15;
extern const BinTensor k_bin_tensors[k_bin_tensor_count];

// A file read front to back with a count of the bytes not yet read (-1 when it cannot be opened,
// so every read fails).
class BinReader {
  public:
    explicit BinReader(const std::string &path);
    bool u32(uint32_t &out);
    bool bytes(void *out, size_t n);
    bool skip(uint64_t n);
    bool seek(uint64_t offset);
    uint64_t position() const { return size_ - static_cast<uint64_t>(remaining); }

    int64_t remaining = -1;

  private:
    std::ifstream in_;
    uint64_t size_ = 0;
};

// Whether the first bytes are the legacy magic, the format word 10 and the tag "silero-16k".
bool claims_legacy_file(const unsigned char *head, size_t n);

// Parses the header and the record table into a new model without tensors: VELORA_OK, or
// VELORA_ERR_GGUF_LOAD.
velora_status load_from_bin_header(const char *path, velora_model **out);

// Copies the records into F32 tensors and builds the derived weights.
velora_status load_from_bin_weights(const velora_model_load_params *params, velora_model *model);

} // namespace silero_vad
} // namespace velora
