/*
 * Loads a cohere_v2 model in two stages and tears it down again. The header stage creates the
 * model object and fills its capabilities, languages, hyperparameters and tokenizer; the weight
 * stage takes that same object, builds the mel front end, binds the tensors and derives the
 * prepared copies. The second stage needs the hyperparameters from the first, since they size the
 * front end and the expected tensor shapes.
 */
#include "arch/cohere_v2/cohere_v2_model.h"

#include <memory>

#include "common/load/planned_weights.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"

namespace velora {
namespace cohere_v2 {
namespace {

constexpr const char *k_caller = "cohere_v2";

velora_status install_mel(CohereV2Model &m, const gguf_context *gguf, const std::string &path) {
    const HParams &hp = m.hparams;
    MelConfig cfg;
    cfg.sample_rate = hp.frontend_sample_rate;
    cfg.num_mels = hp.encoder_num_mel_bins;
    cfg.n_fft = hp.frontend_n_fft;
    cfg.win_length = hp.frontend_win_length;
    cfg.hop_length = hp.frontend_hop_length;
    cfg.pre_emphasis = hp.frontend_pre_emphasis;
    cfg.f_min = hp.frontend_f_min;
    cfg.f_max = hp.frontend_f_max;
    cfg.pad_mode = hp.frontend_pad_mode;
    cfg.window = "hann_symmetric";
    cfg.normalize = "per_feature";
    cfg.global_log_mel_max = 1.5f;
    cfg.log_clamp_min = 0.0f;
    cfg.top_db = 0.0f;
    cfg.ceil_frames = false;
    // A real FFT of n_fft points gives n_fft / 2 + 1 bins, so 80 mels with n_fft 512 would need 80
    // * 257 = 20560 values.
    const size_t bank = static_cast<size_t>(cfg.num_mels) * static_cast<size_t>(cfg.n_fft / 2 + 1);
    if (load_common::read_f32_tensor_checked(gguf, path, "frontend.mel_filterbank", bank, k_caller, cfg.filterbank) !=
            load_common::f32_read_ok ||
        load_common::read_f32_tensor_checked(gguf, path, "frontend.window", static_cast<size_t>(cfg.win_length),
                                             k_caller, cfg.window_coeffs) != load_common::f32_read_ok) {
        log_msg(VELORA_LOG_ERROR, "%s: frontend.mel_filterbank / frontend.window missing or malformed", k_caller);
        return VELORA_ERR_GGUF_LOAD;
    }
    m.mel.reset();
    m.mel.emplace(cfg);
    return VELORA_OK;
}

velora_status prepare(CohereV2Model &m) {
    // Recorded before promotion, which may re-point weight slots to F32 copies and so hide the
    // stored type.
    m.weights_quantized = weights_are_quantized(m.weights.enc_blocks);
    log_msg(VELORA_LOG_INFO, "%s: %s weights: pre-encode depthwise convs %s on the CPU", k_caller,
            m.weights_quantized ? "quantized" : "reference-dtype",
            m.weights_quantized ? "use the direct op" : "keep the im2col form");
    velora_status st =
        promote_weights_to_f32(m.weights, m.backends.primary, m.backends.primary_kind, m.f32_copies, &m.storage);
    if (st == VELORA_OK) st = prepare_batch_norm(m.weights, m.hparams, m.backends.primary, m.batch_norm);
    // Packing comes last because its views are built from the handles that promotion leaves in
    // m.weights.
    if (st == VELORA_OK) st = pack_weights(m.weights, m.pack_ctx);
    return st;
}

} // namespace

CohereV2Model::CohereV2Model() { this->arch = &velora::cohere_v2::arch; }

// Tensor buffers and contexts go before the backends, because a ggml buffer must be freed while
// its backend still exists.
CohereV2Model::~CohereV2Model() {
    f32_copies.release();
    batch_norm.release();
    if (pack_ctx != nullptr) ggml_free(pack_ctx);
    pack_ctx = nullptr;
    if (weight_ctx != nullptr) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    storage.reset();
    backends.release();
    primary_backend = nullptr;
    mel.reset();
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr frees the half-built model on every early return below; *out is written only
    // once all checks have passed.
    auto m = std::make_unique<CohereV2Model>();
    m->variant = loader.variant.empty() ? "cohere-transcribe-2.0" : loader.variant;
    m->backend_name.clear();
    apply_family_invariants(*m);
    m->set_languages({});
    velora_status st = read_capability_kv(loader.gguf, m->caps);
    if (st == VELORA_OK) st = read_languages_kv(loader.gguf, *m);
    if (st == VELORA_OK) st = read_hparams(loader.gguf, m->hparams);
    if (st == VELORA_OK) st = m->text.load(loader.gguf);
    if (st != VELORA_OK) return st;
    const int32_t n_tokens = static_cast<int32_t>(m->text.n_tokens());
    // The decoder's output ids index the tokenizer, so differing sizes would leave ids without
    // text or text without ids.
    if (n_tokens != m->hparams.decoder_vocab_size) {
        log_msg(VELORA_LOG_ERROR, "%s: tokenizer has %d tokens, decoder vocab_size %d", k_caller, n_tokens,
                m->hparams.decoder_vocab_size);
        return VELORA_ERR_GGUF_LOAD;
    }
    *out = m.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the downcast on the next line valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    CohereV2Model &m = static_cast<CohereV2Model &>(*base);
    velora_status st = install_mel(m, loader.gguf, loader.path);
    if (st != VELORA_OK) return st;
    // The binder runs as a callback and captures by reference, so it sees the value m.weight_ctx
    // has when it is called.
    st = load_planned_weights(m, m.backends, loader, params, k_caller,
                              [&] { return build_weights(m.weight_ctx, m.hparams, m.weights); });
    return st == VELORA_OK ? prepare(m) : st;
}

} // namespace cohere_v2
} // namespace velora
