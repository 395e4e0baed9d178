// The sava model object: hyper-parameters, tensor handles, the host front-end tables, the turn
// information it publishes, and the two GGUF load hooks.
#pragma once

#include <string>
#include <vector>

#include "arch.h"
#include "arch/sava/hparams.h"
#include "common/load/planned_model.h"
#include "weights.h"

struct ggml_context;
struct ggml_tensor;
struct gguf_context;

namespace velora {
namespace sava {

extern const Arch arch;
extern const VadOps k_vad_ops;
extern const TurnOps k_turn_ops;

struct AttnWeights {
    ggml_tensor *norm = nullptr;
    ggml_tensor *qkv = nullptr;
    ggml_tensor *q_norm = nullptr;
    ggml_tensor *k_norm = nullptr;
    ggml_tensor *out = nullptr;
};

struct MlpWeights {
    ggml_tensor *norm = nullptr;
    ggml_tensor *gate = nullptr;
    ggml_tensor *up = nullptr;
    ggml_tensor *down = nullptr;
};

struct Block {
    bool is_mamba = false;
    ggml_tensor *norm_mix = nullptr;
    ggml_tensor *ssm_in = nullptr;
    ggml_tensor *conv1d_weight = nullptr;
    ggml_tensor *conv1d_bias = nullptr;
    ggml_tensor *dt_bias = nullptr;
    ggml_tensor *a = nullptr;
    ggml_tensor *d = nullptr;
    ggml_tensor *norm_gated = nullptr;
    ggml_tensor *ssm_out = nullptr;
    AttnWeights attn;
    MlpWeights mlp;
};

struct Weights {
    ggml_tensor *mixer_proj = nullptr;
    ggml_tensor *mixer_norm = nullptr;
    std::vector<Block> blocks;
    ggml_tensor *trunk_norm = nullptr;
    ggml_tensor *vad_norm_in = nullptr;
    ggml_tensor *vad_down = nullptr;
    AttnWeights vad_attn;
    MlpWeights vad_mlp;
    ggml_tensor *vad_norm_out = nullptr;
    ggml_tensor *vad_readout_w = nullptr;
    ggml_tensor *vad_readout_b = nullptr;
    ggml_tensor *vad_readout_la_w = nullptr;
    ggml_tensor *vad_readout_la_b = nullptr;
    ggml_tensor *turn_norm_in = nullptr;
    ggml_tensor *speech_embed_w = nullptr;
    ggml_tensor *speech_embed_b = nullptr;
    ggml_tensor *turn_down = nullptr;
    AttnWeights turn_attn;
    MlpWeights turn_mlp;
    ggml_tensor *turn_norm_out = nullptr;
    ggml_tensor *turn_readout_w = nullptr;
    ggml_tensor *turn_readout_b = nullptr;
};

// The direct DFT matrix of the odd length n that halving n_fft ends at (n = 0: none):
// cos[j n + k] = cos_table[(N / n) ((j k) mod n)], neg_sin alike, N = n_fft.
struct DftLeaf {
    int n = 0;
    int N = 0;
    std::vector<double> cos, neg_sin;
};

// Bins [begin, end) of one mel filter row: every weight outside is zero.
struct MelBand {
    int begin = 0;
    int end = 0;
};

class Model : public load_common::PlannedModel<HParams, Weights> {
  public:
    Model();
    ~Model() override;

    TurnInfo turn_info;
    std::vector<float> rope_freqs;      // head_dim / 2
    std::vector<double> mel_filterbank; // num_mels rows of n_bins
    std::vector<double> hann_window;    // n_fft, periodic
    std::vector<double> cos_table;      // cos(2 pi i / n_fft)
    std::vector<double> neg_sin_table;  // -sin(2 pi i / n_fft)
    DftLeaf dft_leaf;                   // the odd-length transforms the n_fft-point one reaches
    std::vector<MelBand> mel_bands;     // per mel row, the bins where its filter is not zero
};

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out);
velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *model);

// Binds every network tensor in catalogue order: VELORA_OK, or VELORA_ERR_GGUF_LOAD at the first
// missing or mis-shaped one.
velora_status bind_weights(ggml_context *ctx, const HParams &hp, Weights &w);
bool bind_attn(ggml_context *ctx, const std::string &prefix, int dim, const AttnHParams &a, AttnWeights &w);
bool bind_mlp(ggml_context *ctx, const std::string &prefix, int dim, int inner, MlpWeights &w);

// The Hann window and the twiddle tables of an n-point transform.
void build_frontend_tables(int n_fft, std::vector<double> &hann, std::vector<double> &cos_table,
                           std::vector<double> &neg_sin_table);

// The DFT matrix of the odd part of n_fft from the twiddle tables build_frontend_tables made.
void build_dft_leaf(int n_fft, const std::vector<double> &cos_table, const std::vector<double> &neg_sin_table,
                    DftLeaf &leaf);

// The nonzero span of each of the num_mels rows of n_bins weights (an all-zero row spans nothing).
std::vector<MelBand> mel_bands(const std::vector<double> &filterbank, int num_mels, int n_bins);

// The complex DFT of n real samples x[0], x[stride], ... in double precision (Re into re[0..n),
// Im into im[0..n)); N is the table length, a multiple of every n reached by halving; scratch
// holds 2n doubles.
void fft(const double *x, int n, int stride, const Model &model, int N, double *re, double *im, double *scratch);

} // namespace sava
} // namespace velora
