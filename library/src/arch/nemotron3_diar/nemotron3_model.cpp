/*
 * Loads a diarizer model from a GGUF file and readies its weights for graph building. load_header
 * reads the hyperparameters first. load_weights then binds the tensor handles, builds the mel
 * front end, picks the backends, fills the weight buffer and last swaps some weights for F32
 * copies. The handles in m.weights are the shared state: after promotion some point into
 * promoted_ctx and the rest into weight_ctx, so both contexts and their buffers must live as long
 * as the model.
 */
#include "arch/nemotron3_diar/nemotron3_model.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "arch/nemotron3_diar/stream_params.h"
#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "env.h"
#include "gguf.h"
#include "log.h"
#include "records.h"
#include "teardown.h"
#include "weights.h"

namespace velora {
namespace nemotron3_diar {
namespace {

constexpr const char *k_caller = "nemotron3_diar";
constexpr const char *k_default_variant = "Nemotron-3-Diarization";
constexpr uint32_t k_family_feature = 8;

// Quantised and F32 tensors give false, so half_matrices leaves them in their stored type.
bool half_type(const ggml_tensor *t) { return t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_BF16; }

// The products' weights stored as F16 or BF16, each once.
std::vector<ggml_tensor **> half_matrices(Nemotron3DiarWeights &w) {
    std::vector<ggml_tensor **> all = {&w.pre_encode_w};
    for (Nemotron3DiarBlock &b : w.blocks)
        for (ggml_tensor **slot : {&b.qkv_w, &b.out_w, &b.ff_in_w, &b.ff_out_w})
            all.push_back(slot);
    for (ggml_tensor **slot : {&w.encoder_proj_w, &w.upsample_conv_w, &w.fc1_w, &w.head_w})
        all.push_back(slot);
    std::vector<ggml_tensor **> out;
    for (ggml_tensor **slot : all) {
        if (*slot == nullptr || !half_type(*slot)) continue;
        // Compares the tensors rather than the slots, so two handles on one tensor yield a single
        // entry, the first handle found.
        const bool seen = std::any_of(out.begin(), out.end(), [&](ggml_tensor **s) { return *s == *slot; });
        if (!seen) out.push_back(slot);
    }
    return out;
}

velora_status mel_frontend(Loader &loader, Nemotron3DiarModel &m) {
    const Nemotron3DiarHParams &hp = m.hparams;
    // The file's geometry and normalisation; the band, padding and window shape are the model's own.
    MelConfig c = mel_config(frontend_of(hp));
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.window",
                                             static_cast<size_t>(hp.win_length), k_caller, c.window_coeffs) != 0)
        return VELORA_ERR_GGUF_LOAD;
    // One row of n_fft / 2 + 1 frequency bins per mel band; with n_fft 512 and 80 bands that is 80
    // * 257 = 20560 floats, the count asked of the file's tensor.
    const size_t bank = static_cast<size_t>(hp.num_mels) * static_cast<size_t>(hp.n_fft / 2 + 1);
    if (load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank", bank, k_caller,
                                             c.filterbank) != 0)
        return VELORA_ERR_GGUF_LOAD;
    m.mel.reset();
    m.mel.emplace(c);
    return VELORA_OK;
}

// Needs m.plan to be initialised and weight_ctx to hold the tensor headers. The buffer is stored
// in the model at once, so a failure while streaming leaves it to the destructor.
velora_status place_weights(Loader &loader, gguf_context *gguf, Nemotron3DiarModel &m) {
    m.weight_buffer = ggml_backend_alloc_ctx_tensors(m.weight_ctx, m.plan.primary);
    if (m.weight_buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "nemotron3_diar: ggml_backend_alloc_ctx_tensors failed");
        return VELORA_ERR_GGUF_LOAD;
    }
    // The scheduler uses this mark to prefer running an operation on the backend that holds its
    // weights.
    ggml_backend_buffer_set_usage(m.weight_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    return load_common::stream_tensor_data(loader.path, gguf, m.weight_ctx, k_caller, nullptr);
}

} // namespace

Nemotron3DiarModel::Nemotron3DiarModel() { this->arch = &velora::nemotron3_diar::arch; }

Nemotron3DiarModel::~Nemotron3DiarModel() {
    // Both tensor sets go before plan.release(), because their buffers were allocated from the
    // plan's primary backend.
    release_derived_tensors(promoted_ctx, promoted_buffer);
    release_derived_tensors(weight_ctx, weight_buffer);
    plan.release();
    primary_backend = nullptr;
    mel.reset();
}

// On the CPU the list starts with the upsample kernel if it is not F32, whatever its type, and
// goes on with the F16 and BF16 matrices unless the native switch ends it there. On other backends
// it is empty unless the F32 switch is set. The F32 switch wins when both are set.
std::vector<ggml_tensor **> promotion_list(Nemotron3DiarWeights &w, int primary_kind) {
    const bool f32_weights = env_set("VELORA_NEMOTRON3_DIAR_F32_WEIGHTS");
    std::vector<ggml_tensor **> list;
    if (primary_kind == backend_kind_cpu) {
        // The CPU's im2col product wants an F32 kernel.
        if (w.upsample_conv_w != nullptr && w.upsample_conv_w->type != GGML_TYPE_F32)
            list.push_back(&w.upsample_conv_w);
        if (!f32_weights && env_set("VELORA_NEMOTRON3_DIAR_NATIVE_BF16")) return list;
    } else if (!f32_weights) {
        return list;
    }
    for (ggml_tensor **slot : half_matrices(w))
        if (std::find(list.begin(), list.end(), slot) == list.end()) list.push_back(slot);
    return list;
}

