// The maker's published models converted into the per-user model cache by tools/fetch-model, and the
// LibriVox clips of Debian's pocketsphinx-testdata with their transcripts, for the real-weight tests.
// A test whose model or clips are missing skips itself (tools/test fetches the models first).
#pragma once

#include <string>
#include <vector>

namespace velora_test {

// ${XDG_CACHE_HOME:-$HOME/.cache}/velora/models/NAME/model.gguf when that file exists, else "".
std::string real_model(const std::string &name);

struct SpokenClip {
    std::string id;
    std::vector<float> pcm; // 16 kHz mono
    std::string transcript; // lower-case words
};

// The LibriVox clips in the order of their fileids; empty when the package is not installed.
std::vector<SpokenClip> librivox_clips();

// The words of a text for scoring: lower case, every character but letters, digits and apostrophes
// taken as a space.
std::vector<std::string> scoring_words(const std::string &text);

// Word-level edit distance (substitutions, insertions and deletions) of a hypothesis from a reference.
int word_errors(const std::string &reference, const std::string &hypothesis);

} // namespace velora_test
