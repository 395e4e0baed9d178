// The model and session shape shared by the audio-LLM families: the model owns its tokenizer, the
// weight tensor context, the backend plan, the weight storage, the packed gate/up weights of its
// decoder and the file's chat template; the session owns a single-sequence and a batched KV cache, host buffers for
// features and audio embeddings, and the encoder and decoder flash-attention switches.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch.h"
#include "backend_plan.h"
#include "common/nn/causal_lm.h"
#include "common/text/tokenizer.h"
#include "model.h"
#include "session.h"
#include "velora.h"
#include "weights.h"

namespace velora {
namespace llm {

class AudioLlmModel : public velora_model {
  public:
    AudioLlmModel() = default;
    // Frees the weight context, the storage, the packed weights and the backends, in that order.
    ~AudioLlmModel() override;

    const Tokenizer *tokenizer() const override { return &vocab; }

    Tokenizer vocab;
    ggml_context *weight_ctx = nullptr; // tensor metadata of every weight; owned
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles gate_up;
    std::string chat_template; // "tokenizer.chat_template" where the family reads it, else empty
};

// The start of load_header: the variant (the loader's, else `default_variant`), no backend name, the
// family's fixed capabilities, no languages, then the capability and language keys and the
// tokenizer; the first failing status.
velora_status read_model_header(AudioLlmModel &m, const Loader &loader, const char *default_variant,
                                void (*invariants)(velora_model &));

// The weights of a model: the file reopened for its tensor headers, `bind` (the family's catalog and
// what else reads the headers), the backends the load parameters ask for, the weights mapped or
// copied. 4 when the file cannot be reopened, else the first failing status.
velora_status load_model_weights(AudioLlmModel &m, const Loader &loader, const velora_model_load_params *params,
                                 const char *caller, const std::function<velora_status()> &bind);

// Weights widened at load (load_common::retype_for_widening): the rules and the tensors they apply to.
struct LoadWidening {
    std::vector<load_common::Widening> rules;
    std::function<bool(const ggml_tensor *)> select; // empty: every tensor of a rule's `from` type
};

// load_model_weights, with the weights that `widening` chooses once the backends are known (from the
// plan's primary kind, say) retyped before allocation and converted as their data is read.
velora_status load_model_weights(AudioLlmModel &m, const Loader &loader, const velora_model_load_params *params,
                                 const char *caller, const std::function<velora_status()> &bind,
                                 const std::function<LoadWidening(const BackendPlan &)> &widening);

// The KV geometry of a decoder.
struct KvShape {
    int32_t head_dim = 0;
    int32_t n_kv_heads = 0;
    int32_t n_layers = 0;
};

class AudioLlmSession : public velora_session {
  public:
    AudioLlmSession() = default;
    ~AudioLlmSession() override;

    // The single cache holding at least `n_ctx` positions: the held one cleared when it is long
    // enough (it never shrinks), else a new one. 7 after "<caller>: KV cache allocation failed
    // (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. Lower
    // velora_session_params.n_ctx or shorten the audio." (`on_failure`, when given, logs the
    // family's own line instead).
    velora_status prepare_cache(ggml_backend_t backend, int32_t n_ctx, const KvShape &shape, const char *caller,
                                const std::function<void()> &on_failure = {});
    // The same with the failure line the caller's: `on_failure` gets n_ctx and logs it.
    velora_status prepare_cache(ggml_backend_t backend, int32_t n_ctx, const KvShape &shape,
                                const std::function<void(int32_t)> &on_failure);

    // The batched cache for exactly n_seq sequences of n_ctx positions: the held one cleared when it
    // was made for both, else a new one. 7 after "<caller>: batched KV cache allocation failed
    // (n_ctx=%d x %d utterances) — out of memory. Lower velora_session_params.n_ctx or the batch size."
    // (`on_failure`, when given, logs the family's own line instead).
    velora_status prepare_batch_cache(ggml_backend_t backend, int32_t n_ctx, int32_t n_seq, const KvShape &shape,
                                      const char *caller, const std::function<void()> &on_failure = {});

    causal_lm::KvCache kv;
    causal_lm::KvCache kv_batch;
    int32_t batch_n_seq = 0; // what kv_batch was last made for
    int32_t batch_n_ctx = 0;
    std::vector<float> features;
    std::vector<float> audio_embd;
    bool enc_flash = true;
    bool dec_flash = true;
};

// The session fields every audio-LLM family sets: the model, thread count and KV type from the
// parameters, the requested context only from callers whose record holds it (struct_size 20 on),
// both flash switches on with the environment's overrides, and the first single cache of
// `initial_kv` positions. 0, or 7 after "<family> init_context: KV cache allocation failed
// (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory."
velora_status init_session(AudioLlmSession &s, velora_model *model, const velora_session_params *params,
                           ggml_backend_t backend, int32_t initial_kv, const KvShape &shape, const char *family);

} // namespace llm
} // namespace velora
