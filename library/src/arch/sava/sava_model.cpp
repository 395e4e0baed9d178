#include "arch/sava/sava_model.h"

#include <cmath>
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

GgufGuard::~GgufGuard() {
    if (ctx != nullptr) gguf_free(ctx);
}

Model::Model() {
    this->arch = &velora::sava::arch;
    turn_info.threshold = 0.5;
}

Model::~Model() {
    release_file_weights(weights_ctx, storage);
    backends.release();
    primary_backend = nullptr;
}

void build_frontend_tables(int n_fft, std::vector<double> &hann, std::vector<double> &cos_table,
                           std::vector<double> &neg_sin_table) {
    const size_t n = static_cast<size_t>(n_fft);
    hann.resize(n);
    cos_table.resize(n);
    neg_sin_table.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double theta = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n_fft);
        const double c = std::cos(theta);
        hann[i] = std::fma(-0.5, c, 0.5);
        cos_table[i] = c;
        neg_sin_table[i] = -std::sin(theta);
    }
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_role_header<Model>(loader, out, k_default_variant, k_roles, k_family_feature, [&](Model &m) {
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
    m.mel_filterbank.assign(fb.begin(), fb.end());
    build_frontend_tables(hp.n_fft, m.hann_window, m.cos_table, m.neg_sin_table);

    GgufGuard guard;
    guard.ctx = load_common::reopen_for_tensor_data(loader.path, &m.weights_ctx, k_caller);
    if (guard.ctx == nullptr) return VELORA_ERR_GGUF_LOAD;
    velora_status st = bind_weights(m.weights_ctx, hp, m.weights);
    if (st != VELORA_OK) return st;
    if ((st = load_common::init_cpu_default_backends(m, m.backends, params, k_caller)) != VELORA_OK) return st;
    return load_common::load_weights(loader.path, guard.ctx, m.weights_ctx, m.backends, params, k_caller, m.storage);
}

} // namespace sava
} // namespace velora
