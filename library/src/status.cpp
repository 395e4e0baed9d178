#include "velora.h"

namespace {

const char *const k_status_text[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

static_assert(sizeof k_status_text / sizeof k_status_text[0] == VELORA_ERR_AUDIO_TOO_SHORT + 1,
              "one text per status code");

} // namespace

extern "C" {

const char *velora_status_string(int code) {
    const unsigned index = static_cast<unsigned>(code);
    if (index >= sizeof k_status_text / sizeof k_status_text[0]) return "unknown status";
    return k_status_text[index];
}

const char *velora_version(void) { return "0.6.0"; }

} // extern "C"
