/*
 * Loads a whisper model from GGUF in two stages. The header stage reads hyperparameters,
 * vocabulary, capabilities and languages into a new WhisperModel and hands it out; the weight
 * stage later fills that same object with tensors and the mel front end. The second stage relies
 * on the hyperparameters of the first, and it recognises its model by the arch pointer set in the
 * constructor.
 */
#include "arch/whisper/whisper_model.h"

#include <memory>

#include "common/load/model_header.h"
#include "common/load/model_memory.h"
#include "common/load/planned_weights.h"
#include "common/whisper_encoder/frontend.h"
#include "gguf.h"
#include "log.h"
#include "metadata.h"
#include "result_builder.h"

namespace velora {
namespace whisper {
namespace {

constexpr const char *k_caller = "whisper";
constexpr uint32_t k_unnamed_feature_bits = 0xF;

// The model's language codes from the capability list (NULL and empty entries skipped) and, with
// language detection on, their "<|code|>" token ids.
velora_status fill_language_lists(WhisperModel &m) {
    // Both lists are rebuilt from scratch, so a repeated call does not append duplicates.
    m.language_codes.clear();
    m.language_token_ids.clear();
    if (m.caps.languages == nullptr) return VELORA_OK;
    for (int32_t i = 0; i < m.caps.n_languages; ++i) {
        const char *code = m.caps.languages[i];
        if (code == nullptr || code[0] == '\0') continue;
        m.language_codes.emplace_back(code);
        // Without detection the id list stays empty; with it, both lists have the same length and
        // index i refers to the same language in each.
        if (!m.caps.lang_detect) continue;
        const std::string piece = std::string("<|") + code + "|>";
        const int32_t id = m.vocab.find(piece);
        // For code "en" the piece looked up is "<|en|>"; a missing one fails the load, since
        // detection would have no id for that language.
        if (id < 0) {
            log_msg(VELORA_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                    piece.c_str());
            return VELORA_ERR_GGUF_LOAD;
        }
        m.language_token_ids.push_back(id);
    }
    return VELORA_OK;
}

} // namespace

// whisper_load_weights compares this pointer before it casts the base class down to WhisperModel.
WhisperModel::WhisperModel() { this->arch = &velora::whisper::arch; }

WhisperModel::~WhisperModel() {
    release_planned_weights(*this);
    mel.reset();
}

void apply_family_invariants(velora_model &model) {
    model.caps.sample_rate = k_sample_rate;
    model.caps.lang_detect = true;
    model.caps.translate = true;
    model.caps.timestamp_kind = VELORA_TIMESTAMPS_SEGMENT;
    // The bits are OR-ed in, so feature bits already set on the model survive.
    model.features |= k_unnamed_feature_bits | VELORA_FEATURE_VOCABULARY | VELORA_FEATURE_CONTEXT_PROMPT |
                      VELORA_FEATURE_TRANSCRIPT_PREFIX;
}

velora_status install_mel_from_buffers(const WhisperHParams &hp, std::vector<float> filterbank,
                                       std::vector<float> window, std::optional<MelFrontend> &mel) {
    return whisper_encoder::install_mel(hp.frontend, std::move(filterbank), std::move(window), mel, k_caller);
}

velora_status whisper_load_header(Loader &loader, const velora_model_load_params *params, velora_model **out) {
    (void)params;
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = new_model_of_file<WhisperModel>(loader, "whisper");
    model->backend_name.clear();

    velora_status st = read_whisper_hparams(loader.gguf, model->hparams);
    if (st != VELORA_OK) return st;
    st = model->vocab.load(loader.gguf);
    if (st != VELORA_OK) return st;
    // The pre-tokenizer name is forced to "gpt2" whatever the file says.
    if (model->vocab.pre != "gpt2") model->vocab.pre = "gpt2";

    // The fixed values go in before the file's capability keys are read, so whatever that read
    // writes takes precedence.
    apply_family_invariants(*model);
    model->set_languages({});
    st = read_capability_kv(loader.gguf, model->caps);
    if (st != VELORA_OK) return st;
    st = read_languages_kv(loader.gguf, *model);
    if (st != VELORA_OK) return st;
    // This step comes last because it needs the loaded vocabulary, the language list and the final
    // lang_detect flag. Ownership passes to the caller just after it, so an earlier error return
    // leaves *out unwritten.
    st = fill_language_lists(*model);
    if (st != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

namespace {

// The mel front end from the file's own tables ("frontend.mel_filterbank", "frontend.window") when
// it has them, else from its geometry.
velora_status install_frontend(const Loader &loader, WhisperModel &m) {
    const WhisperFrontendHParams &fe = m.hparams.frontend;
    std::vector<float> filterbank, window;
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: 400 points give 201, so 80 mel bands need
    // a table of 16080 floats.
    const size_t n_bins = static_cast<size_t>(fe.n_fft) / 2 + 1;
    int r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.mel_filterbank",
                                                 static_cast<size_t>(fe.num_mels) * n_bins, k_caller, filterbank);
    // The window is read only if the filterbank was read or is absent. Reusing r keeps a
    // filterbank error for the check below, while an absent table is no error.
    if (r == load_common::f32_read_ok || r == load_common::f32_read_absent)
        r = load_common::read_f32_tensor_checked(loader.gguf, loader.path, "frontend.window",
                                                 static_cast<size_t>(fe.n_fft), k_caller, window);
    if (r != load_common::f32_read_ok && r != load_common::f32_read_absent) return VELORA_ERR_GGUF_LOAD;
    return install_mel_from_buffers(m.hparams, std::move(filterbank), std::move(window), m.mel);
}

} // namespace

velora_status whisper_load_weights(Loader &loader, const velora_model_load_params *params, velora_model *base) {
    // The arch comparison is what makes the static_cast below valid.
    if (base == nullptr || base->arch != &arch || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    WhisperModel &m = static_cast<WhisperModel &>(*base);
    return load_planned_weights(m, loader, params, k_caller, [&] {
        // Every required tensor is checked before the front end derives its tables.
        const velora_status st = build_whisper_weights(m.weight_ctx, m.hparams, m.weights);
        return st == VELORA_OK ? install_frontend(loader, m) : st;
    });
}

} // namespace whisper
} // namespace velora
