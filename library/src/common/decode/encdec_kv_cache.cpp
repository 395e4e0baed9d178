/*
 * Allocates, grows, resets and releases the attention cache and the encoder output. The init
 * functions check their arguments, allocate, and set the counters only once the tensors exist.
 * Growing builds a second cache, copies the rows over and swaps the handles. The batched functions
 * share the same tensors and fields, and fall back to the single-stream layout for one stream.
 */
#include "common/decode/encdec_kv_cache.h"

#include <string>
#include <utility>
#include <vector>

#include "common/decode/cache_tensors.h"
#include "ggml-alloc.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace decode {
namespace {

// The tensors are picked up by position, so the order of the specs must match t[0] .. t[3]. ctx
// and buffer are overwritten without being released, so an earlier cache has to be freed before
// this call. The counters are left to the caller.
bool make_cache(EncDecKvCache &cache, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                bool batched, const char *family) {
    const std::string tag = std::string(family) + (batched ? " kv_cache(batched)" : " kv_cache");
    std::vector<ggml_tensor *> t;
    if (!alloc_cleared_tensors(backend, type,
                               {{batched ? "kv_self_k_b" : "kv_self_k", self_n},
                                {batched ? "kv_self_v_b" : "kv_self_v", self_n},
                                {batched ? "kv_cross_k_b" : "kv_cross_k", cross_n},
                                {batched ? "kv_cross_v_b" : "kv_cross_v", cross_n}},
                               tag.c_str(), cache.ctx, cache.buffer, t)) {
        // The allocator has already reset ctx and buffer; nulling the tensors too makes
        // kv_cache_ready report false.
        cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
        return false;
    }
    cache.self_k = t[0];
    cache.self_v = t[1];
    cache.cross_k = t[2];
    cache.cross_v = t[3];
    return true;
}

// The sizes are multiplied into element counts, so zero and negative values are refused before any
// allocation, as is a null backend.
bool valid_sizes(const char *family, const char *what, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                 int n_layers) {
    if (backend != nullptr && n_ctx > 0 && n_cross > 0 && d_model > 0 && n_layers > 0) return true;
    log_msg(VELORA_LOG_ERROR, "%s %s: invalid size (n_ctx=%d, n_cross=%d, d_model=%d, n_layers=%d)", family, what,
            n_ctx, n_cross, d_model, n_layers);
    return false;
}

} // namespace

void EncDecKvCache::free() {
    // The buffer is released before the context that holds the headers of its tensors. The handles
    // are nulled so that a later call, the destructor's included, does not release them twice.
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_seq = 1;
    n_ctx = 0;
    n_past[0] = n_past[1] = 0;
    n_cross = 0;
    n_cross_rows = 0;
    cross_ready = false;
}

void EncoderOutput::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    tensor = nullptr;
    n_state = 0;
    n_frames = 0;
}

bool kv_cache_init(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   ggml_type type, const char *family) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VELORA_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", family, static_cast<int>(type));
        return false;
    }
    if (!valid_sizes(family, "kv_cache", backend, n_ctx, n_cross, d_model, n_layers)) return false;
    // Rounded up to a multiple of 256: 1500 frames give (1500 + 255) / 256 * 256 = 1536 rows.
    // n_cross stays 1500, so the stride between layers must be taken from n_cross_rows.
    const int cross_rows = (n_cross + 255) / 256 * 256;
    // Widened before multiplying to keep the element counts in 64 bits: d_model 512, 6 layers and
    // 448 positions give 1376256 elements per self tensor.
    const int64_t row = static_cast<int64_t>(d_model) * n_layers;
    if (!make_cache(cache, backend, row * n_ctx, row * cross_rows, type, false, family)) return false;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    cache.n_cross_rows = cross_rows;
    cache.n_seq = 1;
    cache.n_past[0] = cache.n_past[1] = 0;
    cache.cross_ready = false;
    return true;
}

