/*
 * Normalises, folds and classifies code points by binary search in sorted static tables, with
 * Hangul syllables handled by arithmetic. nfkc_cps() runs three passes whose order matters:
 * decompose everything, sort the combining marks by class, then compose marks back onto their
 * starters. The composing pass relies on the sorted classes to tell whether a mark is blocked. The
 * other functions are independent single lookups.
 */
#include "common/text/nfkc.h"

#include <algorithm>
#include <mutex>

#include "common/text/normalization_data.h"

namespace velora {
namespace unicode {

namespace {

constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
// kNCount is 588, the syllables per leading consonant, and kSCount is 11172, the size of the whole
// syllable block.
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

// The table must be sorted by cp; null means the code point has no entry.
const PackedEntry *find_packed(const PackedEntry *table, size_t n, uint32_t cp) {
    const PackedEntry *end = table + n;
    const PackedEntry *it = std::lower_bound(table, end, cp, [](const PackedEntry &e, uint32_t v) { return e.cp < v; });
    return it != end && it->cp == cp ? it : nullptr;
}

// Ranges must be sorted and must not overlap: then the last range starting at or before cp is the
// sole candidate, and its end decides.
template <typename Range> const Range *find_range(const Range *table, size_t n, uint32_t cp) {
    const Range *end = table + n;
    const Range *it = std::upper_bound(table, end, cp, [](uint32_t v, const Range &r) { return v < r.first; });
    if (it == table) {
        return nullptr;
    }
    --it;
    return cp <= it->last ? it : nullptr;
}

// Appends the compatibility decomposition of cp. Table entries are copied without another lookup,
// so they have to be fully decomposed already.
void decompose_append(uint32_t cp, std::vector<uint32_t> &out) {
    if (cp >= kSBase && cp < kSBase + kSCount) {
        // U+D55C gives s = 10588: 10588 / 588 = 18 yields U+1112, the remainder 4 / 28 = 0 yields
        // U+1161, and 10588 % 28 = 4 yields U+11AB.
        const uint32_t s = cp - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + (s % kNCount) / kTCount);
        if (s % kTCount != 0) {
            out.push_back(kTBase + s % kTCount);
        }
        return;
    }
    if (cp > 0x9F) {
        if (const PackedEntry *e = find_packed(kNfkdIndex, kNfkdIndexCount, cp)) {
            // packed holds the offset into the data above its low 8 bits and the length in them:
            // 0x1203 means 3 code points from offset 18.
            out.insert(out.end(), kNfkdData + (e->packed >> 8), kNfkdData + (e->packed >> 8) + (e->packed & 0xFF));
            return;
        }
    }
    out.push_back(cp);
}

// Returns the composite of the pair, or 0 when there is none. Hangul is computed: U+1112 and
// U+1161 give U+D558, and adding U+11AB gives U+D55C.
uint32_t compose_pair(uint32_t starter, uint32_t c) {
    if (starter >= kLBase && starter < kLBase + kLCount && c >= kVBase && c < kVBase + kVCount) {
        return kSBase + ((starter - kLBase) * kVCount + (c - kVBase)) * kTCount;
    }
    // Only a syllable without a trailing consonant (a multiple of 28) can take one. kTBase itself
    // stands for "no trailing consonant", hence the strict comparison.
    if (starter >= kSBase && starter < kSBase + kSCount && (starter - kSBase) % kTCount == 0 && c > kTBase &&
        c < kTBase + kTCount) {
        return starter + (c - kTBase);
    }
    const ComposePair *end = kCompose + kComposeCount;
    const ComposePair *it = std::lower_bound(kCompose, end, std::make_pair(starter, c),
                                             [](const ComposePair &p, const std::pair<uint32_t, uint32_t> &v) {
                                                 return p.first != v.first ? p.first < v.first : p.second < v.second;
                                             });
    return it != end && it->first == starter && it->second == c ? it->composite : 0;
}

// The lowest code point that can be the second half of a composition, found once under call_once.
// Starting from kVBase covers Hangul, whose pairs are not looked up in kCompose.
uint32_t composition_threshold() {
    static uint32_t threshold = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        uint32_t lowest = kVBase;
        for (size_t i = 0; i < kComposeCount; ++i) {
            lowest = std::min(lowest, kCompose[i].second);
        }
        threshold = lowest;
    });
    return threshold;
}

} // namespace

