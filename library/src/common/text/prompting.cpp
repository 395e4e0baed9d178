/*
 * Turns caller-supplied vocabulary terms and context text into token ids that fit a shared budget.
 * fit_terms_and_context() joins the terms, passes both texts through encode_plain(), which refuses
 * control tokens before encoding, and then shortens whatever exceeds the budget. Terms have
 * priority: context is cut first, from its front, and terms are dropped from the end of the list
 * only if they are too long by themselves.
 */
#include "common/text/prompting.h"

#include <algorithm>
#include <cstdio>

#include "common/text/tokenizer.h"
#include "log.h"

namespace velora {
namespace prompting {
namespace {

// Longest bracketed span looked up, in bytes and including both brackets; it bounds the work done
// per opening bracket.
constexpr size_t k_max_span = 48;

// A fixed ASCII set, independent of the locale; it also holds vertical tab and form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Formats the first k terms. With k == 0 the prefix and suffix are left out too, so an empty list
// costs no tokens.
std::string join(const std::vector<std::string> &terms, const TermsFormat &format, size_t k) {
    if (k == 0) return std::string();
    std::string out = format.prefix;
    for (size_t i = 0; i < k; ++i) {
        if (i > 0) out += format.separator;
        out += terms[i];
    }
    out += format.suffix;
    return out;
}

} // namespace

std::vector<std::string> terms(const velora_run_params *params) {
    std::vector<std::string> out;
    // Missing parameters, a null array or a count of zero or less all mean no terms; null and
    // empty entries are skipped below.
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary <= 0) return out;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char *term = params->vocabulary[i];
        if (term != nullptr && term[0] != '\0') out.emplace_back(term);
    }
    return out;
}

std::string strip(const std::string &text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

velora_status check_plain_text(const Tokenizer &tokenizer, const std::string &text, const char *name) {
    // Advances by one byte even after a span was examined, so an opening bracket inside another
    // span is tried as well: in "<<|x|>" the second "<" starts the span "<|x|>".
    for (size_t pos = 0; pos < text.size(); ++pos) {
        const char open = text[pos];
        if (open != '[' && open != '<') continue;
        const char close = open == '[' ? ']' : '>';
        // Only a closing byte within the longest span counts; a later one makes the span too long.
        const size_t limit = std::min(text.size(), pos + k_max_span);
        size_t end = std::string::npos;
        for (size_t i = pos + 1; i < limit; ++i) {
            if (text[i] == close) {
                end = i;
                break;
            }
        }
        if (end == std::string::npos) continue;
        const std::string span = text.substr(pos, end - pos + 1);
        const int32_t id = tokenizer.find(span);
        // Bracketed text that is no token of this vocabulary is ordinary text and passes.
        if (id < 0) continue;
        // The length test makes the two bars distinct bytes, since in "<|>" both positions are the
        // same one. This shape is refused whatever is_control() says about the id.
        const bool bar_shape = span.size() >= 4 && span[1] == '|' && span[span.size() - 2] == '|';
        if (bar_shape || id == tokenizer.bos_id || id == tokenizer.eos_id || tokenizer.is_control(id)) {
            log_msg(VELORA_LOG_ERROR,
                    "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                    name, span.c_str(), id);
            return VELORA_ERR_INVALID_ARGUMENT;
        }
    }
    return VELORA_OK;
}

velora_status encode_plain(const Tokenizer &tokenizer, const std::string &text, std::vector<int32_t> &out,
                           const char *name) {
    // Checked before out is cleared, so rejected text leaves the caller's ids untouched.
    const velora_status st = check_plain_text(tokenizer, text, name);
    if (st != VELORA_OK) return st;
    out.clear();
    if (text.empty()) return VELORA_OK;
    return tokenizer.encode(text, out);
}

// On a failing status out may be partly filled, but n_terms is 0 and terms_text is empty. A
// negative budget counts as 0.
velora_status fit_terms_and_context(const Tokenizer &tokenizer, const std::vector<std::string> &terms,
                                    const TermsFormat &format, const std::string &context, int32_t budget,
                                    const char *caller, FittedPrompt &out) {
    out.term_ids.clear();
    out.context_ids.clear();
    out.n_terms = 0;
    out.terms_text.clear();
    const size_t n = terms.size();
    velora_status st = VELORA_OK;
    if (n > 0 && (st = encode_plain(tokenizer, join(terms, format, n), out.term_ids, "vocabulary")) != VELORA_OK)
        return st;
    if ((st = encode_plain(tokenizer, context, out.context_ids, "prompt")) != VELORA_OK) return st;

    const size_t limit = budget < 0 ? 0 : static_cast<size_t>(budget);
    size_t k = n;
    const size_t n_context = out.context_ids.size();
    if (out.term_ids.size() + n_context > limit) {
        // With a limit of 100, 70 term tokens and 50 context tokens, room is 30 and the last 30
        // context tokens stay. Terms above the limit leave no room, so the context is emptied.
        const size_t room = limit > out.term_ids.size() ? limit - out.term_ids.size() : 0;
        const size_t keep = std::min(n_context, room);
        out.context_ids.erase(out.context_ids.begin(), out.context_ids.end() - static_cast<std::ptrdiff_t>(keep));

        if (out.term_ids.size() > limit) {
            // Largest leading number of terms whose encoding fits, assuming the count grows with it.
            std::vector<int32_t> fitting, ids;
            // Throughout the search lo terms fit, hi terms do not, and fitting holds the encoding
            // of lo terms. It starts from 0 terms, which need nothing, and n, already known to be
            // too long; a single term that is too long leaves k at 0.
            size_t lo = 0, hi = n < 2 ? 0 : n;
            while (hi - lo >= 2) {
                const size_t mid = lo + (hi - lo) / 2;
                // Each candidate is joined and encoded afresh, because token counts of separate
                // terms need not add up. With 5 terms of which 2 fit, mid is 2, then 3, and the
                // search ends at lo = 2.
                if ((st = encode_plain(tokenizer, join(terms, format, mid), ids, "vocabulary")) != VELORA_OK) return st;
                if (ids.size() > limit) {
                    hi = mid;
                } else {
                    lo = mid;
                    // Saves the ids of the new lo without copying; the old contents left in ids
                    // are cleared by the next encode_plain().
                    fitting.swap(ids);
                }
            }
            k = lo;
            out.term_ids = k == 0 ? std::vector<int32_t>() : std::move(fitting);
        }

        char dropped[96] = "";
        char kept[96] = "";
        if (k < n) std::snprintf(dropped, sizeof dropped, "dropped %zu of %zu vocabulary terms", n - k, n);
        if (keep < n_context)
            std::snprintf(kept, sizeof kept, "kept the last %zu of %zu context tokens", keep, n_context);
        log_msg(VELORA_LOG_WARNING, "%s: %s%s%s (prompt budget: %zu tokens)", caller, dropped,
                dropped[0] != '\0' && kept[0] != '\0' ? "; " : "", kept, limit);
    }
    out.n_terms = k;
    // Rebuilt from k so that the text matches the term ids after dropping.
    out.terms_text = join(terms, format, k);
    return VELORA_OK;
}

} // namespace prompting
} // namespace velora
