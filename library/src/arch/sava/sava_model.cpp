/*
 * Loads the model in two stages and computes the tables its audio front end needs. load_header
 * creates the Model and fills in hyper-parameters and turn information; load_weights relies on
 * those sizes to read the front-end tensors, build the tables, bind the network tensors and load
 * their data. The table builders are free functions that depend only on their arguments.
 */
#include "arch/sava/sava_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/role_weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "log.h"

namespace velora {
namespace sava {
namespace {

constexpr const char *k_caller = "sava";
constexpr const char *k_default_variant = "sava";
constexpr uint32_t k_roles = 24;         // voice activity | turn
constexpr uint32_t k_family_feature = 8; // set by every role-only family

} // namespace

// The arch pointer set here is what other code compares before casting to Model. The threshold is
// a default that load_header overwrites.
Model::Model() {
    this->arch = &velora::sava::arch;
    turn_info.threshold = 0.5;
}

Model::~Model() = default;

void build_frontend_tables(int n_fft, std::vector<double> &hann, std::vector<double> &cos_table,
                           std::vector<double> &neg_sin_table) {
    const size_t n = static_cast<size_t>(n_fft);
    hann.resize(n);
    cos_table.resize(n);
    neg_sin_table.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double theta = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n_fft);
        const double c = std::cos(theta);
        // Dividing by n_fft, not n_fft - 1, makes the window periodic: n_fft = 4 gives about 0,
        // 0.5, 1, 0.5. The fma computes 0.5 - 0.5 c with a single rounding.
        hann[i] = std::fma(-0.5, c, 0.5);
        cos_table[i] = c;
        neg_sin_table[i] = -std::sin(theta);
    }
}

// For n_fft = 400 the halving ends at n = 25, so step = 16. Entry j = 3, k = 10 has 30 mod 25 = 5
// and reads table index 80. A power of two ends at n = 1.
void build_dft_leaf(int n_fft, const std::vector<double> &cos_table, const std::vector<double> &neg_sin_table,
                    DftLeaf &leaf) {
    int n = n_fft;
    while (n > 0 && n % 2 == 0)
        n /= 2;
    // Cleared before the checks, so a bad size or tables of the wrong length leave an empty leaf
    // (n = 0) and not an old one.
    leaf = DftLeaf{};
    if (n < 1 || cos_table.size() != static_cast<size_t>(n_fft) || neg_sin_table.size() != cos_table.size()) return;
    leaf.n = n;
    leaf.N = n_fft;
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
    leaf.cos.resize(count);
    leaf.neg_sin.resize(count);
    const int step = n_fft / n;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
            const size_t at = static_cast<size_t>(j) * static_cast<size_t>(n) + static_cast<size_t>(k);
            // The product is formed in 64 bits, and the reduction mod n keeps the index inside the
            // table.
            const size_t idx = static_cast<size_t>(step) * static_cast<size_t>((static_cast<int64_t>(j) * k) % n);
            leaf.cos[at] = cos_table[idx];
            leaf.neg_sin[at] = neg_sin_table[idx];
        }
}

std::vector<MelBand> mel_bands(const std::vector<double> &filterbank, int num_mels, int n_bins) {
    std::vector<MelBand> bands(static_cast<size_t>(std::max(num_mels, 0)));
    for (int m = 0; m < num_mels; ++m) {
        const double *row = filterbank.data() + static_cast<size_t>(m) * static_cast<size_t>(n_bins);
        int begin = 0, end = n_bins;
        // A row 0, 0, 0.3, 0.7, 0 gives [2, 4). Zeros between nonzero weights stay inside the
        // span, and an all-zero row ends with begin == end == n_bins.
        while (begin < end && row[begin] == 0.0)
            ++begin;
        while (end > begin && row[end - 1] == 0.0)
            --end;
        bands[static_cast<size_t>(m)] = {begin, end};
    }
    return bands;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_role_header<Model>(loader, out, k_default_variant, k_roles, k_family_feature, [&](Model &m) {
        // Has to succeed first, as the turn information below is copied from these values.
        const velora_status st = read_hparams(loader.gguf, m.hparams);
        if (st != VELORA_OK) return st;
        const HParams &hp = m.hparams;
        m.turn_info.max_audio_samples = 0;
        m.turn_info.frame_samples = hp.frame_samples;
        m.turn_info.flag = true;
        m.turn_info.lookahead_frames = hp.lookahead_frames;
        m.turn_info.threshold = hp.threshold;
        return VELORA_OK;
    });
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Model &m = static_cast<Model &>(*base);
    const HParams &hp = m.hparams;
    // One frequency per rotated pair of head elements.
    const size_t n_freqs = static_cast<size_t>(hp.trunk_attention.head_dim / 2);
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path, "rope.freqs", n_freqs, k_caller, m.rope_freqs) !=
        load_common::f32_read_ok) {
        log_msg(VELORA_LOG_ERROR, "%s: rope.freqs missing or not [%zu] F32", k_caller, n_freqs);
        return VELORA_ERR_GGUF_LOAD;
    }
    std::vector<float> fb;
    const size_t n_fb = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_bins);
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank", n_fb, k_caller, fb) !=
        load_common::f32_read_ok) {
        log_msg(VELORA_LOG_ERROR, "%s: frontend.mel_filterbank missing or not [%d, %d] F32", k_caller, hp.num_mels,
                hp.n_bins);
        return VELORA_ERR_GGUF_LOAD;
    }
    // Widened to double, the type the front-end tables use.
    m.mel_filterbank.assign(fb.begin(), fb.end());
    build_frontend_tables(hp.n_fft, m.hann_window, m.cos_table, m.neg_sin_table);
    // Needs the finished cosine and sine tables, so it must follow build_frontend_tables.
    build_dft_leaf(hp.n_fft, m.cos_table, m.neg_sin_table, m.dft_leaf);
    m.mel_bands = mel_bands(m.mel_filterbank, hp.num_mels, hp.n_bins);

    // Fills weights_ctx, which bind_weights reads next. The guard must stay alive until the final
    // call, which still uses the reopened file's handle.
    const load_common::GgufGuard guard(load_common::reopen_for_tensor_data(loader.path, &m.weights_ctx, k_caller));
    if (guard == nullptr) return VELORA_ERR_GGUF_LOAD;
    velora_status st = bind_weights(m.weights_ctx, hp, m.weights);
    if (st != VELORA_OK) return st;
    // The plan has to be set up before load_weights is given it to place the tensor data.
    if ((st = load_common::init_cpu_default_backends(m, m.plan, params, k_caller)) != VELORA_OK) return st;
    return load_common::load_weights(loader.path, guard.get(), m.weights_ctx, m.plan, params, k_caller, m.storage);
}

} // namespace sava
} // namespace velora