uint32_t combining_class(uint32_t cp) {
    if (cp < 0x300) {
        return 0;
    }
    const CodeClassRange *r = find_range(kCcc, kCccCount, cp);
    return r ? r->cls : 0;
}

std::vector<uint32_t> nfkc_cps(const std::vector<uint32_t> &cps) {
    std::vector<uint32_t> d;
    d.reserve(cps.size() + 8);
    for (uint32_t cp : cps) {
        decompose_append(cp, d);
    }
    // Canonical ordering: stable sort of every run of non-starters by class.
    std::vector<uint32_t> ccc(d.size());
    for (size_t i = 0; i < d.size(); ++i) {
        ccc[i] = combining_class(d[i]);
    }
    for (size_t i = 0; i < d.size();) {
        if (ccc[i] == 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < d.size() && ccc[j] != 0) {
            ++j;
        }
        if (j - i > 1) {
            std::vector<std::pair<uint32_t, uint32_t>> run;
            for (size_t k = i; k < j; ++k) {
                run.emplace_back(ccc[k], d[k]);
            }
            // Stability keeps marks of equal class in input order, which is significant. Classes
            // 230, 220 become 220, 230; the class array moves along because the composing pass
            // reads it.
            std::stable_sort(run.begin(), run.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
            for (size_t k = i; k < j; ++k) {
                ccc[k] = run[k - i].first;
                d[k] = run[k - i].second;
            }
        }
        i = j;
    }
    std::vector<uint32_t> out;
    out.reserve(d.size());
    if (d.empty()) {
        return out;
    }
    const uint32_t threshold = composition_threshold();
    size_t starter = 0;
    // Text may begin with a combining mark; nothing composes until a real starter has been seen.
    bool starter_open = ccc[0] == 0;
    uint32_t last_cc = 0; // class of the last code point kept since the starter (0: none)
    out.push_back(d[0]);
    for (size_t i = 1; i < d.size(); ++i) {
        const uint32_t c = d[i];
        const uint32_t cc = ccc[i];
        const bool adjacent = out.size() - 1 == starter;
        // A mark reaches the starter if nothing lies between them or the last kept mark has a
        // lower class. An equal or higher class blocks it, and so does any kept mark when c is
        // itself a starter, as cc is then 0.
        if (starter_open && c >= threshold && (adjacent || (last_cc != 0 && last_cc < cc))) {
            const uint32_t composite = compose_pair(out[starter], c);
            if (composite != 0) {
                // The composite replaces the starter and c is dropped without touching last_cc, so
                // further marks can join: a, U+0323, U+0302 becomes U+1EA1, U+0302 and then
                // U+1EAD.
                out[starter] = composite;
                continue;
            }
        }
        out.push_back(c);
        if (cc == 0) {
            starter = out.size() - 1;
            starter_open = true;
            last_cc = 0;
        } else {
            last_cc = cc;
        }
    }
    return out;
}

void casefold_append(uint32_t cp, std::vector<uint32_t> &out) {
    if (cp < 0x80) {
        out.push_back(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        return;
    }
    if (const PackedEntry *e = find_packed(kFoldIndex, kFoldIndexCount, cp)) {
        out.insert(out.end(), kFoldData + (e->packed >> 8), kFoldData + (e->packed >> 8) + (e->packed & 0xFF));
        return;
    }
    out.push_back(cp);
}

char major_class(uint32_t cp) {
    const uint32_t *end = kMajorStart + kMajorCount;
    // Entry i of kMajorClass holds from kMajorStart[i] up to the next start, so the class wanted
    // is the one just before the upper bound.
    const uint32_t *it = std::upper_bound(kMajorStart, end, cp);
    return it == kMajorStart ? 'C' : kMajorClass[it - kMajorStart - 1];
}

bool is_py_digit(uint32_t cp) { return find_range(kPyDigit, kPyDigitCount, cp) != nullptr; }

} // namespace unicode
} // namespace velora
