// The library's log callback: forwards library messages to the process log under the target
// "velora".
#pragma once

#include "velora.h"

namespace velora::logging {

// Levels map 1 -> info, 2 -> warn, 3 -> error, 4 -> debug, 5 (continuation) -> info; 0 and
// larger values are dropped, as is a NULL text. Trailing newlines are removed.
void log_trampoline(velora_log_level level, const char *text, void *user_data);

} // namespace velora::logging
