// The voxtral prompts: transcription (with an optional language hint) and instruction (a translation
// request or the caller's own instruction), both with the audio placeholders from position 3.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "velora.h"

namespace velora {
namespace voxtral {

// Where the audio sits in a prompt: positions 3 .. 3 + A - 1.
constexpr int32_t k_audio_start = 3;

// Whether the run takes the instruction prompt, and its text: the caller's prompt under INSTRUCT,
// "Translate this to <name>." under TRANSLATE (English without a target; one of eight codes by
// name; any other target as it stands).
bool instruct_instruction(const velora_run_params *params, std::string &out);

// bos [INST] [BEGIN_AUDIO] audio x A [/INST] (lang:<language>) [TRANSCRIBE]; suffix = tokens after the audio.
velora_status build_transcription_prompt(const VoxtralModel &m, const char *language, int32_t n_audio,
                                         std::vector<int32_t> &ids, int32_t &audio_start, int32_t &suffix);

// bos [INST] [BEGIN_AUDIO] audio x A <instruction> [/INST].
velora_status build_instruct_prompt(const VoxtralModel &m, const std::string &instruction, int32_t n_audio,
                                    std::vector<int32_t> &ids, int32_t &audio_start, int32_t &suffix);

} // namespace voxtral
} // namespace velora
