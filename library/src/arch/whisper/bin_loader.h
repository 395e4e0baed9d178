// The legacy single-file whisper layout: parsing and validation without any backend, and the later
// copy of tensor payloads into tensors that the whisper family allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "velora.h"

namespace velora {
namespace bin_loader {

constexpr uint32_t k_whisper_bin_magic = 0x67676d6c;
constexpr int32_t k_whisper_bin_n_fft = 201;

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0; // ggml type
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0; // file position of the payload
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool multilingual = false;
    int32_t n_languages = 0;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> mel_filters; // filter_n_mel x 201, row-major
    std::vector<std::string> vocab; // token id = position
    std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
    ggml_tensor *dst = nullptr; // allocated in a backend buffer
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

// Payload size of a tensor of that type and shape: 0 when the first dimension is not a whole number
// of blocks; saturates at UINT64_MAX when the size does not fit in 64 bits.
uint64_t tensor_nbytes(int32_t type, const int64_t ne[4]);

// 0, 1 NULL path, 3 missing file, 5 no known whisper geometry, 4 any other fault (each logged).
velora_status parse_whisper_bin(const char *path, WhisperBinModel &out);

// Copies each slot's payload into its tensor, in order; the first failure (4, logged with the
// caller name) stops the copy.
velora_status stream_tensor_data_from_bin(const std::string &path, const std::vector<BinStreamSlot> &slots,
                                          const char *caller);

} // namespace bin_loader
} // namespace velora
