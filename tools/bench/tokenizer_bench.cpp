// Tokenizer throughput on a generated 50k-piece byte-level BPE vocabulary: encoding (pre-tokenizer
// plus merges) and decoding, in bytes of text per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/text/tokenizer.h"
#include "common/text/unicode.h"
#include "fixtures/gguf_fixture.h"
#include "gguf.h"
#include "support/temp_dir.h"

namespace {

// Generates a byte-level BPE vocabulary and a text from a fixed seed, writes the vocabulary to a
// temporary GGUF file and loads it into the tokenizer under test. Pieces and merge rules grow
// together, and the text is then spelled mostly from the words that were learned. One corpus,
// built on first use, serves every benchmark. Generation and loading finish before the timed loops
// start.
constexpr size_t k_vocab_size = 50000;
// A lower bound: the text stops growing once it reaches this size, so it usually ends a little
// longer. Rates use the real size.
constexpr size_t k_text_bytes = 256 * 1024;

// In this alphabet a space byte becomes a visible character, so mapped pieces hold no raw space
// and a merge rule can use one as its separator.
std::string mapped(const std::string &bytes) {
    std::string out;
    for (char c : bytes)
        out += velora::unicode::byte_to_unicode(static_cast<uint8_t>(c));
    return out;
}

// Words built from syllables. The vocabulary grows the way training does: each syllable, then each
// word, is first split by the merges so far, and new rules join those parts left to right, so the
// merges stay consistent with the encoder and a known word encodes to a single piece.
struct Corpus {
    std::vector<std::string> syllables;
    std::vector<std::vector<size_t>> words; // syllable indices
    // Indexed by token id: 256 single-byte pieces, then one piece for each merge, so pieces.size()
    // stays 256 + merges.size().
    std::vector<std::string> pieces;
    std::vector<std::string> merges;
    // The rank is the rule's index in merges; a lower rank is applied first.
    std::unordered_map<std::string, size_t> ranks; // "left right" -> rank
    std::string text;

    // The parts of a (mapped) text under the merges so far, by lowest rank, leftmost first.
    std::vector<std::string> split(const std::string &s) const {
        std::vector<std::string> parts;
        for (size_t i = 0; i < s.size();) {
            // A mapped byte may take more than one byte in UTF-8, so the text is cut by character;
            // each starting part stands for one original byte.
            const size_t len = velora::unicode::len_utf8(s[i]);
            parts.push_back(s.substr(i, len));
            i += len;
        }
        for (;;) {
            // SIZE_MAX means that no adjacent pair has a rule. The strict comparison below keeps
            // the leftmost pair when ranks are equal.
            size_t best = SIZE_MAX, at = 0;
            for (size_t i = 0; i + 1 < parts.size(); ++i) {
                const auto it = ranks.find(parts[i] + " " + parts[i + 1]);
                if (it != ranks.end() && it->second < best) best = it->second, at = i;
            }
            if (best == SIZE_MAX) return parts;
            // One join per pass, then a new scan, since the joined part can match other rules.
            // With "a b" and "ab c" known, a, b, c becomes ab, c and then abc. Each pass removes a
            // part, so the loop ends.
            parts[at] += parts[at + 1];
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        }
    }

    // Parts th, e, n add the rules "th e" and "the n" and the pieces "the" and "then". A word that
    // is already one piece adds nothing. The word must not be empty, because parts[0] is read
    // unconditionally. The size check can stop partway through a word once the vocabulary is full.
    void learn(const std::string &word) {
        const std::vector<std::string> parts = split(mapped(word));
        std::string left = parts[0];
        for (size_t i = 1; i < parts.size() && pieces.size() < k_vocab_size; ++i) {
            const std::string rule = left + " " + parts[i];
            ranks.emplace(rule, merges.size());
            merges.push_back(rule);
            left += parts[i];
            pieces.push_back(left);
        }
    }

