// Error kinds and texts of the binding layer.
#include "helper/bindings/error.h"

#include "helper/text.h"
#include "velora.h"

namespace velora::error {
namespace {

// Groups the library's status numbers into kinds; several numbers can share one, as 4, 5 and 6 all
// become model_load_failed. The kinds interior_nul, model_busy and native_library_version_mismatch
// have no number here, because they arise in the binding layer itself.
Kind kind_of_status(int status) {
    switch (status) {
    case 1:
    case 9:
        return Kind::invalid_argument;
    case 2:
        return Kind::not_implemented;
    case 3:
        return Kind::model_file_not_found;
    case 4:
    case 5:
    case 6:
        return Kind::model_load_failed;
    case 7:
        return Kind::out_of_memory;
    case 8:
        return Kind::backend_error;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16:
        return Kind::unsupported_request;
    case 13:
        return Kind::operation_aborted;
    case 14:
        return Kind::abi_struct_size;
    case 17:
        return Kind::input_too_long;
    case 18:
        return Kind::output_truncated;
    case 19:
        return Kind::output_repeating;
    case 20:
        return Kind::unsupported_role;
    case 21:
        return Kind::input_too_short;
    // An unknown number is still reported: the kind adds no prefix, and the message carries the
    // number.
    default:
        return Kind::message_only;
    }
}

// The switch has no default, so a compiler can warn when a new Kind lacks its text. message_only
// leaves the switch and gets the empty prefix.
const char *prefix(Kind kind) {
    switch (kind) {
    case Kind::invalid_argument:
        return "invalid argument: ";
    case Kind::not_implemented:
        return "not implemented by this model: ";
    case Kind::model_file_not_found:
        return "model file not found: ";
    case Kind::model_load_failed:
        return "model load failed: ";
    case Kind::out_of_memory:
        return "out of memory: ";
    case Kind::backend_error:
        return "backend error: ";
    case Kind::unsupported_request:
        return "unsupported request: ";
    case Kind::abi_struct_size:
        return "ABI struct-size mismatch: ";
    case Kind::input_too_long:
        return "input too long: ";
    case Kind::operation_aborted:
        return "operation aborted: ";
    case Kind::output_truncated:
        return "output truncated before end-of-stream: ";
    case Kind::output_repeating:
        return "output began repeating before end-of-stream: ";
    case Kind::unsupported_role:
        return "unsupported role: ";
    case Kind::input_too_short:
        return "input too short: ";
    case Kind::native_library_version_mismatch:
        return "native library version mismatch: ";
    case Kind::interior_nul:
        return "string contains an interior NUL byte: ";
    case Kind::model_busy:
        return "model busy: ";
    case Kind::message_only:
        break;
    }
    return "";
}

} // namespace

// The prefix is added only for display; message() returns the text without it. A busy model reads
// "model busy: " followed by the message.
std::string Error::text() const { return prefix(kind_) + message_; }

// Builds context, status text and number in that order. Status 99 with the context "run" and no
// text from the library gives "run: status 99 (status 99)" with the kind message_only.
Error error_for_status(int status, std::string_view context) {
    const char *raw = velora_status_string(status);
    // The library's text is cleaned to valid UTF-8; a null pointer is replaced by the bare number.
    const std::string text = raw != nullptr ? vorn::text::lossy_utf8(raw) : "status " + std::to_string(status);
    std::string message;
    if (!context.empty()) {
        message += context;
        message += ": ";
    }
    message += text + " (status " + std::to_string(status) + ")";
    return Error(kind_of_status(status), std::move(message));
}

// The position counts bytes from zero, as found by check_c_string.
Error interior_nul(size_t position) {
    return Error(Kind::interior_nul, "nul byte found in provided data at position: " + std::to_string(position));
}

Error invalid_length(size_t count) {
    return Error(Kind::invalid_argument, "length " + std::to_string(count) + " exceeds i32::MAX");
}

Error model_busy(std::string message) { return Error(Kind::model_busy, std::move(message)); }

} // namespace velora::error
