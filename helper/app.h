// The helper process: start-up, the main loop that reads and dispatches the application's frames,
// and shutdown.
#pragma once

namespace vorn {

inline constexpr const char *kEngineBanner = "vorn-speech 0.1.0, velora 0.6.0";

// Runs the whole process; returns its exit status (0, or 2 when the protocol output cannot be set
// up). A failed write to the application ends the process from inside with status 0.
int helper_main();

} // namespace vorn
