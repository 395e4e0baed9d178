// A test recording that a diarizer or a voice-activity model treats as speech everywhere.
#pragma once

#include <cstdint>
#include <vector>

namespace velora_test {

// Seeded noise (amplitude 0.1) under a 180 Hz tone of amplitude 0.3, `seconds` long at 16 kHz.
std::vector<float> speech_like(double seconds, uint32_t seed = 3);

} // namespace velora_test
