// The end-of-turn head's tensors: widths taken from the file, then every tensor checked by name,
// type and shape.
#include <cstdint>

#include "arch/smart_turn/smart_turn_model.h"
#include "catalog_binder.h"
#include "ggml.h"
#include "metadata.h"

namespace velora {
namespace smart_turn {

using catalog::Binder;
using catalog::k_f32;
using catalog::k_matrix;

velora_status bind_head(ggml_context *ctx, Model &m) {
    const ggml_tensor *pool0 = ggml_get_tensor(ctx, "head.pool.0.weight");
    const ggml_tensor *cls0 = ggml_get_tensor(ctx, "head.cls.0.weight");
    const ggml_tensor *cls4 = ggml_get_tensor(ctx, "head.cls.4.weight");
    if (pool0 == nullptr || cls0 == nullptr || cls4 == nullptr) return refuse_load(k_family, "missing head tensors");
    // Widths read from the file become tensor sizes below: each must fit an int and be at least 1.
    for (const ggml_tensor *t : {pool0, cls0, cls4})
        if (t->ne[1] < 1 || t->ne[1] > INT32_MAX)
            return refuse_load(k_family, "%s has an unusable width %lld", t->name, static_cast<long long>(t->ne[1]));
    m.pool_hidden = static_cast<int32_t>(pool0->ne[1]);
    m.cls_hidden1 = static_cast<int32_t>(cls0->ne[1]);
    m.cls_hidden2 = static_cast<int32_t>(cls4->ne[1]);
    const int64_t D = m.encoder.d_model, P = m.pool_hidden, C1 = m.cls_hidden1, C2 = m.cls_hidden2;
    HeadWeights &h = m.head;
    Binder b(ctx, k_family);
    b.bind(h.pool0_w, "head.pool.0.weight", k_matrix, {D, P});
    b.bind(h.pool0_b, "head.pool.0.bias", k_f32, {P});
    b.bind(h.pool2_w, "head.pool.2.weight", k_matrix, {P, 1});
    b.bind(h.pool2_b, "head.pool.2.bias", k_f32, {1});
    b.bind(h.cls0_w, "head.cls.0.weight", k_matrix, {D, C1});
    b.bind(h.cls0_b, "head.cls.0.bias", k_f32, {C1});
    b.bind(h.cls1_w, "head.cls.1.weight", k_f32, {C1});
    b.bind(h.cls1_b, "head.cls.1.bias", k_f32, {C1});
    b.bind(h.cls4_w, "head.cls.4.weight", k_matrix, {C1, C2});
    b.bind(h.cls4_b, "head.cls.4.bias", k_f32, {C2});
    b.bind(h.cls6_w, "head.cls.6.weight", k_matrix, {C2, 1});
    b.bind(h.cls6_b, "head.cls.6.bias", k_f32, {1});
    return b.ok() ? VELORA_OK : VELORA_ERR_GGUF_LOAD;
}

} // namespace smart_turn
} // namespace velora