velora_status promote_to_f32(const std::vector<ggml_tensor **> &slots, ggml_backend_t backend, ggml_context *&out_ctx,
                             ggml_backend_buffer_t &out_buffer) {
    if (slots.empty()) return VELORA_OK;
    // Types are checked for the whole list before anything is allocated, so an unsupported one
    // leaves the handles and both out parameters untouched.
    for (ggml_tensor **slot : slots) {
        const ggml_tensor *t = *slot;
        if (t->type != GGML_TYPE_F32 && ggml_get_type_traits(t->type)->to_float == nullptr) {
            log_msg(VELORA_LOG_ERROR, "nemotron3_diar: cannot upcast %s (%s)", t->name, ggml_type_name(t->type));
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    // The context is created without data memory: it needs room only for one tensor header per
    // twin plus a margin, and the values live in out_buffer.
    ggml_init_params ip = {slots.size() * ggml_tensor_overhead() + 1024, nullptr, true};
    out_ctx = ggml_init(ip);
    if (out_ctx == nullptr) return VELORA_ERR_BACKEND;
    std::vector<ggml_tensor *> twins;
    for (ggml_tensor **slot : slots) {
        const ggml_tensor *t = *slot;
        ggml_tensor *twin = ggml_new_tensor(out_ctx, GGML_TYPE_F32, ggml_n_dims(t), t->ne);
        ggml_set_name(twin, t->name);
        twins.push_back(twin);
    }
    out_buffer = ggml_backend_alloc_ctx_tensors(out_ctx, backend);
    // out_ctx is already set here and stays with the caller, which for a model means its
    // destructor releases it.
    if (out_buffer == nullptr) return VELORA_ERR_BACKEND;
    ggml_backend_buffer_set_usage(out_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<uint8_t> raw;
    std::vector<float> values;
    for (size_t i = 0; i < slots.size(); ++i) {
        const ggml_tensor *t = *slots[i];
        // raw holds the stored bytes and values the floats: 1000 F16 elements take 2000 bytes in
        // raw and 4000 in values. Going through host memory works for tensors in device memory
        // too.
        raw.resize(ggml_nbytes(t));
        ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
        const int64_t n = ggml_nelements(t);
        values.resize(static_cast<size_t>(n));
        if (t->type == GGML_TYPE_F32)
            std::memcpy(values.data(), raw.data(), raw.size());
        else
            ggml_get_type_traits(t->type)->to_float(raw.data(), values.data(), n);
        // The handle moves only after its twin is filled. The source tensor stays in its own
        // context and buffer, so promotion adds memory instead of replacing it.
        ggml_backend_tensor_set(twins[i], values.data(), 0, ggml_nbytes(twins[i]));
        *slots[i] = twins[i];
    }
    return VELORA_OK;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    // The callback runs on the typed model and fills only the hyperparameters; tensors and
    // backends wait for load_weights, which depends on these values.
    return load_role_header<Nemotron3DiarModel>(loader, out, k_default_variant, VELORA_ROLE_DIARIZE, k_family_feature,
                                                [&](Nemotron3DiarModel &m) {
                                                    m.backend_name.clear();
                                                    return read_hparams(loader.gguf, m.hparams);
                                                });
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto &m = static_cast<Nemotron3DiarModel &>(*base);
    // From here to gguf_free below, errors are carried in st instead of returned, so that the
    // reopened file context is freed on every path.
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, k_caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    velora_status st = build_weights(m.weight_ctx, m.hparams, m.weights);
    if (st == VELORA_OK) st = mel_frontend(loader, m);
    if (st == VELORA_OK) st = load_common::init_model_backends(m, m.plan, params, k_caller);
    if (st == VELORA_OK) {
        // Flash attention defaults to on for CPU and Metal and off elsewhere, before the
        // environment can change it. The second flag only satisfies the helper's signature and is
        // not read afterwards.
        m.flash_attn = m.plan.primary_kind == backend_kind_cpu || m.plan.primary_kind == backend_kind_metal;
        bool unused = m.flash_attn;
        flash::apply_env_overrides(m.flash_attn, unused);
        st = place_weights(loader, gguf, m);
    }
    gguf_free(gguf);
    if (st != VELORA_OK) return st;
    // Keeps a host copy, since compression_rules takes the silence embedding as a float vector.
    // The bytes are read as F32, the type build_weights demands; d_model 512 would read 2048
    // bytes.
    m.sil_emb.resize(static_cast<size_t>(m.hparams.d_model));
    ggml_backend_tensor_get(m.weights.sil_emb, m.sil_emb.data(), 0, m.sil_emb.size() * sizeof(float));
    return promote_to_f32(promotion_list(m.weights, m.plan.primary_kind), m.plan.primary, m.promoted_ctx,
                          m.promoted_buffer);
}

bool accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind) {
    return model != nullptr && slot == VELORA_EXT_SLOT_DIARIZE && kind == ext_kind("N3DD");
}

} // namespace nemotron3_diar
} // namespace velora
