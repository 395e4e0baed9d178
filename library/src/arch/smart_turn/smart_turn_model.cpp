/*
 * Loads the turn model from a GGUF file in two steps and frees its weights at the end. The header
 * step reads the hyper-parameters and fills the published turn information. The weight step relies
 * on those sizes: it builds the mel front end, binds the encoder and head tensors, sets up the
 * backends and reads the tensor data into storage. Each failing step returns its status at once,
 * and what was already attached stays with the model object.
 */
#include "arch/smart_turn/smart_turn_model.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/role_weights.h"
#include "common/whisper_encoder/frontend.h"
#include "env.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace smart_turn {
namespace {

constexpr uint32_t k_turn_role = VELORA_ROLE_TURN;
// Set as every role family of the library sets it; nothing in this family reads it.
constexpr uint32_t k_family_feature = 8;

const whisper_encoder::EncoderNames k_encoder_names = {k_family, "stt.smart_turn.encoder.n_layers", "enc.final_norm"};

velora_status install_front_end(Model &m, const Loader &loader) {
    const FrontendHParams &fe = m.frontend;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: 400 points give 201, so 80 mel bands need
    // a filterbank of 16080 values.
    const size_t n_bins = static_cast<size_t>(fe.n_fft) / 2 + 1;
    std::vector<float> filterbank, window;
    const bool read =
        load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank",
                                             static_cast<size_t>(fe.num_mels) * n_bins, k_family,
                                             filterbank) == load_common::f32_read_ok &&
        load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.window", static_cast<size_t>(fe.n_fft),
                                             k_family, window) == load_common::f32_read_ok;
    if (!read) return refuse_load(k_family, "frontend.mel_filterbank / frontend.window missing or unreadable");
    return whisper_encoder::install_mel(fe, std::move(filterbank), std::move(window), m.mel, k_family);
}

} // namespace

// The hooks compare this pointer before they downcast, so it has to be set from construction on.
Model::Model() { this->arch = &velora::smart_turn::arch; }

// The weights are released before the backend plan, since their buffers must not outlive the
// backends they were allocated on.
Model::~Model() {
    release_file_weights(weights_ctx, storage);
    plan.release();
    primary_backend = nullptr;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    return load_role_header<Model>(loader, out, k_default_variant, k_turn_role, k_family_feature, [&](Model &m) {
        const velora_status st = read_hparams(loader.gguf, m);
        if (st != VELORA_OK) return st;
        TurnInfo &info = m.turn_info;
        info.max_audio_samples = m.max_audio_samples;
        info.frame_samples = 0; // a clip model
        info.flag = false;
        info.lookahead_frames = 0;
        info.threshold = static_cast<double>(m.threshold);
        return VELORA_OK;
    });
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Model &m = static_cast<Model &>(*base);
    velora_status st = install_front_end(m, loader);
    if (st != VELORA_OK) return st;
    // The guard holds the reopened file description until this function returns, because the data
    // read further down still uses it.
    const load_common::GgufGuard gguf(load_common::reopen_for_tensor_data(loader.path, &m.weights_ctx, k_family));
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    // Binding works on the tensor descriptions in weights_ctx, so it can refuse a bad file before
    // a backend is set up or tensor data is read.
    st = whisper_encoder::bind_encoder_weights(m.weights_ctx, m.encoder, m.frontend.n_fft, k_encoder_names, m.weights);
    if (st != VELORA_OK) return st;
    if ((st = bind_head(m.weights_ctx, m)) != VELORA_OK) return st;
    if ((st = load_common::init_cpu_default_backends(m, m.plan, params, k_family)) != VELORA_OK) return st;
    st = load_common::load_weights(loader.path, gguf.get(), m.weights_ctx, m.plan, params, k_family, m.storage);
    if (st != VELORA_OK) return st;
    // The override helper fills two flags, and this family has a use for the first one only.
    bool unused = false;
    // The encoder takes flash attention only when VELORA_FORCE_FLASH asks for it.
    flash::apply_env_overrides(m.encoder_flash, unused);
    return VELORA_OK;
}

} // namespace smart_turn
} // namespace velora
