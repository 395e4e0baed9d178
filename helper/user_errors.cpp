// Error kinds to user-facing replies.
#include "helper/user_errors.h"

#include "helper/process_log.h"

namespace vorn {

ReplyError map_err(const velora::error::Error &error) {
    using velora::error::Kind;
    // Tested before the log line, so a cancelled run leaves no warning.
    if (error.kind() == Kind::operation_aborted) return ReplyError{ReplyError::Cancelled{}};
    plog::warn("speech: velora: " + error.text());
    // Only kinds with advice of their own get a separate text. The technical detail stays in the
    // log, and any other kind falls through to the general message.
    switch (error.kind()) {
    case Kind::out_of_memory:
        return ReplyError::speech("This Mac ran out of memory while transcribing. Close other apps and try again.");
    case Kind::unsupported_request:
        return ReplyError::speech(
            "This speech model does not support these settings. Change them, or pick another model.");
    default:
        return ReplyError::speech("Transcription failed. Try again.");
    }
}

} // namespace vorn
