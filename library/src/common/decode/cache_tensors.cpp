/*
 * Creates a list of tensors as headers in a new context, then places them all in one backend
 * buffer and clears it. Both public functions run the same template and differ only in the lambda
 * that turns a spec into a tensor. On success the context and buffer belong to the caller.
 */
#include "common/decode/cache_tensors.h"

#include "ggml-alloc.h"
#include "log.h"

namespace velora {
namespace decode {

namespace {

template <class Spec, class Make>
bool alloc_cleared(ggml_backend_t backend, const std::vector<Spec> &specs, const char *tag, ggml_context *&ctx,
                   ggml_backend_buffer_t &buffer, std::vector<ggml_tensor *> &out, const Make &make) {
    out.clear();
    buffer = nullptr;
    // The last field is no_alloc: the context stores tensor headers only, one overhead per spec
    // plus 256 bytes of slack, and the data goes into the backend buffer.
    ggml_init_params params = {specs.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(params);
    if (ctx == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: ggml_init failed", tag);
        return false;
    }
    for (const Spec &spec : specs) {
        ggml_tensor *t = make(ctx, spec);
        ggml_set_name(t, spec.name);
        out.push_back(t);
    }
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (buffer == nullptr) {
        log_msg(VELORA_LOG_ERROR, "%s: buffer alloc failed", tag);
        // The tensors in out live in this context, so the list is emptied with it instead of
        // keeping dangling pointers.
        ggml_free(ctx);
        ctx = nullptr;
        out.clear();
        return false;
    }
    // New backend memory has no defined content; clearing makes rows that were not written yet
    // read as zero.
    ggml_backend_buffer_clear(buffer, 0);
    return true;
}

} // namespace

bool alloc_cleared_tensors(ggml_backend_t backend, ggml_type type, const std::vector<CacheTensorSpec> &specs,
                           const char *tag, ggml_context *&ctx, ggml_backend_buffer_t &buffer,
                           std::vector<ggml_tensor *> &out) {
    return alloc_cleared(backend, specs, tag, ctx, buffer, out, [type](ggml_context *c, const CacheTensorSpec &s) {
        return ggml_new_tensor_1d(c, type, s.n);
    });
}

bool alloc_cleared_shaped_tensors(ggml_backend_t backend, ggml_type type, const std::vector<CacheTensorShape> &specs,
                                  const char *tag, ggml_context *&ctx, ggml_backend_buffer_t &buffer,
                                  std::vector<ggml_tensor *> &out) {
    return alloc_cleared(backend, specs, tag, ctx, buffer, out, [type](ggml_context *c, const CacheTensorShape &s) {
        return ggml_new_tensor_4d(c, type, s.ne[0], s.ne[1], s.ne[2], s.ne[3]);
    });
}

} // namespace decode
} // namespace velora
