/*
 * Turns transcript text into the per-word label sequences that align_row consumes, and offers a
 * separate script test. The text is encoded to piece ids, the ids are grouped into words, and each
 * group is decoded, normalised and encoded a second time before its ids are looked up in
 * token_to_label. The second encoding is needed because normalisation changes the characters, so
 * the first ids no longer describe the text. Apart from the tokenizer tables, which are only read,
 * no state is kept between calls.
 */
#include "arch/cohere_v2/text/ctc_text.h"

#include <cstdint>
#include <vector>

#include "arch/cohere_v2/text/text_processor.h"
#include "common/text/nfkc.h"
#include "common/text/unicode.h"
#include "common/text/utf8_graphemes.h"

namespace velora {
namespace cohere_v2 {

namespace {

bool is_no_space_language(const std::string &language) { return language == "ja" || language == "zh"; }

std::vector<uint32_t> to_cps(const std::string &text) {
    std::vector<uint32_t> cps;
    cps.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        cps.push_back(unicode::utf8_next(text.data(), text.size(), pos));
    }
    return cps;
}

std::string from_cps(const std::vector<uint32_t> &cps) {
    std::string out;
    out.reserve(cps.size());
    for (uint32_t cp : cps) {
        out += unicode::cpt_to_utf8(cp);
    }
    return out;
}

bool is_digit_cp(uint32_t cp) { return (cp >= '0' && cp <= '9') || (cp >= 0x80 && unicode::is_py_digit(cp)); }

bool is_ascii_alnum(uint32_t cp) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}

// Covers kana with its phonetic extensions and half-width forms, then the Han blocks. Hangul lies
// outside these ranges, so Korean text counts as letters but not as CJK.
bool is_cjk_letter(uint32_t cp) {
    return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0xFF66 && cp <= 0xFF9F) ||
           (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2CEAF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

} // namespace

std::string normalize_ctc_text(const std::string &text, bool use_language, const std::string &language) {
    const bool no_space = use_language && is_no_space_language(language);
    const std::vector<uint32_t> cps = unicode::nfkc_cps(to_cps(text));
    std::vector<uint32_t> out;
    out.reserve(cps.size());
    bool space_written = false;
    const size_t n = cps.size();
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = cps[i];
        if (is_py_space(c)) {
            // A space is written only after some output, so leading white space vanishes, and
            // space_written reduces a run of white space to one space.
            if (!no_space && !out.empty() && !space_written) {
                out.push_back(' ');
                space_written = true;
            }
            continue;
        }
        space_written = false;
        if (is_ascii_alnum(c)) {
            unicode::casefold_append(c, out);
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            continue;
        }
        const char major = unicode::major_class(c);
        if (major == 'C') {
            continue;
        }
        if (major == 'P' || major == 'S') {
            if (c == '.' || c == 0x066B) {
                // Neighbours are read from the NFKC input, not from the output. Thus "3.14" keeps
                // its point while the stop in "end." goes; U+066B between digits is rewritten as
                // '.'.
                const bool between_digits = i > 0 && i + 1 < n && is_digit_cp(cps[i - 1]) && is_digit_cp(cps[i + 1]);
                if (no_space || between_digits) {
                    out.push_back('.');
                }
            }
            continue;
        }
        unicode::casefold_append(c, out);
    }
    std::string result = py_strip(from_cps(out));
    if (no_space) {
        std::string joined;
        joined.reserve(result.size());
        for (char ch : result) {
            if (ch != ' ') {
                joined.push_back(ch);
            }
        }
        result.swap(joined);
    }
    return result;
}

bool is_chinese_or_japanese_script(const std::string &text) {
    size_t letters = 0;
    size_t cjk = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const uint32_t cp = unicode::utf8_next(text.data(), text.size(), pos);
        if (cp < 0x80) {
            letters += (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ? 1 : 0;
            continue;
        }
        if (unicode::major_class(cp) != 'L') {
            continue;
        }
        ++letters;
        cjk += is_cjk_letter(cp) ? 1 : 0;
    }
    // A strict majority: 3 CJK letters of 5 pass (5 < 6), 2 of 4 fail (4 < 4). Text without
    // letters gives false.
    return letters > 0 && letters < 2 * cjk;
}

void TextProcessor::map_to_ctc_labels(const std::string &text, const std::string &language, std::vector<CtcWord> &words,
                                      bool &outside_ctc) const {
    words.clear();
    outside_ctc = false;
    const std::vector<int32_t> ids = encode(text);
    const bool no_space = is_no_space_language(language);
    std::vector<std::vector<int32_t>> groups;
    for (int32_t id : ids) {
        const bool starts_word =
            id >= 0 && static_cast<size_t>(id) < tokens.size() && tokens[id].compare(0, 3, kWordStartUtf8) == 0;
        // For "ja" and "zh" each id becomes its own word. Otherwise a word-start mark opens a
        // group, and the empty check gives a first id without the mark a group to join.
        if (no_space || groups.empty() || starts_word) {
            groups.emplace_back();
        }
        groups.back().push_back(id);
    }
    for (const auto &group : groups) {
        CtcWord word;
        word.text = tokens_to_string(group.data(), group.size());
        const std::string normalized = normalize_ctc_text(word.text, true, language);
        if (!normalized.empty()) {
            for (int32_t id : encode(normalized)) {
                if (id < 0 || static_cast<size_t>(id) >= token_to_label.size()) {
                    continue;
                }
                const int32_t label = token_to_label[id];
                // Label -2 raises a flag for the whole transcript, which makes align_row reject
                // it; other negative labels are dropped silently.
                if (label >= 0) {
                    word.labels.push_back(label);
                } else if (label == -2) {
                    outside_ctc = true;
                }
            }
        }
        // A word is kept even when it has no labels, for example pure punctuation; align_row skips
        // such words when it builds anchors.
        words.push_back(std::move(word));
    }
}

} // namespace cohere_v2
} // namespace velora
