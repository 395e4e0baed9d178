// Shared pieces of the families' tensor catalogs: the accepted type lists, a binder that checks
// each tensor's name, type and shape and keeps the first refusal, and the layer-count check that
// runs before per-layer records are made.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "log.h"
#include "weights.h"

namespace velora {
namespace catalog {

inline const std::vector<ggml_type> k_f32 = {GGML_TYPE_F32};
inline const std::vector<ggml_type> k_conv = {GGML_TYPE_F32, GGML_TYPE_F16};
inline const std::vector<ggml_type> k_matrix = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                                GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                                GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// Binds tensors one after another and remembers the first refusal. Every name is looked up after
// the binder's prefix (an embedded model's tensors); with a missing-tensor line (a format taking the
// full name) an absent tensor is refused with that line instead of the lookup's own.
class Binder {
  public:
    Binder(ggml_context *ctx, const char *caller, const char *prefix = nullptr, const char *missing_line = nullptr)
        : ctx_(ctx), caller_(caller), prefix_(prefix != nullptr ? prefix : ""), missing_(missing_line) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    ggml_context *context() const { return ctx_; }
    const char *caller() const { return caller_; }

    // The checked tensor, or NULL once any refusal has happened.
    ggml_tensor *get(const char *name, const std::vector<ggml_type> &types, const std::vector<int64_t> &shape) {
        if (!ok_) return nullptr;
        char full[192];
        std::snprintf(full, sizeof full, "%s%s", prefix_, name);
        if (missing_ != nullptr && ggml_get_tensor(ctx_, full) == nullptr) {
            log_msg(VELORA_LOG_ERROR, missing_, full);
            ok_ = false;
            return nullptr;
        }
        ggml_tensor *t = weights::find_tensor(ctx_, full, types, shape, caller_);
        if (t == nullptr) ok_ = false;
        return t;
    }

    // A per-layer name from a format holding "%d" then "%s" (the layer and the suffix).
    ggml_tensor *get_layer(const std::vector<ggml_type> &types, const std::vector<int64_t> &shape, const char *format,
                           int layer, const char *suffix) {
        char name[128];
        std::snprintf(name, sizeof name, format, layer, suffix);
        return get(name, types, shape);
    }

    // A pointwise convolution stored either as a 2-D linear weight [in, out] or as a [1, in, out] kernel.
    ggml_tensor *pointwise(const char *name, int64_t in, int64_t out) {
        if (!ok_) return nullptr;
        char full[192];
        std::snprintf(full, sizeof full, "%s%s", prefix_, name);
        const ggml_tensor *t = ggml_get_tensor(ctx_, full);
        if (t != nullptr && ggml_n_dims(t) == 2) return get(name, k_matrix, {in, out});
        return get(name, k_conv, {1, in, out});
    }

    void bind(ggml_tensor *&slot, const char *name, const std::vector<ggml_type> &types,
              const std::vector<int64_t> &shape) {
        if (!ok_) return;
        slot = get(name, types, shape);
    }

    // A per-layer name: the format holds one "%d".
    void bind_layer(ggml_tensor *&slot, const char *format, int layer, const std::vector<ggml_type> &types,
                    const std::vector<int64_t> &shape) {
        if (!ok_) return;
        char name[128];
        std::snprintf(name, sizeof name, format, layer);
        bind(slot, name, types, shape);
    }

  private:
    ggml_context *ctx_;
    const char *caller_;
    const char *prefix_;
    const char *missing_;
    bool ok_ = true;
};

inline int64_t count_tensors(ggml_context *ctx) {
    int64_t n = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
        ++n;
    return n;
}

// A layer count is taken from the file before any of its tensors is looked up; one whose blocks
// need more tensors than the model holds is refused before the per-layer records are made.
inline bool layers_fit(ggml_context *ctx, const char *caller, const char *key, int32_t n_layers,
                       int64_t tensors_per_layer) {
    const int64_t held = count_tensors(ctx);
    const int64_t needed = static_cast<int64_t>(n_layers) * tensors_per_layer;
    if (n_layers >= 0 && needed <= held) return true;
    log_msg(VELORA_LOG_ERROR, "%s: %s=%d needs %lld layer tensors but the model holds only %lld tensors", caller, key,
            n_layers, static_cast<long long>(needed), static_cast<long long>(held));
    return false;
}

} // namespace catalog
} // namespace velora
