/*
 * Chooses the token suffix that follows the audio in a prompt. Without terms it is the stored
 * default; otherwise the terms are fitted to the budget, appended to the instruction text, and the
 * whole is encoded between the head and tail tokens.
 */
#include "arch/moss/prompt.h"

#include <string>

#include "common/text/prompting.h"

namespace velora {
namespace moss {
namespace {

// Whether the instruction holds a CJK ideograph (a UTF-8 lead byte of U+4000 .. U+9FFF followed by
// two more bytes): its terms then take the Chinese heading.
bool instruction_is_chinese(const std::string &s) {
    // UTF-8 continuation bytes lie in 0x80 .. 0xBF, so a match is a lead byte: U+70ED is E7 83 AD.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

} // namespace

velora_status moss_prompt_suffix(const MossModel &m, const velora_run_params *params, int32_t budget,
                                 std::vector<int32_t> &suffix, size_t &term_tokens) {
    const MossHParams &hp = m.hparams;
    const std::vector<std::string> terms = prompting::terms(params);
    // The default goes in first, so the early returns below leave a usable suffix.
    suffix = hp.prompt_suffix;
    term_tokens = 0;
    if (terms.empty()) return VELORA_OK;
    prompting::TermsFormat format;
    format.prefix = instruction_is_chinese(hp.prompt_instruction) ? "热词提示：" : " Hotwords: ";
    format.separator = ", ";
    prompting::FittedPrompt fitted;
    if (velora_status st =
            prompting::fit_terms_and_context(m.vocab, terms, format, std::string(), budget, "moss run", fitted))
        return st;
    term_tokens = fitted.term_ids.size() + fitted.context_ids.size();
    if (fitted.n_terms == 0) return VELORA_OK;
    std::vector<int32_t> ids;
    // Instruction and terms are encoded as one string, so the suffix need not grow by exactly
    // `term_tokens`.
    if (velora_status st = m.vocab.encode(hp.prompt_instruction + fitted.terms_text, ids)) return st;
    suffix = hp.instruction_head;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.insert(suffix.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    return VELORA_OK;
}

} // namespace moss
} // namespace velora
