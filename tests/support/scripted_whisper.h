// A compact whisper model whose decoder is scripted: after each chosen "previous" token the logits
// are exactly the values the test gave (every other id 0), whatever the position, the prompt before
// it or the audio. Everything else (encoder, front end, vocabulary) is the random fixture of its
// profile (compact by default; any profile of width 64).
//
// How: the first decoder block's feed-forward acts as a lookup table keyed by the previous token's
// embedding, and writes a target vector that the tied output projection turns into the scripted
// logits; every attention output and the second block are zero. Up to 31 previous tokens can be
// scripted and up to 31 distinct ids can carry a non-zero logit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/whisper/whisper_fixture.h"

namespace velora_test {

class ScriptedWhisper {
  public:
    explicit ScriptedWhisper(bool multilingual = true);
    explicit ScriptedWhisper(WhisperProfile profile);

    const WhisperTokens &tokens() const { return fixture_.tokens(); }
    const WhisperProfile &profile() const { return fixture_.profile(); }
    int32_t ts(int steps) const { return tokens().timestamp_begin + steps; }

    // After `prev` the logits are `logits` (other ids 0); a later call for the same token replaces it.
    ScriptedWhisper &after(int32_t prev, const std::vector<std::pair<int32_t, float>> &logits);
    // tokens[i] is followed by tokens[i + 1] with `logit`; the last one by nothing scripted.
    ScriptedWhisper &chain(const std::vector<int32_t> &tokens, float logit = 20.0f);

    // The scripted row after `prev` (V values).
    std::vector<float> row_after(int32_t prev) const;

    bool write(const std::string &path) const;

  private:
    WhisperFixture fixture_;
    std::map<int32_t, std::map<int32_t, float>> rows_;
};

// Text ids of a string: the fixture's byte-level vocabulary gives each ASCII character its code.
std::vector<int32_t> text_ids(const std::string &s);
std::vector<int32_t> join(std::initializer_list<std::vector<int32_t>> parts);

} // namespace velora_test
