// Whisper model files for tests: a GGUF and a legacy ".bin" holding the same seeded random weights,
// at the real tiny or base geometry or at a compact one, with the real special-token layout.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/gguf_fixture.h"

namespace velora_test {

struct WhisperProfile {
    std::string variant;
    int n_audio_layer = 0;
    int n_text_layer = 0;
    int n_state = 0; // encoder and decoder width
    int n_head = 0;
    int n_mels = 80;
    int n_audio_ctx = 0; // encoder positions; a window is 2 * n_audio_ctx mel frames
    int n_text_ctx = 0;
    int n_vocab = 51865;

    // 4 layers each, width 384, 6 heads, 1500 / 448 positions.
    static WhisperProfile tiny();
    // 6 layers each, width 512, 8 heads.
    static WhisperProfile base();
    // 2 layers each, width 64, 4 heads, 1 s windows (50 encoder positions), 64 decoder positions.
    static WhisperProfile compact();

    int window_frames() const { return 2 * n_audio_ctx; }
    int window_samples() const { return window_frames() * 160; }
};

// The special token ids of a vocabulary size (51864 English-only, 51865 and 51866 multilingual).
struct WhisperTokens {
    int32_t eot, sot, first_language, translate, transcribe, start_of_lm, prev, nospeech, notimestamps, timestamp_begin;
    int32_t n_languages;
    bool multilingual;
};
WhisperTokens whisper_tokens(int n_vocab);

// The 100 language codes in token order.
const std::vector<std::string> &whisper_language_codes();

class WhisperFixture {
  public:
    struct TensorSpec {
        std::string name;   // catalog name
        std::string legacy; // ".bin" name; empty for the front-end tables
        std::vector<int64_t> ne;
        ggml_type type;
    };

    struct GgufOptions {
        bool with_tensors = true;
        std::set<std::string> omit_keys;
        std::set<std::string> omit_tensors;
        std::map<std::string, ggml_type> types;  // per-tensor storage type overrides
        std::function<void(GgufFixture &)> edit; // after the standard keys
    };

    struct BinOptions {
        std::set<std::string> omit_tensors;      // legacy names
        std::vector<std::string> extra_tensors;  // written as F32 [4]
        std::vector<std::string> repeat_tensors; // legacy names written twice
    };

    // Matrices (and the token embedding) in matrix_type; the convolutions in F32 for an F32 model,
    // else F16; everything else F32.
    explicit WhisperFixture(WhisperProfile profile, ggml_type matrix_type = GGML_TYPE_F32, uint32_t seed = 1);

    const WhisperProfile &profile() const { return profile_; }
    const WhisperTokens &tokens() const { return tokens_; }
    const std::vector<TensorSpec> &tensors() const { return specs_; }
    const TensorSpec &spec(const std::string &name) const;

    // The generated values of a catalog tensor (before conversion to its storage type).
    std::vector<float> values(const std::string &name) const;
    // The values a loaded model holds: after the storage type's round trip.
    std::vector<float> stored_values(const std::string &name) const;

    bool write_gguf(const std::string &path, const GgufOptions &options) const;
    bool write_gguf(const std::string &path) const { return write_gguf(path, GgufOptions{}); }
    bool write_bin(const std::string &path, const BinOptions &options) const;
    bool write_bin(const std::string &path) const { return write_bin(path, BinOptions{}); }

    // Pieces of the byte-level vocabulary (ids 0 .. n_vocab - 1) and their raw bytes (ids below eot).
    std::vector<std::string> gguf_pieces() const;
    std::vector<std::string> raw_pieces() const;

  private:
    void add_spec(const std::string &name, const std::string &legacy, std::vector<int64_t> ne, ggml_type type);

    WhisperProfile profile_;
    WhisperTokens tokens_;
    ggml_type matrix_type_;
    uint32_t seed_;
    std::vector<TensorSpec> specs_;
    std::map<std::string, size_t> index_;
};

} // namespace velora_test
