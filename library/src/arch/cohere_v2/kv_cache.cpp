/*
 * Allocates and releases the decoder's four cache tensors: keys and values for self-attention, and
 * keys and values for cross-attention, with the layers along the last dimension. init first
 * releases whatever an earlier call left, so a cache can be set up again in place, and the
 * recorded sizes stay zero unless the allocation succeeds.
 */
#include "arch/cohere_v2/decoder_graph.h"

#include "common/decode/cache_tensors.h"
#include "teardown.h"

namespace velora {
namespace cohere_v2 {

bool KvCache::init(ggml_backend_t backend, const HParams &hp, int32_t ctx_len, int32_t enc_len, ggml_type t) {
    free();
    const int64_t Dh = hp.decoder_head_dim, G = hp.decoder_n_kv_heads, H = hp.decoder_n_heads, Ld = hp.decoder_n_layers;
    // Keys put the head dimension first, values the position. The order of the entries matters:
    // made is read back by index below.
    const std::vector<decode::CacheTensorShape> specs = {{"dec.cache.self_k", {Dh, ctx_len, G, Ld}},
                                                         {"dec.cache.self_v", {ctx_len, Dh, G, Ld}},
                                                         {"dec.cache.cross_k", {Dh, enc_len, H, Ld}},
                                                         {"dec.cache.cross_v", {enc_len, Dh, H, Ld}}};
    std::vector<ggml_tensor *> made;
    if (backend == nullptr || ctx_len < 1 || enc_len < 1 ||
        !decode::alloc_cleared_shaped_tensors(backend, t, specs, "cohere_v2", ctx, buffer, made))
        return false;
    self_k_cache = made[0];
    self_v_cache = made[1];
    cross_k_cache = made[2];
    cross_v_cache = made[3];
    type = t;
    n_ctx = ctx_len;
    n_enc = enc_len;
    return true;
}

void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k_cache = self_v_cache = cross_k_cache = cross_v_cache = nullptr;
    n_ctx = n_enc = 0;
}

} // namespace cohere_v2
} // namespace velora
