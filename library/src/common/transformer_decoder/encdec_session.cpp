/*
 * Fills a new session from optional parameters and turns its stored kv_type into ggml types, with
 * one mapping for the decoder's cache and another for the encoder's attention.
 */
#include "common/transformer_decoder/encdec_session.h"

#include "backend_kind.h"
#include "env.h"

namespace velora {
namespace transformer_decoder {
namespace {

// The smallest session record that carries n_ctx.
constexpr size_t k_session_params_with_n_ctx = 20;

} // namespace

EncDecSession::~EncDecSession() { kv.free(); }

void init_session(EncDecSession &s, velora_model *model, const BackendPlan &plan, const velora_session_params *params) {
    s.model = model;
    s.n_threads = params != nullptr ? params->n_threads : 0;
    s.kv_type = params != nullptr ? params->kv_type : 0;
    // struct_size is tested before n_ctx is read, so a shorter record, say of 16 bytes, yields 0
    // instead of a read past its end.
    s.n_ctx = params != nullptr && params->struct_size >= k_session_params_with_n_ctx ? params->n_ctx : 0;
    s.enc_flash = plan.primary_kind != backend_kind_metal;
    s.dec_flash = true;
    flash::apply_env_overrides(s.enc_flash, s.dec_flash);
}

ggml_type kv_cache_type(const EncDecSession &s) { return s.kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

// With kv_type 0 this gives GGML_TYPE_COUNT, while the cache gets F16.
ggml_type encoder_kv_type(const EncDecSession &s) {
    if (s.kv_type == 1) return GGML_TYPE_F32;
    if (s.kv_type == 2) return GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

} // namespace transformer_decoder
} // namespace velora
