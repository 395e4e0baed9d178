// The ecapa_tdnn language-id session, the network graph of one clip and the host preparation of its
// inputs.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/ecapa_tdnn/catalog.h"
#include "arch/ecapa_tdnn/hparams.h"
#include "session.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace velora {

class LangidLabels;

namespace ecapa_tdnn {

class Model;

// Host buffers kept and reused from run to run; the compute context and scheduler are the core's.
class Session : public velora_langid_session {
  public:
    std::vector<float> mel;         // band-major, as the front end returns it
    std::vector<float> mel_frames;  // frame-major: T rows of num_mels
    std::vector<float> blk0_im2col; // T rows of K
    std::vector<int32_t> reflect_idx[k_se_res2_blocks];
};

struct EcapaGraph {
    ggml_tensor *mel_im2col = nullptr;               // "fe.mel.im2col", F32 [K, T]
    ggml_tensor *reflect_idx[k_se_res2_blocks] = {}; // "reflect.idx.%d", I32 [T + 2 pad_b]
    ggml_tensor *chunk_ids = nullptr;                // "res2.chunk_ids", I32 [8]
    ggml_tensor *scores = nullptr;                   // "cls.logits_raw", [n_classes]
    ggml_tensor *blk0_out = nullptr;
    ggml_tensor *blk1_tdnn1 = nullptr; // only while dumping
    ggml_tensor *blk1_res2 = nullptr;
    ggml_tensor *blk1_se = nullptr;
    ggml_tensor *block_out[k_se_res2_blocks] = {};
    ggml_tensor *mfa_out = nullptr;
    ggml_tensor *attn_logits = nullptr; // only while dumping
    ggml_tensor *pooled = nullptr;
    ggml_tensor *embedding = nullptr;
    ggml_tensor *hidden = nullptr;
    ggml_tensor *logits = nullptr;
    ggml_cgraph *graph = nullptr;
};

const LangidLabels &langid_labels(const velora_model *model);
velora_langid_session *langid_new_session();
velora_status langid_run(velora_langid_session *session, const float *pcm, int n, std::vector<float> &scores);

// The K x T block-0 matrix: row t holds, tap after tap, the num_mels values of the tap's source
// frame reflected into the clip, then zeros up to K.
void build_blk0_im2col(const HParams &hp, const std::vector<float> &mel_frames, int32_t n_frames,
                       std::vector<float> &out);

// The gather indices of a block's reflect-padded input: pad, pad - 1, ..., 1, then 0 .. T - 1,
// then T - 2, ..., T - 1 - pad (pad < T).
void reflect_indices(int64_t n_frames, int64_t pad, std::vector<int32_t> &out);

// The clip's log-mel (its frame count in `frames`), the check of every stage's reflect padding
// against it, and the host inputs of its graph in the session's buffers: VELORA_OK, the front end's
// status (VELORA_ERR_AUDIO_TOO_SHORT for a clip it cannot frame), VELORA_ERR_ABORTED or
// VELORA_ERR_AUDIO_TOO_SHORT.
velora_status prepare_clip(Session &s, const Model &model, const float *pcm, int n, int threads, int32_t &frames);

// Writes the session's host inputs into an allocated graph.
void upload_inputs(const EcapaGraph &g, const Session &s);

// The whole network for a clip of `n_frames` mel frames, every intermediate named.
EcapaGraph build_graph(ggml_context *ctx, const Model &model, int64_t n_frames);

// y = weight x x, plus the bias, ReLU, times bn_scale plus bn_shift per channel.
ggml_tensor *tdnn_1x1(ggml_context *ctx, const TdnnLayer &layer, ggml_tensor *x);

} // namespace ecapa_tdnn
} // namespace velora
