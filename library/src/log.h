// Library log channel: one process-wide callback slot shared by library and ggml messages.
#pragma once

#include "velora.h"

namespace velora {

// printf-style; one call per message, text without a trailing newline. Never throws, never allocates.
void log_msg(velora_log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Hands an already formatted text to the installed callback only: dropped when no callback is
// installed or logging is disabled. Used where stderr must stay quiet (backend registration).
void log_to_callback_only(velora_log_level level, const char *text);

} // namespace velora

extern "C" {
// Installed as ggml's log callback by velora_log_set.
void velora_ggml_log_bridge(int ggml_level, const char *text, void *user_data);
}
