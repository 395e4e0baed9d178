/*
 * Turns a GGUF file into a voxtral_realtime model in two stages. load_header reads the metadata
 * and hyperparameters, reconciles the token ids and hands the new model to the caller.
 * load_weights takes that same model, builds the mel front end, loads the tensors and finally
 * packs decoder weights. The order is fixed because tensor shapes and filterbank sizes come from
 * the hyperparameters that the header stage stores in the model.
 */
#include "arch/voxtral_realtime/voxtral_realtime_model.h"

#include <memory>
#include <vector>

#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "weights.h"

namespace velora {
namespace voxtral_realtime {
namespace {

constexpr const char *k_caller = "voxtral_realtime";
// Bit 3, which the feature list leaves unnamed.
constexpr uint32_t k_features = 0x08;

MelConfig mel_config(const HParams &hp) {
    MelConfig c;
    c.sample_rate = hp.fe_sample_rate;
    c.num_mels = hp.fe_num_mels;
    c.n_fft = hp.fe_n_fft;
    c.win_length = hp.fe_win_length;
    c.hop_length = hp.fe_hop_length;
    c.pre_emphasis = hp.fe_pre_emphasis;
    c.f_min = hp.fe_f_min;
    c.f_max = hp.fe_f_max;
    c.pad_mode = hp.fe_pad_mode;
    c.window = hp.fe_window;
    c.normalize = hp.fe_normalize;
    c.global_log_mel_max = hp.fe_global_log_mel_max;
    return c;
}

velora_status install_mel(Model &m, const Loader &loader) {
    const HParams &hp = m.hparams;
    MelConfig cfg = mel_config(hp);
    // A real FFT of n_fft samples has n_fft / 2 + 1 distinct bins, so 400 samples would give 201
    // columns per mel row.
    const size_t n_bins = static_cast<size_t>(hp.fe_n_fft) / 2 + 1;
    int r =
        load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank",
                                             static_cast<size_t>(hp.fe_num_mels) * n_bins, k_caller, cfg.filterbank);
    // A tensor missing from the file is accepted, and the window is still tried after a missing
    // filterbank. Any other result skips the window read and ends in the load error below.
    if (r == load_common::f32_read_ok || r == load_common::f32_read_absent)
        r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.window",
                                                 static_cast<size_t>(hp.fe_win_length), k_caller, cfg.window_coeffs);
    if (r != load_common::f32_read_ok && r != load_common::f32_read_absent) return VELORA_ERR_GGUF_LOAD;
    m.mel.reset();
    m.mel.emplace(cfg);
    return VELORA_OK;
}

// The tokenizer's counts and ids against the decoder's.
velora_status check_ids(Model &m) {
    // Needs the vocabulary and the hyperparameters already read. It copies the tokenizer's size
    // and ids into hparams before comparing them.
    HParams &hp = m.hparams;
    hp.tokenizer_vocab = static_cast<int32_t>(m.vocab.size());
    hp.bos_id = m.vocab.bos_id;
    hp.eos_id = m.vocab.eos_id;
    if (hp.tokenizer_vocab != hp.vocab_size)
        return refuse_load(k_caller, "tokenizer vocab (%d) != decoder vocab_size (%d)", hp.tokenizer_vocab,
                           hp.vocab_size);
    m.ids = SpecialIds{hp.bos_id, hp.streaming_pad_id, hp.eos_id, k_left_pad_tokens};
    // A negative id means none was found, so it gets its own message before the range checks.
    if (m.ids.bos < 0 || m.ids.eos < 0) return refuse_load(k_caller, "tokenizer missing bos/eos id");
    if (m.ids.streaming_pad < 0) return refuse_load(k_caller, "invalid streaming_pad token id");
    // The prompt's ids index the token embedding.
    if (velora_status st = check_token_id(k_caller, "tokenizer.ggml.bos_token_id", m.ids.bos, hp.vocab_size)) return st;
    if (velora_status st = check_token_id(k_caller, "tokenizer.ggml.eos_token_id", m.ids.eos, hp.vocab_size)) return st;
    return check_token_id(k_caller, "stt.voxtral_realtime.streaming_pad_token_id", m.ids.streaming_pad, hp.vocab_size);
}

} // namespace

Model::Model() { this->arch = &velora::voxtral_realtime::arch; }

Model::~Model() = default;

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = 16000;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.streaming = true;
    model.caps.realtime = true;
    // The bits are or-ed in, so features set earlier survive.
    model.features |= k_features;
}

velora_status load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    // The unique_ptr owns the model until release, so an early error return frees it and leaves
    // *out unwritten.
    auto model = std::make_unique<Model>();
    velora_status st = llm::read_model_header(*model, loader, k_default_variant, apply_family_invariants);
    if (st == VELORA_OK) st = read_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    model->caps.max_audio_ms = 0;
    model->lm_context = LmContextBlock{};
    if ((st = check_ids(*model)) != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

velora_status load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The constructor stores this arch address in the model, so the comparison is what makes the
    // static_cast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    Model &m = static_cast<Model &>(*base);
    velora_status st = install_mel(m, loader);
    if (st != VELORA_OK) return st;
    st = llm::load_model_weights(m, loader, params, k_caller,
                                 [&] { return build_weights(m.weight_ctx, m.hparams, m.weights); });
    if (st != VELORA_OK) return st;
    // Runs last because it takes the decoder blocks that the build_weights callback fills.
    return llm::pack_decoder_gate_up(m.plan.primary, decoder_shape(m.hparams), m.weights.dec_blocks, m.gate_up,
                                     k_caller);
}

} // namespace voxtral_realtime
} // namespace velora
