// Writes files in the legacy single-file whisper layout for tests: the magic, eleven header words,
// the mel filter bank, the vocabulary and tensor records (F32/F16/quantized payloads made by ggml),
// all little-endian without padding. Every part can be changed, and bytes() can be cut or patched to
// make damaged files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace velora_test {

struct WhisperBinTensor {
    std::string name;
    int32_t ttype;
    std::vector<int32_t> ne; // ne[0] first; its size is the record's n_dims
    std::string payload;     // raw bytes as stored
};

class WhisperBinFixture {
  public:
    // A tiny geometry that passes every header rule: n_vocab 51864, one layer each side, 80 mels.
    WhisperBinFixture();

    // Header words in file order.
    int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
    int32_t filter_n_mel = -1; // -1: n_mels
    int32_t filter_n_fft = 201;
    std::vector<float> mel_filters; // empty: filter_n_mel x filter_n_fft seeded values
    std::vector<std::string> vocab; // default: three tokens
    int32_t vocab_count = -1;       // the count word written; -1: vocab.size()
    std::vector<WhisperBinTensor> tensors;

    // A tensor whose payload holds `values` converted to the type (quantized types through ggml).
    WhisperBinFixture &add_tensor(const std::string &name, ggml_type type, const std::vector<int32_t> &ne,
                                  const std::vector<float> &values);
    // Random values in [-0.5, 0.5] seeded by the name.
    WhisperBinFixture &add_random_tensor(const std::string &name, ggml_type type, const std::vector<int32_t> &ne);
    // A record with any header values and payload, valid or not.
    WhisperBinFixture &add_raw_tensor(const std::string &name, int32_t ttype, const std::vector<int32_t> &ne,
                                      const std::string &payload);

    // The mel filter values written (after defaults are filled in).
    std::vector<float> written_mel_filters() const;

    std::string bytes() const;
    // Writes bytes() (or `bytes` when given) to path; false on failure.
    bool write(const std::string &path) const;
    static bool write_bytes(const std::string &path, const std::string &bytes);

    // Byte offset in bytes() where the tensor records begin.
    size_t tensors_offset() const;
};

// Little-endian 32-bit words as bytes.
std::string le_i32(int32_t v);
std::string le_u32(uint32_t v);

} // namespace velora_test
