// The replies the application shows its user for errors of the binding layer.
#pragma once

#include "helper/bindings/error.h"
#include "helper/protocol.h"

namespace vorn {

inline constexpr const char *k_load_failed_text = "Could not load this speech model. Try again, or pick another one.";

// An aborted run gives "cancelled"; every other error is logged (warn "speech: velora: {}") and
// gives a "speech" reply with the text for its kind.
ReplyError map_err(const velora::error::Error &error);

} // namespace vorn
