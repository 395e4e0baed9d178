// Decoder scripts shared by the whisper run and batch tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/scripted_whisper.h"

namespace whisper_test {

using velora_test::join;
using velora_test::ScriptedWhisper;
using velora_test::text_ids;

// <|0.00|> Hi <|0.40|><|0.40|> Yo <|0.80|> end after the transcribe token: two segments, the window
// used whole.
ScriptedWhisper two_segments();

// <|0.00|> Hi <|0.40|><|0.40|> Yo end: the trailing "Yo" is unfinished, so the next window starts
// at 0.40 s of this one.
ScriptedWhisper unfinished_tail();

// <|0.00|> a a a ... where 'b' (then <|0.20|> end) is one logit below 'a': greedy decoding loops,
// sampling leaves the loop at a point that depends on the generator.
ScriptedWhisper sampled_loop();

// The fixture vocabulary's ids of a text.
std::vector<int32_t> fixture_encode(const std::string &text);

} // namespace whisper_test
