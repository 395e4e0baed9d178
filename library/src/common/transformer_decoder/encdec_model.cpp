/*
 * Loads and releases what the encoder-decoder families share in a model: header and vocabulary,
 * the published token-context figures, and two encoder rewrites that produce tensors of their own.
 * Those tensors live in contexts and buffers held by the model beside the planned weights, and its
 * destructor frees them.
 */
#include "common/transformer_decoder/encdec_model.h"

#include "common/fastconformer/batch_norm_fold.h"
#include "common/load/model_header.h"
#include "common/load/model_memory.h"

namespace velora {
namespace transformer_decoder {
namespace {

// Tokens kept free for generation in the published token-context block.
constexpr int32_t k_generation_reserve = 512;

} // namespace

// The folded and promoted tensors were made using the plan, so they are released before the
// planned weights.
EncDecModel::~EncDecModel() {
    release_tensors(bn_fold.ctx, bn_fold.buffer);
    release_tensors(pw_f32.ctx, pw_f32.buffer);
    release_planned_weights(*this);
    mel.reset();
}

velora_status read_model_header(EncDecModel &m, const Loader &loader, const char *default_variant,
                                void (*invariants)(velora_model &)) {
    velora_status st = read_model_header_keys(m, loader, default_variant, invariants);
    // The vocabulary is read only after the header keys succeed, so the first failure is the one
    // returned.
    if (st == VELORA_OK) st = m.vocab.load(loader.gguf);
    return st;
}

void publish_token_context(EncDecModel &m, const TokenContext &t) {
    // Written as a negated comparison so that NaN is refused too. The block is then left as it
    // was.
    if (t.max_positions <= 0 || !(t.ms_per_frame > 0.0)) return;
    LmContextBlock &c = m.lm_context;
    c.valid = true;
    c.fixed_max_audio = true;
    c.max_positions = t.max_positions;
    c.prompt_overhead_tokens = t.prompt_tokens;
    c.generation_reserve_tokens = k_generation_reserve;
    c.ms_per_audio_token = t.ms_per_frame;
    // The 2 counts a key and a value row per layer: d_model 1024 with 8 layers gives 16384
    // elements. Starting with 2LL keeps the product in 64 bits.
    c.kv_elements_per_position = 2LL * t.d_model * t.n_layers;
}

velora_status fold_encoder_batch_norm(EncDecModel &m, std::vector<fastconformer::Block> &blocks, int64_t d_model,
                                      const char *caller) {
    // Uses the last backend of the plan, or null when the plan has none.
    ggml_backend_t backend = m.plan.backends.empty() ? nullptr : m.plan.backends.back();
    return fastconformer::fuse_conformer_bn_core(blocks, d_model, backend, fastconformer::k_batch_norm_eps, caller,
                                                 m.bn_fold.ctx, m.bn_fold.buffer);
}

velora_status promote_encoder_pointwise(EncDecModel &m, std::vector<fastconformer::Block> &blocks, const char *caller) {
    return fastconformer::promote_pointwise_to_f32(blocks, m.plan, caller, m.pw_f32.ctx, m.pw_f32.buffer);
}

} // namespace transformer_decoder
} // namespace velora
