// The whisper run hook.
#pragma once

#include "velora.h"

namespace velora {
namespace whisper {

// The run hook.
velora_status whisper_run(velora_session *s, const float *pcm, int n, const velora_run_params *params);

} // namespace whisper
} // namespace velora
