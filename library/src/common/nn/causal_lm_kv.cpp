// KV cache creation, growth and release; prompt context and chunk rules; the prefill chunk mask.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/decode/cache_tensors.h"
#include "common/nn/causal_lm.h"
#include "env.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace causal_lm {
namespace {

// Both the fallback for an unset or unusable setting and the upper end of the accepted range are
// enforced in prefill_chunk_size.
constexpr int32_t k_default_prefill_chunk = 2048;
constexpr int32_t k_max_prefill_chunk = 32768;

// Shared body of kv_init and kv_init_batched. The cache is written only after the allocation has
// succeeded, so a failed call leaves it as it was. Tensors it already holds are not released here:
// their pointers would be overwritten, so free() has to come first.
bool create(KvCache &cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers, int n_seq,
            ggml_type type, bool batched) {
    const char *fn = batched ? "causal_lm kv_init_batched" : "causal_lm kv_init";
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(VELORA_LOG_ERROR, "%s: unsupported kv_type=%d", fn, static_cast<int>(type));
        return false;
    }
    // Sizes come from model metadata: refuse what cannot form a cache instead of tripping ggml.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 2;
    // The bound is tested by division before the multiplication, so n cannot overflow, and f < 1
    // is tested first to keep zero out of the divisor. For n_ctx 1024, head_dim 64, 8 heads, 12
    // layers and 1 sequence, n ends at 6291456 elements for k and the same for v.
    int64_t n = 1;
    bool ok = backend != nullptr;
    for (int64_t f : {int64_t{n_ctx}, int64_t{head_dim}, int64_t{n_kv_heads}, int64_t{n_layers}, int64_t{n_seq}}) {
        if (f < 1 || n > limit / f) ok = false;
        if (!ok) break;
        n *= f;
    }
    if (!ok) {
        log_msg(VELORA_LOG_ERROR, "%s: bad geometry (n_ctx=%d head_dim=%d n_kv_heads=%d n_layers=%d n_seq=%d)", fn,
                n_ctx, head_dim, n_kv_heads, n_layers, n_seq);
        return false;
    }
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    std::vector<ggml_tensor *> t;
    if (!decode::alloc_cleared_tensors(
            backend, type,
            {{batched ? "kv_self_k_batched" : "kv_self_k", n}, {batched ? "kv_self_v_batched" : "kv_self_v", n}}, fn,
            ctx, buf, t))
        return false;
    ggml_tensor *k = t[0];
    ggml_tensor *v = t[1];
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx;
    cache.buf = buf;
    cache.n_ctx = n_ctx;
    cache.n_past = 0;
    cache.n_pos = 0;
    cache.n_seq = n_seq;
    return true;
}

} // namespace

// The pointers are cleared so that a second call does nothing. n_ctx and n_seq keep their old
// values, so a null k, not n_ctx, tells that the cache is empty.
void KvCache::free() {
    if (buf != nullptr) safe_buffer_free(buf);
    if (ctx != nullptr) ggml_free(ctx);
    buf = nullptr;
    ctx = nullptr;
    k = nullptr;
    v = nullptr;
    n_past = 0;
    n_pos = 0;
}

bool kv_init(KvCache &cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
             ggml_type type) {
    return create(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, 1, type, false);
}

bool kv_init_batched(KvCache &cache, ggml_backend_t backend, int n_ctx, int head_dim, int n_kv_heads, int n_layers,
                     int n_seq, ggml_type type) {
    // Zero and negative counts also end up as a cache with n_seq 1, which kv_grow accepts; a
    // batched one it refuses.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, type);
    return create(cache, backend, n_ctx, head_dim, n_kv_heads, n_layers, n_seq, type, true);
}

