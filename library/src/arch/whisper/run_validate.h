// The whisper hooks that vet a run before it starts: the extension kinds accepted and the checks
// of the run options against the model.
#pragma once

#include <cstdint>
#include <vector>

#include "velora.h"

namespace velora {
namespace whisper {

class WhisperModel;

// The accepts_ext_kind hook: only "WHRN" in the run slot.
bool whisper_accepts_ext_kind(const velora_model *model, velora_ext_slot slot, uint32_t kind);

// The run_validate hook: the run extension, the transcript prefix and generic prompting against the
// extension's prompt material.
velora_status whisper_run_validate(const velora_session *s, const velora_run_params *params);

// The transcript-prefix ids of a run on this model.
velora_status whisper_prefix_ids(const WhisperModel &model, const char *prefix, std::vector<int32_t> &out);

} // namespace whisper
} // namespace velora
