// The helper process: start-up, the main loop that reads and dispatches the application's frames,
// and shutdown.
#pragma once

#include "velora_version.h"

namespace vorn {

// The helper's own version beside the library version it is built with.
inline constexpr const char *k_engine_banner = "vorn-speech 0.1.0, velora " VELORA_VERSION_STRING;

// Runs the whole process; returns its exit status (0, or 2 when the protocol output cannot be set
// up). A failed write to the application ends the process from inside with status 0.
int helper_main();

} // namespace vorn
