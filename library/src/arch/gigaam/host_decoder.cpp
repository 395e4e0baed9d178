/*
 * Copies the weights of the model's head from tensors into host records and runs greedy decoding
 * over them. The head kind picks what is filled: a transducer gets a predictor and a joint, a CTC
 * head one weight matrix and a bias. The decode functions take those records with the encoder
 * frames, call the shared decoders, and split the tokens into parallel lists of ids and frames.
 * The records must be built before either decoder is called.
 */
#include "arch/gigaam/host_decoder.h"

#include "log.h"

namespace velora {
namespace gigaam {
namespace {

constexpr const char *k_caller = "gigaam decoder";

bool read_into(const ggml_tensor *t, std::vector<float> &out) {
    return t != nullptr && transducer::read_tensor_to_f32(t, out);
}

velora_status build_ctc(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &out) {
    out.ctc_n_classes = hp.head_num_classes;
    // The blank is the last class: a head of 34 classes has blank 33 and real tokens 0 to 32.
    out.ctc_blank = hp.head_num_classes - 1;
    out.ctc_d_enc = hp.d_model;
    out.blank_id = out.ctc_blank;
    if (!read_into(w.ctc_w, out.ctc_w) || !read_into(w.ctc_b, out.ctc_b)) return VELORA_ERR_GGUF_LOAD;
    return VELORA_OK;
}

velora_status build_transducer(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &out) {
    transducer::HostPredictor &p = out.predictor;
    p.hidden = hp.pred_hidden;
    p.vocab = hp.pred_vocab;
    if (!read_into(w.predictor.embed, p.embed)) return VELORA_ERR_GGUF_LOAD;
    // One layer is stepped (the hyper-parameters refuse any other count).
    p.layers.assign(1, transducer::HostLstmLayer{});
    // front() needs at least one layer in the catalog; loading accepts only a predictor of exactly
    // one.
    const GigaamPredictor::LstmLayer &src = w.predictor.layers.front();
    if (!read_into(src.wx, p.layers[0].wx) || !read_into(src.wh, p.layers[0].wh) ||
        !read_into(src.bias, p.layers[0].bias))
        return VELORA_ERR_GGUF_LOAD;
    // The upload takes its values from p, so the embedding and LSTM floats must all have been read
    // by now. A failed upload is released at once rather than left half made.
    if (!transducer::upload_predictor_tensors(p)) {
        p.release();
        log_msg(VELORA_LOG_ERROR, "%s: predictor weight upload failed", k_caller);
        return VELORA_ERR_BACKEND;
    }
    transducer::HostJoint &j = out.joint;
    j.enc_dim = hp.d_model;
    j.pred_dim = hp.pred_hidden;
    j.joint_hidden = hp.joint_hidden;
    j.n_out = hp.joint_num_classes;
    j.activation = "relu"; // whatever the file names, the joint applies ReLU
    if (!read_into(w.joint_enc_w, j.enc_w) || !read_into(w.joint_enc_b, j.enc_b) ||
        !read_into(w.joint_pred_w, j.pred_w) || !read_into(w.joint_pred_b, j.pred_b) ||
        !read_into(w.joint_out_b, j.out_b))
        return VELORA_ERR_GGUF_LOAD;
    // The output weight goes in as a tensor, unlike the other joint weights, which were read into
    // host floats above.
    if (!transducer::upload_joint_tensors(j, w.joint_out_w)) {
        log_msg(VELORA_LOG_ERROR, "%s: joint weight upload failed", k_caller);
        return VELORA_ERR_BACKEND;
    }
    out.max_symbols = hp.max_symbols;
    // Loading requires pred_vocab to equal the joint's class count, so this index is also the
    // joint's last class: 1025 entries give blank 1024.
    out.blank_id = hp.pred_vocab - 1;
    return VELORA_OK;
}

// Appends without clearing, so the callers empty both lists first. Entry i of ids and entry i of
// frames describe the same token.
void split(const std::vector<transducer::TdtToken> &tokens, std::vector<int32_t> &ids, std::vector<int32_t> &frames) {
    for (const transducer::TdtToken &t : tokens) {
        ids.push_back(t.token);
        frames.push_back(t.frame);
    }
}

} // namespace

velora_status build_host_decoder_weights(const GigaamWeights &w, const GigaamHParams &hp, HostDecoderWeights &out) {
    out.head_kind = hp.head_kind;
    return hp.rnnt() ? build_transducer(w, hp, out) : build_ctc(w, hp, out);
}

velora_status decode_rnnt_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int T,
                                 int n_threads, std::vector<int32_t> &ids, std::vector<int32_t> &frames) {
    ids.clear();
    frames.clear();
    // Empty input is a success with no tokens here, whereas decode_ctc_greedy refuses it.
    if (T < 1) return VELORA_OK;
    std::vector<transducer::TdtToken> tokens;
    const velora_status st = transducer::decode_rnnt_greedy(w, enc, T, hp.d_model, n_threads, tokens, nullptr);
    // The split happens before the status is returned, so after a failure the lists hold whatever
    // tokens the decoder had delivered.
    split(tokens, ids, frames);
    return st;
}

velora_status decode_ctc_greedy(const HostDecoderWeights &w, const GigaamHParams &hp, const float *enc, int T,
                                std::vector<int32_t> &ids, std::vector<int32_t> &frames) {
    ids.clear();
    frames.clear();
    const int V = hp.head_num_classes, D = hp.d_model;
    if (enc == nullptr || T < 1 || D < 1 || V < 1) return VELORA_ERR_INVALID_ARGUMENT;
    // The product is taken in size_t so that it cannot overflow int. A width of 768 and 34 classes
    // need 26112 weights and 34 biases; any other size would make the decoder index a matrix of
    // the wrong shape.
    const size_t want_w = static_cast<size_t>(D) * static_cast<size_t>(V);
    if (w.ctc_w.size() != want_w || w.ctc_b.size() != static_cast<size_t>(V)) {
        log_msg(VELORA_LOG_ERROR,
                "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
                w.ctc_w.size(), D * V, w.ctc_b.size(), V);
        return VELORA_ERR_INVALID_ARGUMENT;
    }
    std::vector<transducer::TdtToken> tokens;
    const velora_status st = transducer::decode_ctc_greedy(w, enc, T, D, 1, tokens);
    split(tokens, ids, frames);
    return st;
}

} // namespace gigaam
} // namespace velora
