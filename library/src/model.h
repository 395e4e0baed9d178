// Base of every family model. Families derive from velora_model and build it in load_header.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "velora.h"

namespace velora {

struct Arch;
class Tokenizer;

// What session limits need to know about a language-model decoder context.
struct LmContextBlock {
    bool valid = false;
    bool fixed_max_audio = false; // max audio is the capability value, not derived from the context
    int32_t max_positions = 0;
    int32_t prompt_overhead_tokens = 0;
    int32_t generation_reserve_tokens = 0;
    double ms_per_audio_token = 0.0;
    int64_t kv_elements_per_position = 0;
    int64_t encoder_max_audio_ms = 0; // the audio the encoder's positions hold, below the context's; 0: no limit
};

// Logs the metadata-only refusal and returns VELORA_ERR_INVALID_ARGUMENT for such a model;
// VELORA_OK otherwise.
velora_status reject_metadata_only(const velora_model *model, const char *caller);

} // namespace velora

struct velora_model {
    velora_model();
    velora_model(const velora_model &) = delete;
    velora_model &operator=(const velora_model &) = delete;
    virtual ~velora_model();

    // The model's tokenizer, or NULL.
    virtual const velora::Tokenizer *tokenizer() const { return nullptr; }

    const velora::Arch *arch = nullptr;
    uint32_t roles = 0;
    std::string variant;
    std::map<std::string, std::string> string_metadata;
    std::string backend_name;
    ggml_backend_t primary_backend = nullptr; // owned by the family's backend plan
    velora_capabilities caps;                 // struct_size unused
    uint32_t features = 0;
    velora::LmContextBlock lm_context;
    int64_t load_time_us = 0;
    bool metadata_only = false;

    // Replace the list and publish count and array in caps (NULL when empty).
    void set_languages(std::vector<std::string> list);
    void set_translate_target_languages(std::vector<std::string> list);
    // Entries of the form source ">" target.
    void set_translation_pairs(std::vector<std::string> list);
    // Further codes that accepts_language takes.
    void set_language_aliases(std::vector<std::string> list);

    bool accepts_language(const char *code) const;
    bool allows_translation_pair(const char *source, const char *target) const;

    const std::vector<std::string> &languages() const { return languages_; }
    const std::vector<std::string> &translate_targets() const { return translate_targets_; }
    const std::vector<std::string> &translation_pairs() const { return translation_pairs_; }
    const std::vector<std::string> &language_aliases() const { return language_aliases_; }

  private:
    std::vector<std::string> languages_;
    std::vector<const char *> language_ptrs_;
    std::vector<std::string> translate_targets_;
    std::vector<const char *> translate_target_ptrs_;
    std::vector<std::string> translation_pairs_;
    std::vector<std::string> language_aliases_;
};