bool kv_grow(KvCache &cache, ggml_backend_t backend, int new_n_ctx, int head_dim, int n_kv_heads, int n_layers) {
    // These cases return false without a log line: no cache, a batched cache, or one that is
    // already large enough. The cache stays as it was, so false alone does not mean that an
    // allocation failed.
    if (cache.k == nullptr || cache.n_seq > 1 || cache.n_ctx >= new_n_ctx) return false;
    const int64_t f = int64_t{head_dim} * n_kv_heads;
    // The copy offsets below are built from these numbers, so they must describe the existing
    // tensor exactly. Head size and head count enter only through their product f.
    if (f < 1 || n_layers < 1 || ggml_nelements(cache.k) != f * cache.n_ctx * n_layers) {
        log_msg(VELORA_LOG_ERROR,
                "causal_lm kv_grow: geometry does not match the cache (head_dim=%d n_kv_heads=%d "
                "n_layers=%d)",
                head_dim, n_kv_heads, n_layers);
        return false;
    }
    // The new tensors are allocated beside the old ones, so both sets exist until the copy is
    // done. If the allocation fails, the old cache is still complete and usable.
    KvCache next;
    if (!kv_init(next, backend, new_n_ctx, head_dim, n_kv_heads, n_layers, cache.k->type)) return false;

    // Only filled positions are carried over; n_past is clamped to 0..n_ctx so that a read cannot
    // run past the end of a layer.
    const int64_t keep = std::min<int64_t>(cache.n_ctx, std::max(cache.n_past, 0));
    const size_t es = ggml_element_size(cache.k);
    const size_t bytes = static_cast<size_t>(keep * f) * es;
    std::vector<uint8_t> host(bytes);
    // A layer is a run of n_ctx * f elements, so the start of each layer after the first moves
    // when n_ctx grows and one flat copy would misplace them. With f 512 and growth from 1024 to
    // 2048, layer 1 moves from element 524288 to element 1048576. The data goes through host
    // memory because the tensors may live on a device.
    auto copy_layers = [&](ggml_tensor *src, ggml_tensor *dst) {
        for (int64_t l = 0; l < n_layers && bytes > 0; ++l) {
            ggml_backend_tensor_get(src, host.data(), static_cast<size_t>(l * cache.n_ctx * f) * es, bytes);
            ggml_backend_tensor_set(dst, host.data(), static_cast<size_t>(l * new_n_ctx * f) * es, bytes);
        }
    };
    copy_layers(cache.k, next.k);
    copy_layers(cache.v, next.v);
    next.n_past = cache.n_past;
    next.n_pos = cache.n_pos;
    // The old buffers must be released before the assignment, which overwrites their pointers and
    // hands the new ones to the caller's cache.
    cache.free();
    cache = next;
    return true;
}

// Small requests double from 1024, larger ones round up to a multiple of 4096: 1500 gives 2048,
// 5000 gives 8192 and 9000 gives 12288. The limit wins over the request, so needed 5000 with max
// 6000 returns 6000, and a caller must compare the result with what it needs.
int32_t pick_kv_cache_context(int32_t needed, int32_t max) {
    if (max < 1) return 0;
    int64_t cap;
    if (needed > 4096) {
        // The rounding is done in 64 bits because a request near the top of int32_t would
        // overflow; the minimum with max brings it back into range before the cast.
        cap = (int64_t{needed} + 4095) / 4096 * 4096;
    } else {
        cap = 1024;
        while (cap < needed)
            cap *= 2;
    }
    return static_cast<int32_t>(std::min<int64_t>(cap, max));
}

int32_t prefill_chunk_size() {
    const char *value = env::str("VELORA_PREFILL_CHUNK");
    if (value == nullptr) return k_default_prefill_chunk;
    // strtol sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(value, &end, 10);
    // The whole string has to be a number: "512k" stops at the k and an empty string converts
    // nothing, so both fall through to the warning and the default.
    if (errno == 0 && end != value && *end == '\0' && n >= 1 && n <= k_max_prefill_chunk)
        return static_cast<int32_t>(n);
    log_msg(VELORA_LOG_WARNING, "VELORA_PREFILL_CHUNK=%s out of range (1..%d) \xE2\x80\x94 using %d", value,
            k_max_prefill_chunk, k_default_prefill_chunk);
    return k_default_prefill_chunk;
}

bool fill_prefill_chunk_mask(ggml_fp16_t *mask, int max_n_kv, int t_chunk, int n_past) {
    // The sum is taken in 64 bits, and the chunk must fit behind the past positions; otherwise the
    // last rows would need columns the mask does not have.
    if (mask == nullptr || max_n_kv < 1 || t_chunk < 1 || n_past < 0 || int64_t{max_n_kv} < int64_t{t_chunk} + n_past) {
        log_msg(VELORA_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
                t_chunk, n_past);
        return false;
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int i = 0; i < t_chunk; ++i) {
        // Row i belongs to the token at position n_past + i, which sees itself and what came
        // before. With n_past 2, t_chunk 2 and max_n_kv 5, row 0 opens columns 0 to 2 and row 1
        // opens 0 to 3.
        ggml_fp16_t *row = mask + static_cast<size_t>(i) * static_cast<size_t>(max_n_kv);
        for (int j = 0; j < max_n_kv; ++j)
            row[j] = j <= n_past + i ? zero : ninf;
    }
    return true;
}

} // namespace causal_lm
} // namespace velora