    explicit Corpus(uint32_t seed) {
        std::mt19937 rng(seed);
        // The escaped entries here and in nuclei are multi-byte UTF-8, so words also exercise
        // characters that start as several byte pieces.
        const std::string onsets[] = {"",   "b",  "c",  "d",  "f",  "g",        "h",        "j",        "k",
                                      "l",  "m",  "n",  "p",  "qu", "r",        "s",        "t",        "v",
                                      "w",  "y",  "z",  "br", "ch", "cl",       "dr",       "fl",       "gr",
                                      "pl", "sh", "st", "th", "tr", "\xC3\xA9", "\xC3\xBC", "\xD0\xBA", "\xD0\xBC"};
        const std::string nuclei[] = {"a",  "e",  "i",  "o",  "u",        "ai",       "ea",
                                      "ee", "ou", "oo", "ie", "\xC3\xA4", "\xD0\xB0", "\xE3\x81\x82"};
        const std::string codas[] = {"", "", "n", "r", "s", "t", "l", "m", "ng", "ck", "st", "nd"};
        // The empty coda is listed twice, so spellings repeat; seen keeps one of each.
        std::unordered_set<std::string> seen;
        for (const auto &o : onsets)
            for (const auto &n : nuclei)
                for (const auto &c : codas)
                    if (seen.insert(o + n + c).second) syllables.push_back(o + n + c);

        // These come first so that any byte has a piece and every text can be encoded.
        for (int b = 0; b < 256; ++b)
            pieces.push_back(velora::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
        // Each syllable is learned bare, as it stands inside a word, and with a leading space, as
        // it starts one.
        for (const std::string &s : syllables) {
            learn(s);
            learn(" " + s);
        }
        std::uniform_int_distribution<size_t> pick(0, syllables.size() - 1);
        std::uniform_int_distribution<int> n_syl(1, 4);
        seen.clear();
        // Only learn moves this loop towards its end. A one-syllable word is already known and
        // adds no piece, but it still joins words.
        while (pieces.size() < k_vocab_size) {
            std::vector<size_t> w;
            std::string spelled = " ";
            for (int i = n_syl(rng); i > 0; --i) {
                w.push_back(pick(rng));
                spelled += syllables[w.back()];
            }
            if (!seen.insert(spelled).second) continue;
            learn(spelled);
            words.push_back(std::move(w));
        }

        // Zipf-like word choice, with punctuation, numbers and unseen words mixed in.
        std::vector<double> weights(words.size());
        // The first word is drawn twice as often as the second and ten times as often as the
        // tenth.
        for (size_t i = 0; i < weights.size(); ++i)
            weights[i] = 1.0 / static_cast<double>(i + 1);
        std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
        std::uniform_int_distribution<int> pct(0, 99);
        const char *punct[] = {",", ".", "!", "?", ";", " -", "'s", "\n\n", " (", ")"};
        while (text.size() < k_text_bytes) {
            // Of 100 values, 0 to 4 give a number, 5 to 11 three random syllables, and the other
            // 88 a learned word.
            const int p = pct(rng);
            if (p < 5) {
                text += " " + std::to_string(rng() % 100000);
            } else if (p < 12) {
                text += " " + syllables[pick(rng)] + syllables[pick(rng)] + syllables[pick(rng)];
            } else {
                const std::vector<size_t> &w = words[zipf(rng)];
                text += " ";
                for (size_t s : w)
                    text += syllables[s];
            }
            // A separate draw, so about 15% of items of each kind get punctuation. The modulus
            // must match the length of punct.
            if (pct(rng) < 15) text += punct[rng() % 10];
        }
    }
};

const Corpus &corpus() {
    static const Corpus c(42);
    return c;
}

velora::Tokenizer load(const std::string &pre) {
    velora_test::GgufFixture f;
    f.set_str("tokenizer.ggml.model", "gpt2")
        .set_str("tokenizer.ggml.pre", pre)
        .set_str_array("tokenizer.ggml.tokens", corpus().pieces)
        .set_str_array("tokenizer.ggml.merges", corpus().merges);
    // The directory must outlive the load below, which reads the file back from it.
    velora_test::TempDir dir;
    const std::string path = dir.file("bench.gguf");
    velora::Tokenizer tok;
    // no_alloc is true and no ggml context is requested: only the metadata is needed.
    gguf_init_params params = {true, nullptr};
    gguf_context *ctx = f.write(path) ? gguf_init_from_file(path.c_str(), params) : nullptr;
    // There is no benchmark state here to report an error through, so a failure ends the process.
    if (ctx == nullptr || tok.load(ctx) != VELORA_OK) std::abort();
    gguf_free(ctx);
    return tok;
}

void BM_Encode(benchmark::State &state, const char *pre) {
    const velora::Tokenizer tok = load(pre);
    const std::string &text = corpus().text;
    std::vector<int32_t> ids;
    for (auto _ : state) {
        if (tok.encode(text, ids) != VELORA_OK) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    // ids holds the last iteration's tokens; the text is the same each time, so the ratio does not
    // depend on the iteration count.
    state.counters["bytes_per_token"] = static_cast<double>(text.size()) / static_cast<double>(ids.size());
    state.counters["vocab"] = static_cast<double>(tok.size());
}

void BM_Decode(benchmark::State &state) {
    const velora::Tokenizer tok = load("qwen2");
    const std::string &text = corpus().text;
    std::vector<int32_t> ids;
    if (tok.encode(text, ids) != VELORA_OK) std::abort();
    for (auto _ : state) {
        std::string out = tok.decode(ids);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the bytes of the source text, as BM_Encode does, so the two rates can be compared.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Times the splitting step alone, on the same text as the qwen2 encode, which shows how much of
// that time is left for the merges.
void BM_Pretokenize(benchmark::State &state) {
    const std::string &text = corpus().text;
    for (auto _ : state) {
        std::vector<std::string> pieces = velora::unicode::pretokenize_qwen2(text);
        benchmark::DoNotOptimize(pieces.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Both captures use the same pieces and merges; only the pre-tokenizer name written to the file
// differs.
BENCHMARK_CAPTURE(BM_Encode, qwen2, "qwen2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, gpt2, "gpt2")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pretokenize)->Unit(benchmark::kMillisecond);

} // namespace
