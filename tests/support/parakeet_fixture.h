// Parakeet model files for tests: a FastConformer encoder with a TDT, RNN-T or CTC head at a small
// seeded geometry, a hand-made SentencePiece vocabulary, and hooks to edit keys and set tensor values.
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

struct ParakeetProfile {
    std::string head = "tdt"; // "tdt", "rnnt", "ctc"
    int n_layers = 2;
    int d_model = 32;
    int n_heads = 4;
    int d_ff = 64;
    int conv_kernel = 9;
    int channels = 16;
    int num_mels = 80;
    int pred_hidden = 16;
    int pred_layers = 1;
    int joint_hidden = 24;
    int n_pieces = 0; // 0: the hand-made vocabulary only; more: filler pieces up to this count
    std::vector<int32_t> durations{0, 1, 2, 3, 4};
    std::string style = "regular"; // att_context_style
    int att_left = -1;
    int att_right = -1;
    bool write_att_context = false; // write att_context_left / right keys
    std::string conv_norm = "batch_norm";
    bool use_bias = true;
    bool xscaling = false;
    bool pointwise_2d = false;                // store pointwise convolutions as 2-D linear weights
    ggml_type pointwise_type = GGML_TYPE_F32; // of the [1, D, 2D] conv kernels
    ggml_type matrix_type = GGML_TYPE_F32;    // linear weights
    // A language-prompt MLP over this dictionary (none when empty); prompts = max index + 1.
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int prompt_hidden = 16;

    // Two blocks, width 32, 4 heads, 80 mels, a 1-layer predictor of 16.
    static ParakeetProfile compact(const std::string &head = "tdt");
    // The 110M-class FastConformer (17 blocks, width 512, 8 heads, 1024 pieces, predictor 640).
    static ParakeetProfile small_110m(const std::string &head = "tdt");
};

class ParakeetFixture {
  public:
    struct TensorSpec {
        std::string name;
        std::vector<int64_t> ne;
        ggml_type type;
    };
    struct Options {
        bool with_tensors = true;
        std::set<std::string> omit_keys;
        std::set<std::string> omit_tensors;
        std::map<std::string, ggml_type> types;             // storage type overrides
        std::map<std::string, std::vector<float>> values;   // values in place of the random ones
        std::map<std::string, std::vector<int64_t>> shapes; // shape overrides
        std::function<void(GgufFixture &)> edit;            // after the standard keys
    };

    explicit ParakeetFixture(ParakeetProfile profile, uint32_t seed = 1);

    const ParakeetProfile &profile() const { return profile_; }
    const std::vector<TensorSpec> &tensors() const { return specs_; }
    // Tokenizer pieces (the blank is the id after the last piece).
    const std::vector<std::string> &pieces() const { return pieces_; }
    int vocab() const { return static_cast<int>(pieces_.size()) + 1; } // predictor vocabulary with blank
    int32_t piece_id(const std::string &piece) const;
    // Random values of a tensor as written (before the storage type's round trip).
    std::vector<float> values(const std::string &name) const;

    bool write(const std::string &path, const Options &options) const;
    bool write(const std::string &path) const { return write(path, Options{}); }

  private:
    void add(const std::string &name, std::vector<int64_t> ne, ggml_type type);

    ParakeetProfile profile_;
    uint32_t seed_;
    std::vector<std::string> pieces_;
    std::vector<TensorSpec> specs_;
};

} // namespace velora_test
