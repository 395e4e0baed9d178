// What a speech-recognition family's load-header hook sets before its own keys.
#pragma once

#include <cstdint>
#include <memory>

#include "arch.h"
#include "model.h"
#include "velora.h"

namespace velora {

// A new model of the family's type whose variant is the file's, else `default_variant`.
template <class Model> std::unique_ptr<Model> new_model_of_file(const Loader &loader, const char *default_variant) {
    auto model = std::make_unique<Model>();
    model->variant = loader.variant.empty() ? default_variant : loader.variant;
    return model;
}

// The load-header hook of a role family (voice activity, turn, language id, diarization): a new
// model of the file's variant, `read(model)` (the family's keys), then its roles and feature bits.
// VELORA_ERR_INVALID_ARGUMENT without an output or a file, else `read`'s failing status or VELORA_OK
// with the model in *out.
template <class Model, class Read>
velora_status load_role_header(const Loader &loader, velora_model **out, const char *default_variant, uint32_t roles,
                               uint32_t features, Read read) {
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    std::unique_ptr<Model> model = new_model_of_file<Model>(loader, default_variant);
    const velora_status st = read(*model);
    if (st != VELORA_OK) return st;
    model->roles = roles;
    model->features |= features;
    *out = model.release();
    return VELORA_OK;
}

// The variant (the file's, else `default_variant`), no backend yet, the family's invariants, no
// languages, then the capability and language keys over them. VELORA_OK, or the status of the
// first key that fails after its error line.
velora_status read_model_header_keys(velora_model &model, const Loader &loader, const char *default_variant,
                                     void (*invariants)(velora_model &));

// The load-header hook of a speech-recognition family with a tokenizer: a new model, its header keys
// over the family's invariants (read_model_header_keys), the file's tokenizer, then `read(model)`
// (the family's keys and capabilities). VELORA_ERR_INVALID_ARGUMENT without an output or a file,
// else the first failing status or VELORA_OK with the model in *out.
template <class Model, class Read>
velora_status load_asr_header(const Loader &loader, velora_model **out, const char *default_variant,
                              void (*invariants)(velora_model &), Read read) {
    if (out == nullptr || loader.gguf == nullptr) return VELORA_ERR_INVALID_ARGUMENT;
    auto model = std::make_unique<Model>();
    velora_status st = read_model_header_keys(*model, loader, default_variant, invariants);
    if (st == VELORA_OK) st = model->vocab.load(loader.gguf);
    if (st == VELORA_OK) st = read(*model);
    if (st != VELORA_OK) return st;
    *out = model.release();
    return VELORA_OK;
}

// The capabilities every family sets that takes 16 kHz audio and does not translate: the sample
// rate, no translation, its finest timestamp kind, and its feature bits added to the model's.
void set_untranslated_invariants(velora_model &model, velora_timestamp_kind timestamps, uint32_t features);

} // namespace velora
