// The ecapa_tdnn hyper-parameters: the front end's "stt.frontend." keys and the network's
// "stt.ecapa_tdnn." keys, read and checked at load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

struct gguf_context;

namespace velora {
namespace ecapa_tdnn {

constexpr const char *k_family = "ecapa_tdnn";

// The five stages of the per-stage arrays: block 0 (the first TDNN layer), the three SE-Res2 blocks
// and the multi-layer feature aggregation.
constexpr int k_stages = 5;
constexpr int k_mfa_stage = 4;
// Res2 chunks per block; every file must use this scale.
constexpr int k_res2_scale = 8;
// The block-0 im2col rows are padded to a multiple of this many columns.
constexpr int64_t k_im2col_align = 32;

struct HParams {
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t win_length = 0;
    int32_t num_mels = 0;
    std::string window;
    std::string pad_mode;
    float log_clamp_min = 0.0f;
    float top_db = 0.0f;
    std::string normalize;
    std::vector<int32_t> channels;     // per stage
    std::vector<int32_t> kernel_sizes; // per stage, odd
    std::vector<int32_t> dilations;    // per stage
    int32_t res2net_scale = 0;
    int32_t se_channels = 0;
    int32_t attention_channels = 0;
    float asp_eps = 0.0f;
    int32_t embedding_dim = 0;
    int32_t classifier_hidden = 0;
    float classifier_leaky_slope = 0.0f;
    int32_t n_classes = 0; // the label count, set after the label table is built

    int64_t block_channels() const { return channels[0]; }
    int64_t mfa_channels() const { return channels[k_mfa_stage]; }
    int64_t branch_channels() const { return channels[0] / k_res2_scale; }
    // Frames of reflect padding on each side of stage s: d x (k - 1) / 2.
    int64_t pad(int stage) const;
    // Columns of a block-0 im2col row: k[0] x num_mels rounded up to a multiple of 32.
    int64_t im2col_cols() const;
};

// Reads the keys in the record's order, then validates them; VELORA_ERR_INVALID_ARGUMENT without a
// context, VELORA_ERR_GGUF_LOAD after an error line at the first refusal.
velora_status read_hparams(const gguf_context *ctx, HParams &hp);

// An int32 array key of exactly `expected` entries.
velora_status read_required_i32_array_kv(const gguf_context *ctx, const char *key, size_t expected,
                                         std::vector<int32_t> &out);

// Nodes of the network graph for these hyper-parameters (the graph builder's own count), and the
// most a graph may hold.
int64_t graph_nodes(const HParams &hp);
constexpr int64_t k_graph_size = 2048;

} // namespace ecapa_tdnn
} // namespace velora
