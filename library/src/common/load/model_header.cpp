/*
 * Fills in the parts of a model's header that do not depend on family-specific keys.
 */
#include "common/load/model_header.h"

#include "metadata.h"

namespace velora {

velora_status read_model_header_keys(velora_model &model, const Loader &loader, const char *default_variant,
                                     void (*invariants)(velora_model &)) {
    model.variant = loader.variant.empty() ? default_variant : loader.variant;
    model.backend_name.clear();
    // Invariants run before the file's capability keys, so those keys have the last word.
    // Languages are cleared after the invariants, so a list set there would not survive.
    invariants(model);
    model.set_languages({});
    velora_status st = read_capability_kv(loader.gguf, model.caps);
    if (st == VELORA_OK) st = read_languages_kv(loader.gguf, model);
    return st;
}

void set_untranslated_invariants(velora_model &model, velora_timestamp_kind timestamps, uint32_t features) {
    model.caps.sample_rate = 16000;
    model.caps.translate = false;
    model.caps.timestamp_kind = timestamps;
    // Feature bits are added to those already set, while the capability fields above are
    // overwritten.
    model.features |= features;
}

} // namespace velora
