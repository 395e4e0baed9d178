// Host decoder weights: the CTC matrix on the host, the transducer predictor and joint uploaded to
// CPU backends owned by the model.
#include <cstring>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "log.h"
#include "teardown.h"

namespace velora {
namespace parakeet {
namespace {

void free_parts(ggml_backend_buffer_t &buffer, ggml_context *&ctx, ggml_backend_t &backend) {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx != nullptr) ggml_free(ctx);
    ctx = nullptr;
    safe_backend_free(backend);
    backend = nullptr;
}

void upload(ggml_tensor *t, std::vector<float> &host) {
    ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
    std::vector<float>().swap(host);
}

bool read_into(const ggml_tensor *t, std::vector<float> &out) { return t != nullptr && read_tensor_to_f32(t, out); }

velora_status build_ctc(const ParakeetModel &m, HostDecoderWeights &w) {
    const int32_t c = m.hparams.ctc_vocab_size, d = m.hparams.d_model;
    w.ctc_n_classes = c;
    w.ctc_blank = c - 1;
    w.ctc_d_enc = d;
    if (!read_into(m.weights.ctc_w, w.ctc_w) || !read_into(m.weights.ctc_b, w.ctc_b)) return VELORA_ERR_GGUF_LOAD;
    const size_t expected = static_cast<size_t>(c) * static_cast<size_t>(d);
    if (w.ctc_w.size() != expected) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", w.ctc_w.size(),
                expected);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (w.ctc_b.size() != static_cast<size_t>(c)) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", w.ctc_b.size(), c);
        return VELORA_ERR_GGUF_LOAD;
    }
    w.durations.clear();
    w.max_symbols = 0;
    w.blank_id = c - 1;
    return VELORA_OK;
}

bool build_predictor_tensors(HostPredictor &p) {
    const int64_t h = p.hidden;
    p.backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (p.backend == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: ggml CPU backend init failed (pred)");
        return false;
    }
    ggml_init_params ip = {(3 * p.layers.size() + 1) * ggml_tensor_overhead(), nullptr, true};
    p.ctx = ggml_init(ip);
    if (p.ctx == nullptr) return false;
    for (HostLstmLayer &l : p.layers) {
        l.wx_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        l.wh_t = ggml_new_tensor_2d(p.ctx, GGML_TYPE_F32, h, 4 * h);
        l.bias_t = ggml_new_tensor_1d(p.ctx, GGML_TYPE_F32, 4 * h);
    }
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

bool build_joint_weight(HostJoint &j, const ggml_tensor *out_w) {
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

velora_status build_transducer(const ParakeetModel &m, HostDecoderWeights &w) {
    const ParakeetHParams &hp = m.hparams;
    const ParakeetWeights &tw = m.weights;
    HostPredictor &p = w.predictor;
    p.hidden = hp.predictor.hidden;
    p.vocab = hp.predictor.vocab;
    const size_t h = static_cast<size_t>(p.hidden);
    if (!read_into(tw.predictor.embed, p.embed)) return VELORA_ERR_GGUF_LOAD;
    if (p.embed.size() != static_cast<size_t>(p.vocab) * h) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
                p.embed.size(), static_cast<size_t>(p.vocab) * h);
        return VELORA_ERR_GGUF_LOAD;
    }
    p.layers.clear();
    p.layers.resize(tw.predictor.layers.size());
    for (size_t i = 0; i < p.layers.size(); ++i) {
        HostLstmLayer &l = p.layers[i];
        const auto &src = tw.predictor.layers[i];
        if (!read_into(src.wx, l.wx) || !read_into(src.wh, l.wh) || !read_into(src.bias, l.bias))
            return VELORA_ERR_GGUF_LOAD;
        if (l.wx.size() != 4 * h * h || l.wh.size() != 4 * h * h) {
            log_msg(VELORA_LOG_ERROR, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", i);
            return VELORA_ERR_GGUF_LOAD;
        }
        if (l.bias.size() != 4 * h) {
            log_msg(VELORA_LOG_ERROR, "parakeet decoder: pred.lstm.%zu bias wrong size", i);
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    if (!p.layers.empty() && p.hidden > 0 && !build_predictor_tensors(p)) {
        p.release();
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return VELORA_ERR_BACKEND;
    }

    HostJoint &j = w.joint;
    j.enc_dim = hp.d_model;
    j.pred_dim = p.hidden;
    j.joint_hidden = hp.joint.hidden;
    j.n_out = p.vocab + hp.joint.num_extra_outputs;
    j.activation = hp.joint.activation;
    if (!read_into(tw.joint_enc_w, j.enc_w) || !read_into(tw.joint_enc_b, j.enc_b) ||
        !read_into(tw.joint_pred_w, j.pred_w) || !read_into(tw.joint_pred_b, j.pred_b) ||
        !read_into(tw.joint_out_b, j.out_b))
        return VELORA_ERR_GGUF_LOAD;
    const ggml_tensor *out_w = tw.joint_out_w;
    if (out_w == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return VELORA_ERR_GGUF_LOAD;
    }
    if (out_w->ne[0] != j.joint_hidden || out_w->ne[1] != j.n_out) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(out_w->ne[0]), static_cast<int>(out_w->ne[1]), j.joint_hidden, j.n_out);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (!build_joint_weight(j, out_w)) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return VELORA_ERR_BACKEND;
    }
    w.durations = hp.durations;
    w.max_symbols = hp.max_symbols;
    w.symbol_budget_global = hp.symbol_budget_global;
    w.blank_id = p.vocab - 1;
    return VELORA_OK;
}

} // namespace

void LstmState::reset(int n_layers, int hidden) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

HostPredictor::~HostPredictor() { release(); }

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
    std::vector<unsigned char> raw(bytes);
    ggml_backend_tensor_get(t, raw.data(), 0, bytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

velora_status build_host_decoder_weights(const ParakeetModel &m, HostDecoderWeights &w) {
    w.head_kind = static_cast<uint32_t>(m.hparams.head_kind);
    if (m.hparams.head_kind == head_ctc) return build_ctc(m, w);
    return build_transducer(m, w);
}

} // namespace parakeet
} // namespace velora
