// Host decoder weights: the CTC matrix on the host, the transducer predictor and joint uploaded to
// CPU backends owned by the model.
#include <cstring>

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "log.h"

namespace velora {
namespace parakeet {
namespace {

// A null tensor counts as a failed read, so callers end an absent weight and an unreadable one the
// same way, without a null check of their own.
bool read_into(const ggml_tensor *t, std::vector<float> &out) { return t != nullptr && read_tensor_to_f32(t, out); }

// Relies on ctc_vocab_size, which the weight catalog sets, so the catalog must have run first.
// Both tensors are read before their sizes are compared with that count.
velora_status build_ctc(const ParakeetModel &m, HostDecoderWeights &w) {
    const int32_t c = m.hparams.ctc_vocab_size, d = m.hparams.d_model;
    w.ctc_n_classes = c;
    // The blank is the last class: with 1025 outputs it is id 1024.
    w.ctc_blank = c - 1;
    w.ctc_d_enc = d;
    if (!read_into(m.weights.ctc_w, w.ctc_w) || !read_into(m.weights.ctc_b, w.ctc_b)) return VELORA_ERR_GGUF_LOAD;
    // Each factor is widened before the multiplication, so the product is formed in size_t and not
    // in 32 bits.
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

// Fills the predictor first, because the joint takes its input width and part of its output count
// from it. Each host copy is size-checked before the upload that uses it.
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
    // Clearing before the resize gives fresh layers even if `w` was filled before.
    p.layers.clear();
    p.layers.resize(tw.predictor.layers.size());
    for (size_t i = 0; i < p.layers.size(); ++i) {
        HostLstmLayer &l = p.layers[i];
        const auto &src = tw.predictor.layers[i];
        if (!read_into(src.wx, l.wx) || !read_into(src.wh, l.wh) || !read_into(src.bias, l.bias))
            return VELORA_ERR_GGUF_LOAD;
        // The input and the state of a layer both have width h, so one size fits both matrices.
        // With h = 640 each holds 4 * 640 * 640 = 1638400 values and the bias 2560.
        if (l.wx.size() != 4 * h * h || l.wh.size() != 4 * h * h) {
            log_msg(VELORA_LOG_ERROR, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", i);
            return VELORA_ERR_GGUF_LOAD;
        }
        if (l.bias.size() != 4 * h) {
            log_msg(VELORA_LOG_ERROR, "parakeet decoder: pred.lstm.%zu bias wrong size", i);
            return VELORA_ERR_GGUF_LOAD;
        }
    }
    // Runs once all layers have passed their size checks. A predictor without layers skips the
    // upload, and a failed upload releases what the predictor holds before the error is returned.
    if (!p.layers.empty() && p.hidden > 0 && !upload_predictor_tensors(p)) {
        p.release();
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: predictor ggml weight build failed");
        return VELORA_ERR_BACKEND;
    }

    HostJoint &j = w.joint;
    j.enc_dim = hp.d_model;
    j.pred_dim = p.hidden;
    j.joint_hidden = hp.joint.hidden;
    // Token logits plus duration logits: a vocab of 1025 with 5 durations gives 1030 outputs. An
    // RNN-T joint adds none.
    j.n_out = p.vocab + hp.joint.num_extra_outputs;
    j.activation = hp.joint.activation;
    if (!read_into(tw.joint_enc_w, j.enc_w) || !read_into(tw.joint_enc_b, j.enc_b) ||
        !read_into(tw.joint_pred_w, j.pred_w) || !read_into(tw.joint_pred_b, j.pred_b) ||
        !read_into(tw.joint_out_b, j.out_b))
        return VELORA_ERR_GGUF_LOAD;
    // Unlike the other joint weights this one is handed on as a tensor, not read into a float
    // vector, so null and shape are checked here.
    const ggml_tensor *out_w = tw.joint_out_w;
    if (out_w == nullptr) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: joint out_w missing");
        return VELORA_ERR_GGUF_LOAD;
    }
    // In ggml ne[0] is the innermost dimension, so each output's row holds joint_hidden values.
    if (out_w->ne[0] != j.joint_hidden || out_w->ne[1] != j.n_out) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
                static_cast<int>(out_w->ne[0]), static_cast<int>(out_w->ne[1]), j.joint_hidden, j.n_out);
        return VELORA_ERR_GGUF_LOAD;
    }
    if (!upload_joint_tensors(j, out_w)) {
        log_msg(VELORA_LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
        return VELORA_ERR_BACKEND;
    }
    w.durations = hp.durations;
    w.max_symbols = hp.max_symbols;
    w.symbol_budget_global = hp.symbol_budget_global;
    // Derived from the vocabulary and not from n_out, which also counts the duration outputs.
    w.blank_id = p.vocab - 1;
    return VELORA_OK;
}

} // namespace

// Any kind other than CTC is built as a transducer; read_head admits only tdt and rnnt besides
// ctc.
velora_status build_host_decoder_weights(const ParakeetModel &m, HostDecoderWeights &w) {
    w.head_kind = static_cast<uint32_t>(m.hparams.head_kind);
    if (m.hparams.head_kind == head_ctc) return build_ctc(m, w);
    return build_transducer(m, w);
}

} // namespace parakeet
} // namespace velora
