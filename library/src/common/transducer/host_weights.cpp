// Host decoder records: the upload of predictor and joint to CPU backends of their own, their release,
// and the F32 read of any model tensor.
#include "common/transducer/host_decoder.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace transducer {
namespace {

// Frees the buffer first, then the context with the tensor records, and the backend they were
// allocated on last. Each handle is set to null because release() can run again from the
// destructor, which must not free the same handle twice.
void free_parts(ggml_backend_buffer_t &buffer, ggml_context *&ctx, ggml_backend_t &backend) {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_backend_free(backend);
    backend = nullptr;
}

// The byte count comes from the host vector, so its size has to match the tensor. Swapping with an
// empty vector gives the memory back, which clear() would not do.
void upload(ggml_tensor *t, std::vector<float> &host) {
    ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
    std::vector<float>().swap(host);
}

} // namespace

// `hidden` and the host vectors of each layer must be filled in beforehand. After a failure,
// whatever was already created stays in `p` until release() or the destructor frees it.
bool upload_predictor_tensors(HostPredictor &p) {
    const int64_t h = p.hidden;
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (p.backend == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    // Room for three tensor records per layer and one spare: 2 layers give 7. The last field is
    // no_alloc, so the context holds records only and the data goes into the backend buffer.
    ggml_init_params ip = {(3 * p.layers.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    p.ctx = ggml_init(ip);
    if (p.ctx == nullptr) return false;
    for (HostLstmLayer &l : p.layers) {
        // ggml names the fastest-running dimension first, so this is 4 * h rows of h values.
        l.wx_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        l.wh_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        l.bias_t = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * h);
    }
    // Allocates every tensor of the context in one go, so all of them must exist by now, and none
    // can be written before it.
    p.buffer = ggml_backend_alloc_ctx_tensors(p.ctx, p.backend);
    if (p.buffer == nullptr) return false;
    for (HostLstmLayer &l : p.layers) {
        upload(l.wx_t, l.wx);
        upload(l.wh_t, l.wh);
        upload(l.bias_t, l.bias);
    }
    p.ready = true;
    return true;
}

// Failures fall through the `ok` chain to the single release at the end, so the joint is either
// fully uploaded or empty.
bool upload_joint_tensors(HostJoint &j, const ggml_tensor *out_w) {
    j.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    bool ok = j.backend != nullptr;
    if (!ok) log_msg(VELORA_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed");
    if (ok) {
        ggml_init_params ip = {8 * ggml_tensor_overhead(), nullptr, true};
        j.ctx = ggml_init(ip);
        ok = j.ctx != nullptr;
    }
    if (ok) {
        j.enc_w_t = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.enc_dim, j.joint_hidden);
        j.enc_b_t = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_hidden);
        j.pred_w_t = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.pred_dim, j.joint_hidden);
        j.pred_b_t = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.joint_hidden);
        j.out_w_t = ggml_new_tensor_2d(j.ctx, GGML_TYPE_F32, j.joint_hidden, j.n_out);
        j.out_b_t = ggml_new_tensor_1d(j.ctx, GGML_TYPE_F32, j.n_out);
        j.buffer = ggml_backend_alloc_ctx_tensors(j.ctx, j.backend);
        ok = j.buffer != nullptr;
    }
    std::vector<float> out_w_host;
    // The last step that can fail comes before the first upload, because each upload gives up its
    // host copy. `out_w` needs joint_hidden * n_out elements to fill its tensor.
    if (ok) ok = read_tensor_to_f32(out_w, out_w_host);
    if (ok) {
        upload(j.out_w_t, out_w_host);
        upload(j.enc_w_t, j.enc_w);
        upload(j.enc_b_t, j.enc_b);
        upload(j.pred_w_t, j.pred_w);
        upload(j.pred_b_t, j.pred_b);
        upload(j.out_b_t, j.out_b);
        j.ready = true;
        return true;
    }
    j.release();
    return false;
}

// Also resizes, so a state of any earlier shape can be passed in; old values are dropped.
void LstmState::reset(int n_layers, int hidden) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

HostPredictor::~HostPredictor() { release(); }

// The tensor records lived in the freed context, so their pointers are cleared with it. Host
// weights given up by an upload do not come back: they must be filled again before another one.
void HostPredictor::release() {
    free_parts(buffer, ctx, backend);
    for (HostLstmLayer &l : layers)
        l.wx_t = l.wh_t = l.bias_t = nullptr;
    ready = false;
}

HostJoint::~HostJoint() { release(); }

void HostJoint::release() {
    free_parts(buffer, ctx, backend);
    enc_w_t = enc_b_t = pred_w_t = pred_b_t = out_w_t = out_b_t = nullptr;
    ready = false;
}

// `out` is resized before the type checks, so its contents count only when the result is true.
bool read_tensor_to_f32(const ggml_tensor *t, std::vector<float> &out) {
    if (t == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    const int64_t n = ggml_nelements(t);
    if (bytes == 0) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
        return false;
    }
    if (n < 1) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
        return false;
    }
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        // Holds only for tightly packed data: 30 elements must take exactly 120 bytes. A strided
        // view spans more and is refused, since the copy below takes one contiguous block.
        if (bytes != static_cast<size_t>(n) * sizeof(float)) {
            log_msg(VELORA_LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                    t->name, bytes, static_cast<size_t>(n) * sizeof(float));
            return false;
        }
        ggml_backend_tensor_get(t, out.data(), 0, bytes);
        return true;
    }
    const ggml_type_traits *traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name,
                ggml_type_name(t->type));
        return false;
    }
    // Other types are fetched in their stored form first, sized in bytes because a quantised
    // element has no whole-byte size of its own, and then expanded to n floats.
    std::vector<unsigned char> raw(bytes);
    ggml_backend_tensor_get(t, raw.data(), 0, bytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

} // namespace transducer
} // namespace velora
