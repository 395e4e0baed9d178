/*
 * Holds the language lists of a model and answers questions about them. The two lists shown in the
 * capabilities are kept as strings plus a parallel pointer array, which the setters rebuild
 * together; aliases and translation pairs stay internal. Empty language or pair lists mean no
 * restriction.
 */
#include "model.h"

#include <cstring>

#include "log.h"
#include "result_builder.h"

namespace {

// The pointers borrow from the strings in `list`, and `array` borrows from `ptrs`. Changing either
// vector without publishing again would leave the capabilities pointing at stale memory.
void publish(const std::vector<std::string> &list, std::vector<const char *> &ptrs, int32_t &count,
             const char *const *&array) {
    ptrs.clear();
    ptrs.reserve(list.size());
    for (const std::string &s : list)
        ptrs.push_back(s.c_str());
    count = static_cast<int32_t>(list.size());
    array = ptrs.empty() ? nullptr : ptrs.data();
}

} // namespace

velora_model::velora_model() {
    velora_capabilities_init(&caps);
    caps.sample_rate = velora::k_sample_rate;
}

velora_model::~velora_model() = default;

void velora_model::set_languages(std::vector<std::string> list) {
    // The member must take the list before publishing, so that the pointers refer to strings the
    // model owns.
    languages_ = std::move(list);
    publish(languages_, language_ptrs_, caps.n_languages, caps.languages);
}

void velora_model::set_translate_target_languages(std::vector<std::string> list) {
    translate_targets_ = std::move(list);
    publish(translate_targets_, translate_target_ptrs_, caps.n_translate_targets, caps.translate_targets);
}

void velora_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs_ = std::move(list); }

void velora_model::set_language_aliases(std::vector<std::string> list) { language_aliases_ = std::move(list); }

bool velora_model::accepts_language(const char *code) const {
    // Without a declared list any code is accepted, even NULL, and aliases are not consulted.
    if (caps.n_languages <= 0 || caps.languages == nullptr) return true;
    if (code == nullptr) return false;
    // The comparison is exact and case-sensitive: "EN" does not match "en".
    for (int32_t i = 0; i < caps.n_languages; ++i)
        if (caps.languages[i] != nullptr && std::strcmp(caps.languages[i], code) == 0) return true;
    for (const std::string &alias : language_aliases_)
        if (alias == code) return true;
    return false;
}

bool velora_model::allows_translation_pair(const char *source, const char *target) const {
    if (translation_pairs_.empty()) return true;
    // Once pairs exist, both ends must be named; an unset source cannot match.
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0') return false;
    // Direction counts: "en" to "de" looks for "en>de", and an entry "de>en" does not allow it.
    const std::string wanted = std::string(source) + ">" + target;
    for (const std::string &pair : translation_pairs_)
        if (pair == wanted) return true;
    return false;
}

namespace velora {

velora_status reject_metadata_only(const velora_model *model, const char *caller) {
    // A NULL model gives VELORA_OK, so this call does not replace a null check.
    if (model == nullptr || !model->metadata_only) return VELORA_OK;
    log_msg(VELORA_LOG_ERROR,
            "%s: the model was loaded with metadata_only (no weights); load it again without it to run", caller);
    return VELORA_ERR_INVALID_ARGUMENT;
}

} // namespace velora
