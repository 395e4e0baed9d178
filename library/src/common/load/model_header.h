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

// The variant (the file's, else `default_variant`), no backend yet, the family's invariants, no
// languages, then the capability and language keys over them. VELORA_OK, or the status of the
// first key that fails after its error line.
velora_status read_model_header_keys(velora_model &model, const Loader &loader, const char *default_variant,
                                     void (*invariants)(velora_model &));

// The capabilities every family sets that takes 16 kHz audio and does not translate: the sample
// rate, no translation, its finest timestamp kind, and its feature bits added to the model's.
void set_untranslated_invariants(velora_model &model, velora_timestamp_kind timestamps, uint32_t features);

} // namespace velora
