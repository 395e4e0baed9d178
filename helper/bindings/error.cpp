// Error kinds and texts of the binding layer.
#include "helper/bindings/error.h"

#include "helper/text.h"
#include "velora.h"

namespace velora::error {
namespace {

Kind kind_of_status(int status) {
    switch (status) {
    case 1:
    case 9:
        return Kind::InvalidArgument;
    case 2:
        return Kind::NotImplemented;
    case 3:
        return Kind::ModelFileNotFound;
    case 4:
    case 5:
    case 6:
        return Kind::ModelLoadFailed;
    case 7:
        return Kind::OutOfMemory;
    case 8:
        return Kind::BackendError;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16:
        return Kind::UnsupportedRequest;
    case 13:
        return Kind::OperationAborted;
    case 14:
        return Kind::AbiStructSize;
    case 17:
        return Kind::InputTooLong;
    case 18:
        return Kind::OutputTruncated;
    case 19:
        return Kind::OutputRepeating;
    case 20:
        return Kind::UnsupportedRole;
    case 21:
        return Kind::InputTooShort;
    default:
        return Kind::MessageOnly;
    }
}

const char *prefix(Kind kind) {
    switch (kind) {
    case Kind::InvalidArgument:
        return "invalid argument: ";
    case Kind::NotImplemented:
        return "not implemented by this model: ";
    case Kind::ModelFileNotFound:
        return "model file not found: ";
    case Kind::ModelLoadFailed:
        return "model load failed: ";
    case Kind::OutOfMemory:
        return "out of memory: ";
    case Kind::BackendError:
        return "backend error: ";
    case Kind::UnsupportedRequest:
        return "unsupported request: ";
    case Kind::AbiStructSize:
        return "ABI struct-size mismatch: ";
    case Kind::InputTooLong:
        return "input too long: ";
    case Kind::OperationAborted:
        return "operation aborted: ";
    case Kind::OutputTruncated:
        return "output truncated before end-of-stream: ";
    case Kind::OutputRepeating:
        return "output began repeating before end-of-stream: ";
    case Kind::UnsupportedRole:
        return "unsupported role: ";
    case Kind::InputTooShort:
        return "input too short: ";
    case Kind::NativeLibraryVersionMismatch:
        return "native library version mismatch: ";
    case Kind::InteriorNul:
        return "string contains an interior NUL byte: ";
    case Kind::ModelBusy:
        return "model busy: ";
    case Kind::MessageOnly:
        break;
    }
    return "";
}

} // namespace

std::string Error::text() const { return prefix(kind_) + message_; }

Error error_for_status(int status, std::string_view context) {
    const char *raw = velora_status_string(status);
    const std::string text = raw != nullptr ? vorn::text::lossy_utf8(raw) : "status " + std::to_string(status);
    std::string message;
    if (!context.empty()) {
        message += context;
        message += ": ";
    }
    message += text + " (status " + std::to_string(status) + ")";
    return Error(kind_of_status(status), std::move(message));
}

Error interior_nul(size_t position) {
    return Error(Kind::InteriorNul, "nul byte found in provided data at position: " + std::to_string(position));
}

Error invalid_length(size_t count) {
    return Error(Kind::InvalidArgument, "length " + std::to_string(count) + " exceeds i32::MAX");
}

Error model_busy(std::string message) { return Error(Kind::ModelBusy, std::move(message)); }

} // namespace velora::error
