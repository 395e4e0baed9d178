// The two callbacks the library calls back into the helper through.
#pragma once

#include "velora.h"

namespace velora::cancel {

// Abort callback: true when `user_data` points to a raised atomic<bool> flag.
bool abort_trampoline(void *user_data);

} // namespace velora::cancel
