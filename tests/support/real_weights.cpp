/*
 * Finds converted models and spoken clips on the local machine and scores transcripts against
 * them. Absent data is reported as an empty string or list, never as an error. Clip transcripts
 * and both sides of word_errors() pass through scoring_words(), so case and punctuation do not
 * count as errors.
 */
#include "support/real_weights.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velora_test {

namespace {

const char k_librivox[] = "/usr/share/pocketsphinx/test/data/librivox";

bool is_file(const std::string &path) {
    struct stat st {};
    // A directory or a zero-length file counts as absent.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The caller guarantees four bytes at `at`. Going through unsigned char stops bytes above 127 from
// sign-extending into the higher bits.
uint32_t le32(const std::string &b, size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The samples of a 16-bit mono PCM WAV file; empty for anything else.
std::vector<float> read_pcm16(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return {};
    bool pcm16_mono = false;
    // Walks the chunks after the 12-byte RIFF header; each has a 4-byte id and a 4-byte size
    // before its body.
    for (size_t at = 12; at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const size_t size = le32(b, at + 4), body = at + 8;
        if (body + size > b.size()) return {};
        // Requires format tag 1 (PCM), one channel and 16 bits per sample. The sample rate is not
        // checked.
        if (id == "fmt " && size >= 16)
            pcm16_mono = b[body] == 1 && b[body + 1] == 0 && b[body + 2] == 1 && b[body + 3] == 0 && b[body + 14] == 16;
        if (id == "data") {
            // The format chunk has to come before the data, otherwise the samples cannot be
            // interpreted.
            if (!pcm16_mono) return {};
            std::vector<float> out(size / 2);
            for (size_t i = 0; i < out.size(); ++i) {
                const auto lo = static_cast<unsigned char>(b[body + 2 * i]);
                const auto hi = static_cast<unsigned char>(b[body + 2 * i + 1]);
                // The cast to int16_t restores the sign: bytes FF FF form 65535, become -1 and
                // scale to -1/32768.
                out[i] = static_cast<float>(static_cast<int16_t>(lo | hi << 8)) / 32768.0f;
            }
            return out;
        }
        // Chunks are padded to even length, so a 5-byte body advances by 6.
        at = body + size + (size & 1);
    }
    return {};
}

} // namespace

std::string real_model(const std::string &name) {
    const char *xdg = std::getenv("XDG_CACHE_HOME");
    const char *home = std::getenv("HOME");
    std::string cache;
    // An empty variable is treated like an unset one.
    if (xdg != nullptr && *xdg != '\0')
        cache = xdg;
    else if (home != nullptr && *home != '\0')
        cache = std::string(home) + "/.cache";
    else
        return "";
    const std::string path = cache + "/velora/models/" + name + "/model.gguf";
    return is_file(path) ? path : "";
}

std::vector<SpokenClip> librivox_clips() {
    const std::string dir = k_librivox;
    std::ifstream ids(dir + "/fileids"), transcription(dir + "/transcription");
    std::vector<std::pair<std::string, std::string>> texts; // (id, words)
    for (std::string line; std::getline(transcription, line);) {
        // "<s> words </s> (id)"
        const size_t open = line.rfind('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string words = line.substr(0, open);
        for (const char *mark : {"<s>", "</s>"})
            for (size_t at; (at = words.find(mark)) != std::string::npos;)
                words.erase(at, std::strlen(mark));
        texts.emplace_back(line.substr(open + 1, close - open - 1), words);
    }
    std::vector<SpokenClip> out;
    for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        auto text = std::find_if(texts.begin(), texts.end(), [&](const auto &t) { return t.first == id; });
        std::vector<float> pcm = read_pcm16(dir + "/" + id + ".wav");
        // One clip without audio or transcript empties the whole result, so tests never run on a
        // partial set.
        if (text == texts.end() || pcm.empty()) return {};
        std::string joined;
        for (const std::string &w : scoring_words(text->second))
            joined += (joined.empty() ? "" : " ") + w;
        out.push_back({id, std::move(pcm), joined});
    }
    return out;
}

std::vector<std::string> scoring_words(const std::string &text) {
    std::string clean;
    // The unsigned type matters: isalnum is undefined for negative values other than EOF. "Don't
    // stop!" becomes the words "don't" and "stop".
    for (unsigned char c : text)
        clean += std::isalnum(c) != 0 || c == '\'' ? static_cast<char>(std::tolower(c)) : ' ';
    std::istringstream in(clean);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

int word_errors(const std::string &reference, const std::string &hypothesis) {
    const std::vector<std::string> r = scoring_words(reference), h = scoring_words(hypothesis);
    // Two rows of the edit-distance table suffice. prev starts as the cost of inserting j words
    // against an empty reference.
    std::vector<int> prev(h.size() + 1), cur(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j)
        prev[j] = static_cast<int>(j);
    for (size_t i = 1; i <= r.size(); ++i) {
        cur[0] = static_cast<int>(i);
        for (size_t j = 1; j <= h.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] == h[j - 1] ? 0 : 1)});
        // The finished row becomes prev; the old one is overwritten in the next round.
        std::swap(prev, cur);
    }
    // After the last swap the answer is in prev. "the cat sat" against "the cat on sat" gives 1,
    // and an empty reference gives the hypothesis length.
    return prev[h.size()];
}

} // namespace velora_test
