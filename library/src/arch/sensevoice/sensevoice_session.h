// The sensevoice session, the encoder graph record and the run pieces the single and batched runs share.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/sensevoice/catalog.h"
#include "arch/sensevoice/hparams.h"
#include "common/sanm_encoder/graph.h"
#include "session.h"
#include "velora.h"

struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;

namespace velora {
namespace sensevoice {

class SenseVoiceModel;

// Host buffers reused from run to run; kv_type is kept and not used (no cache).
class SenseVoiceSession : public velora_session {
  public:
    std::vector<float> features;  // LFR frames, frame-major, d_input each
    std::vector<float> pe;        // sinusoidal table
    std::vector<float> log_probs; // CTC log-probabilities read back
    std::vector<float> encoded;   // encoder output rows the CTC head reads, a block of rows a graph
    std::vector<int32_t> ids;     // collapsed CTC ids of the last decode
};

struct EncoderGraph {
    ggml_tensor *features = nullptr;      // "frontend.in", [d_input, T, B]
    ggml_tensor *lid_idx = nullptr;       // "prefix.lid_idx", I32 [1]
    ggml_tensor *event_emo_idx = nullptr; // "prefix.event_emo_idx", I32 [2]
    ggml_tensor *textnorm_idx = nullptr;  // "prefix.textnorm_idx", I32 [1]
    ggml_tensor *pe = nullptr;            // "pe.in", [d_input, T + 4]
    ggml_tensor *attn_pad_mask = nullptr; // padded batches only
    ggml_tensor *conv_pad_mask = nullptr; // padded batches only
    ggml_tensor *lid_emb = nullptr;       // dumped tensors
    ggml_tensor *event_emo_emb = nullptr;
    ggml_tensor *textnorm_emb = nullptr;
    ggml_tensor *with_prefix = nullptr;
    sanm_encoder::StackOutputs stack;
    ggml_tensor *logits = nullptr; // "ctc.logits.raw", [V, T + 4, B]; NULL without the head
    ggml_tensor *out = nullptr;    // "ctc.log_probs", or the encoder output without the head
    ggml_cgraph *graph = nullptr;
};

// The CTC head over a block of encoder rows: log-softmax of the head's logits.
struct HeadGraph {
    ggml_tensor *rows = nullptr; // "ctc.head.in", [d_model, n]
    ggml_tensor *out = nullptr;  // "ctc.log_probs", [V, n]
    ggml_cgraph *graph = nullptr;
};

// Nodes an encoder graph may hold.
constexpr size_t k_graph_nodes = 8192;
// Bytes of the compute context of one encoder graph.
constexpr uint64_t k_ctx_bytes = 8u << 20;
// Encoder rows one CTC head graph takes: its logits, not the whole clip's, sit in the compute buffer.
constexpr int k_head_rows = 128;

velora_status init_context(velora_model *model, const velora_session_params *params, velora_session **out);

// The encoder and (with `head`) the CTC head over T LFR frames of n_batch utterances; masked attention
// when padded (and n_batch > 1). Without the head `out` is the encoder output. An empty record (no
// graph) after an error line on refusal.
EncoderGraph build_encoder_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp, int T,
                                 int n_batch, bool padded, bool head = true);

// The CTC head over n encoder rows; an empty record after an error line on refusal.
HeadGraph build_head_graph(ggml_context *ctx, const SenseVoiceWeights &w, const SenseVoiceHParams &hp, int n);

// The language prefix row of a run language (exact, case-sensitive; others take lang_auto).
int32_t resolve_lid_idx(const SenseVoiceHParams &hp, const char *language);

// The text-normalisation row: woitn when itn is 1 (off), withitn otherwise or without parameters.
int32_t textnorm_idx(const SenseVoiceHParams &hp, const velora_run_params *params);

// Greedy CTC of frames x vocab log-probabilities into the session's result.
void decode_and_populate(SenseVoiceSession *s, const SenseVoiceModel *m, const velora_run_params *params,
                         const float *log_probs, int frames, int vocab, const char *language, int n_samples);

// The duration of n_samples at the front end's rate in whole milliseconds (0 without a rate).
int64_t duration_ms(const SenseVoiceHParams &hp, int64_t n_samples);

// Uploads the prefix indices and the positional table of T + 4 positions: 4 without a "pe.in".
velora_status upload_prefix_inputs(SenseVoiceSession &s, const SenseVoiceHParams &hp, const EncoderGraph &g, int T,
                                   const velora_run_params *params);

// Encodes s.features (n_batch slabs of T frames) into s.log_probs ((T + 4) x V per slab); valid_lengths
// (T_k + 4 each) make the batch padded. 4, 7 or 8 after its error line; the compute time is the
// session's encode time.
velora_status encode_features(SenseVoiceSession &s, const SenseVoiceModel &m, int T, int n_batch,
                              const std::vector<int32_t> *valid_lengths, const velora_run_params *params,
                              const char *compute_caller);

// WARN about audio beyond the trained window (index -1 for a single run, else the utterance).
void warn_long_audio(int64_t ms, int index);

velora_status run(velora_session *session, const float *pcm, int n_samples, const velora_run_params *params);
velora_status run_batch(velora_session *session, const float *const *pcm, const int *n_samples, int n,
                        const velora_run_params *params);

} // namespace sensevoice
} // namespace velora
