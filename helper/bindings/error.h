// The binding layer's one error type: a kind, a message with fixed texts, and for an aborted,
// truncated or repeating run the partial transcript the library left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "helper/bindings/types.h"

namespace velora::error {

enum class Kind {
    invalid_argument,
    not_implemented,
    model_file_not_found,
    model_load_failed,
    out_of_memory,
    backend_error,
    unsupported_request,
    abi_struct_size,
    input_too_long,
    operation_aborted,
    output_truncated,
    output_repeating,
    unsupported_role,
    input_too_short,
    message_only, // a status outside the known table
    native_library_version_mismatch,
    interior_nul,
    model_busy,
};

class Error {
  public:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind() const { return kind_; }
    const std::string &message() const { return message_; }
    // The displayed text, e.g. "invalid argument: run: invalid argument (status 1)".
    std::string text() const;

    // The partial transcript of an aborted, truncated or repeating run.
    const std::optional<velora_types::result::Transcript> &transcript() const { return transcript_; }
    Error &with_transcript(velora_types::result::Transcript t) {
        transcript_ = std::move(t);
        return *this;
    }

  private:
    Kind kind_;
    std::string message_;
    std::optional<velora_types::result::Transcript> transcript_;
};

// The error of a non-zero library status: "{context}: {status text} (status {n})", or
// "{status text} (status {n})" without a context.
Error error_for_status(int status, std::string_view context);

Error interior_nul(size_t position);
Error invalid_length(size_t count); // "length {} exceeds i32::MAX"
Error model_busy(std::string message);

} // namespace velora::error

namespace velora {

// A value or an error.
template <class T> class Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(error::Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    T &operator*() { return value(); }
    const T &operator*() const { return value(); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    error::Error &error() { return std::get<1>(v_); }
    const error::Error &error() const { return std::get<1>(v_); }

  private:
    std::variant<T, error::Error> v_;
};

// Success, or the error of an operation without a value.
using Status = std::optional<error::Error>;

} // namespace velora
