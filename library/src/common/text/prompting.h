// Shared rules for a run's prompting text (vocabulary terms, context prompt, transcript prefix):
// collecting and trimming it, refusing text that spells a control token, encoding it and fitting
// terms and context into a token budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velora.h"

namespace velora {

class Tokenizer;

namespace prompting {

// How a list of terms becomes one text: prefix, term 1, separator, term 2, ..., suffix.
struct TermsFormat {
    std::string prefix;
    std::string separator;
    std::string suffix;
};

struct FittedPrompt {
    std::vector<int32_t> term_ids;    // ids of the joined kept terms
    std::vector<int32_t> context_ids; // ids of the kept tail of the context
    size_t n_terms = 0;               // leading terms kept
    std::string terms_text;           // joined text of the kept terms
};

// The run's vocabulary entries in order, without NULL and empty ones; empty for NULL parameters.
std::vector<std::string> terms(const velora_run_params *params);

// Copy without leading and trailing blanks, tabs, line feeds, vertical tabs, form feeds and
// carriage returns.
std::string strip(const std::string &text);

// 1 after an error line naming `name` when a bracketed span of at most 48 bytes is a control
// token of the vocabulary (control shape "<|...|>" / "[|...|]", control type, or the begin or end
// of sequence); else 0.
velora_status check_plain_text(const Tokenizer &tokenizer, const std::string &text, const char *name);

// check_plain_text (1 leaves `out` untouched), then `out` = Tokenizer::encode of the text (no ids
// for an empty text).
velora_status encode_plain(const Tokenizer &tokenizer, const std::string &text, std::vector<int32_t> &out,
                           const char *name);

// Encodes the joined terms and the context; when both exceed `budget` tokens (negative counts as
// 0), keeps the tail of the context that fits after the terms, and when the terms alone exceed it
// the most leading terms that fit and no context, with a warning naming `caller`.
velora_status fit_terms_and_context(const Tokenizer &tokenizer, const std::vector<std::string> &terms,
                                    const TermsFormat &format, const std::string &context, int32_t budget,
                                    const char *caller, FittedPrompt &out);

} // namespace prompting
} // namespace velora
