/*
 * Brings an audio-LLM model up in two stages and manages the KV caches of its sessions. The header
 * stage fills the variant, capabilities, languages and tokenizer from the already open file; the
 * weight stage reopens that file by path, binds tensors, starts the backends and then brings in
 * the data. A session gets its first single cache from init_session, and the prepare calls later
 * clear or replace that cache or the separate batched one. The first failing step ends a stage,
 * and whatever the model holds by then stays with it until its destructor runs.
 */
#include "common/llm/audio_llm.h"

#include "common/llm/greedy.h"
#include "common/load/planned_weights.h"
#include "env.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace llm {

// Weight memory goes before plan.release(), because it must not outlive the backends it was
// allocated on. primary_backend is just nulled here, not freed.
AudioLlmModel::~AudioLlmModel() {
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    gate_up.free();
    plan.release();
    primary_backend = nullptr;
}

velora_status read_model_header(AudioLlmModel &m, const Loader &loader, const char *default_variant,
                                void (*invariants)(velora_model &)) {
    m.variant = loader.variant.empty() ? default_variant : loader.variant;
    m.backend_name.clear();
    // The family's fixed values go in before the file's capability keys are read, so the keys are
    // applied on top of them.
    invariants(m);
    m.set_languages({});
    velora_status st = read_capability_kv(loader.gguf, m.caps);
    if (st == VELORA_OK) st = read_languages_kv(loader.gguf, m);
    if (st == VELORA_OK) st = m.vocab.load(loader.gguf);
    return st;
}

velora_status load_model_weights(AudioLlmModel &m, const Loader &loader, const velora_model_load_params *params,
                                 const char *caller, const std::function<velora_status()> &bind) {
    return load_planned_weights(m, loader, params, caller, bind);
}

velora_status load_model_weights(AudioLlmModel &m, const Loader &loader, const velora_model_load_params *params,
                                 const char *caller, const std::function<velora_status()> &bind,
                                 const std::function<LoadWidening(const BackendPlan &)> &widening) {
    gguf_context *gguf = load_common::reopen_for_tensors(loader.path, &m.weight_ctx, caller);
    if (gguf == nullptr) return VELORA_ERR_GGUF_LOAD;
    // bind sees tensor headers without data, since allocation comes further down; it must not read
    // weight values.
    velora_status st = bind();
    if (st == VELORA_OK) st = load_common::init_model_backends(m, m.plan, params, caller);
    LoadWidening wide;
    // The choice may depend on the plan, so it has to follow init_model_backends, and it has to
    // precede allocation because a new type changes the tensor sizes.
    if (st == VELORA_OK && widening) wide = widening(m.plan);
    if (st == VELORA_OK && wide.rules.empty()) {
        st = load_common::load_weights(loader.path, gguf, m.weight_ctx, m.plan, params, caller, m.storage);
    } else if (st == VELORA_OK) {
        // Widened tensors no longer match the bytes in the file, so they are retyped, then given
        // memory at the new size, then filled through a conversion. The order cannot be changed.
        st = load_common::retype_for_widening(m.weight_ctx, wide.rules, caller, wide.select);
        if (st == VELORA_OK)
            st = load_common::allocate_weights(loader.path, gguf, m.weight_ctx, m.plan, params, caller, m.storage);
        if (st == VELORA_OK)
            st = load_common::stream_widened_tensor_data(loader.path, gguf, m.weight_ctx, wide.rules, caller,
                                                         &m.storage);
    }
    // Reached on success and failure alike; weight_ctx stays with the model.
    gguf_free(gguf);
    return st;
}

AudioLlmSession::~AudioLlmSession() {
    kv.free();
    kv_batch.free();
}

velora_status AudioLlmSession::prepare_cache(ggml_backend_t backend, int32_t n_ctx, const KvShape &shape,
                                             const std::function<void(int32_t)> &on_failure) {
    // on_failure must be callable. As the wrapping lambda is never empty, the line that would
    // print the empty caller is not reached.
    return prepare_cache(backend, n_ctx, shape, "", [&]() { on_failure(n_ctx); });
}