bool kv_cache_grow(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int d_model, int n_layers,
                   const char *family) {
    if (cache.ctx != nullptr && n_ctx <= cache.n_ctx) return true;
    if (cache.ctx == nullptr || cache.n_seq != 1) {
        log_msg(VELORA_LOG_ERROR, "%s kv_cache: only a single-stream cache grows", family);
        return false;
    }
    // Built beside the live cache, so a failed allocation leaves that one unchanged; until the
    // return both occupy memory.
    EncDecKvCache grown;
    if (!kv_cache_init(grown, backend, n_ctx, cache.n_cross, d_model, n_layers, cache.self_k->type, family))
        return false;
    // Self rows of layer l start at l * n_ctx rows: copy layer by layer; the cross rows keep their layout.
    const size_t row = ggml_row_size(cache.self_k->type, d_model);
    // Growing from 100 to 200 positions moves layer 1 from row 100 to row 200, which is why one
    // flat copy would misplace every layer after the first. The added rows of each layer stay
    // zero.
    const size_t old_layer = row * static_cast<size_t>(cache.n_ctx), new_layer = row * static_cast<size_t>(n_ctx);
    std::vector<uint8_t> host(old_layer);
    for (ggml_tensor *const *pair : {&cache.self_k, &cache.self_v}) {
        // The loop walks the addresses of the cache's own fields, so comparing addresses tells
        // which new tensor is the target.
        ggml_tensor *to = pair == &cache.self_k ? grown.self_k : grown.self_v;
        for (int l = 0; l < n_layers; ++l) {
            ggml_backend_tensor_get(*pair, host.data(), static_cast<size_t>(l) * old_layer, old_layer);
            ggml_backend_tensor_set(to, host.data(), static_cast<size_t>(l) * new_layer, old_layer);
        }
    }
    // The new cache was sized from the same n_cross, so its cross tensors have the same rounded
    // row count and can be copied whole.
    host.resize(ggml_nbytes(cache.cross_k));
    for (ggml_tensor *const *pair : {&cache.cross_k, &cache.cross_v}) {
        ggml_backend_tensor_get(*pair, host.data(), 0, host.size());
        ggml_backend_tensor_set(pair == &cache.cross_k ? grown.cross_k : grown.cross_v, host.data(), 0, host.size());
    }
    // After the swaps grown owns the old context and buffer, and its destructor frees them on
    // return. n_past, n_cross and cross_ready are not touched, because the copied rows keep their
    // meaning.
    std::swap(cache.self_k, grown.self_k);
    std::swap(cache.self_v, grown.self_v);
    std::swap(cache.cross_k, grown.cross_k);
    std::swap(cache.cross_v, grown.cross_v);
    std::swap(cache.ctx, grown.ctx);
    std::swap(cache.buffer, grown.buffer);
    cache.n_ctx = n_ctx;
    return true;
}

bool kv_cache_init_batched(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_seq, ggml_type type, const char *family) {
    if (n_seq <= 1) return kv_cache_init(cache, backend, n_ctx, n_cross, d_model, n_layers, type, family);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VELORA_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type=%d", family, static_cast<int>(type));
        return false;
    }
    // An unsupported type returns before this point and keeps the old cache; an invalid size
    // returns after it and leaves the cache empty.
    cache.free();
    if (!valid_sizes(family, "kv_cache(batched)", backend, n_ctx, n_cross, d_model, n_layers)) return false;
    const int64_t row = static_cast<int64_t>(d_model) * n_layers * n_seq;
    if (!make_cache(cache, backend, row * n_ctx, row * n_cross, type, true, family)) return false;
    cache.n_ctx = n_ctx;
    cache.n_cross = n_cross;
    // No rounding in the batched layout: the stride between streams is n_cross itself.
    cache.n_cross_rows = n_cross;
    cache.n_seq = n_seq;
    cache.n_past[0] = cache.n_past[1] = 0;
    cache.cross_ready = false;
    return true;
}

bool kv_cache_reuse_or_init_batched(EncDecKvCache &cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                                    int n_layers, int n_seq, ggml_type type, const char *family) {
    // Only these three sizes are compared, so d_model, n_layers, type and backend must stay the
    // same between calls on one cache.
    if (cache.ctx != nullptr && cache.n_seq == n_seq && cache.n_cross == n_cross && cache.n_ctx == n_ctx) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_past[0] = cache.n_past[1] = 0;
        cache.cross_ready = false;
        return true;
    }
    // Needed for n_seq of 1 or less, where the call ends up in kv_cache_init, which does not
    // release an earlier cache.
    cache.free();
    return kv_cache_init_batched(cache, backend, n_ctx, n_cross, d_model, n_layers, n_seq, type, family);
}

bool enc_out_init(EncoderOutput &enc_out, ggml_backend_t backend, int n_state, int n_frames, const char *family) {
    // Released first, so any failure below leaves an empty output and not the previous window's
    // frames.
    enc_out.free();
    if (n_state < 1 || n_frames < 1) {
        log_msg(VELORA_LOG_ERROR, "%s enc_out: invalid size (n_state=%d, n_frames=%d)", family, n_state, n_frames);
        return false;
    }
    ggml_init_params params = {ggml_tensor_overhead() + 256, nullptr, true};
    enc_out.ctx = ggml_init(params);
    if (enc_out.ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s enc_out: ggml_init failed", family);
        return false;
    }
    enc_out.tensor = ggml_new_tensor_2d(enc_out.ctx, GGML_TYPE_F32, n_state, n_frames);
    ggml_set_name(enc_out.tensor, "enc_out");
    // A null backend takes the same path as a failed allocation, so the context is released in one
    // place.
    enc_out.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(enc_out.ctx, backend) : nullptr;
    if (enc_out.buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s enc_out: buffer alloc failed", family);
        ggml_free(enc_out.ctx);
        enc_out.ctx = nullptr;
        enc_out.tensor = nullptr;
        return false;
    }
    // Set last, so nonzero sizes imply an allocated tensor.
    enc_out.n_state = n_state;
    enc_out.n_frames = n_frames;
    return true;
}

} // namespace decode
} // namespace velora