velora_status AudioLlmSession::prepare_cache(ggml_backend_t backend, int32_t n_ctx, const KvShape &shape,
                                             const char *caller, const std::function<void()> &on_failure) {
    // A held cache of 4096 positions serves a request for 1000 and keeps its 4096; a request for
    // 5000 replaces it. Shape, backend and element type are not compared, so a session has to stay
    // with one decoder.
    if (kv.k != nullptr && kv.n_seq <= 1 && kv.n_ctx >= n_ctx) {
        ggml_backend_buffer_clear(kv.buf, 0);
        kv.n_past = 0;
        kv.n_pos = 0;
        return VELORA_OK;
    }
    // The old cache is freed first so that both need not fit in memory together; after a failed
    // allocation the session no longer has it.
    kv.free();
    if (!causal_lm::kv_init(kv, backend, n_ctx, shape.head_dim, shape.n_kv_heads, shape.n_layers,
                            kv_element_type(kv_type))) {
        if (on_failure) {
            on_failure();
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        log_msg(VELORA_LOG_ERROR,
                "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory. "
                "Lower velora_session_params.n_ctx or shorten the audio.",
                caller, n_ctx, shape.n_kv_heads, shape.head_dim, shape.n_layers);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

velora_status AudioLlmSession::prepare_batch_cache(ggml_backend_t backend, int32_t n_ctx, int32_t n_seq,
                                                   const KvShape &shape, const char *caller,
                                                   const std::function<void()> &on_failure) {
    // A longer cache will not do here: the batched graph builders refuse a cache whose sequence
    // count differs from theirs.
    if (kv_batch.k != nullptr && batch_n_seq == n_seq && batch_n_ctx == n_ctx) {
        ggml_backend_buffer_clear(kv_batch.buf, 0);
        kv_batch.n_past = 0;
        kv_batch.n_pos = 0;
        return VELORA_OK;
    }
    kv_batch.free();
    // Zeroed before the attempt and set again after success, so a failed allocation cannot pass
    // for a match on the next call.
    batch_n_seq = 0;
    batch_n_ctx = 0;
    if (!causal_lm::kv_init_batched(kv_batch, backend, n_ctx, shape.head_dim, shape.n_kv_heads, shape.n_layers, n_seq,
                                    kv_element_type(kv_type))) {
        if (on_failure) {
            on_failure();
            return VELORA_ERR_OUT_OF_MEMORY;
        }
        log_msg(VELORA_LOG_ERROR,
                "%s: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
                "velora_session_params.n_ctx or the batch size.",
                caller, n_ctx, n_seq);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    batch_n_seq = n_seq;
    batch_n_ctx = n_ctx;
    return VELORA_OK;
}

velora_status init_session(AudioLlmSession &s, velora_model *model, const velora_session_params *params,
                           ggml_backend_t backend, int32_t initial_kv, const KvShape &shape, const char *family) {
    s.model = model;
    s.n_threads = params != nullptr ? params->n_threads : 0;
    s.kv_type = params != nullptr ? params->kv_type : 0;
    // A shorter record ends before n_ctx, and reading the field would run past the caller's
    // memory. With struct_size 16, n_ctx becomes 0.
    s.n_ctx = params != nullptr && params->struct_size >= 20 ? params->n_ctx : 0;
    s.enc_flash = true;
    s.dec_flash = true;
    flash::apply_env_overrides(s.enc_flash, s.dec_flash);
    // Nothing is freed beforehand, so the session must be fresh. prepare_cache replaces this cache
    // once a longer one is needed.
    if (!causal_lm::kv_init(s.kv, backend, initial_kv, shape.head_dim, shape.n_kv_heads, shape.n_layers,
                            kv_element_type(s.kv_type))) {
        log_msg(VELORA_LOG_ERROR,
                "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                "of memory.",
                family, initial_kv, shape.n_kv_heads, shape.head_dim, shape.n_layers);
        return VELORA_ERR_OUT_OF_MEMORY;
    }
    return VELORA_OK;
}

} // namespace llm
} // namespace velora
