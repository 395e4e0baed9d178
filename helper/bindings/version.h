// The version gate: these bindings only talk to a library of the same base version.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "helper/bindings/error.h"

namespace velora::version {

// The library version the bindings were made for.
inline constexpr const char *k_bindings_version = "0.6.0";

// The longest leading run of digits and dots, without trailing dots ("0.6.0-rc1" -> "0.6.0").
std::string base(std::string_view version);

// The mismatch message for these two versions, or nothing when their bases are equal.
std::optional<std::string> compare(std::string_view library, std::string_view bindings);

// A value computed once, on first use.
template <class T> class Once {
  public:
    template <class F> const T &get(F &&init) {
        std::call_once(flag_, [&] { value_.emplace(init()); });
        return *value_;
    }

  private:
    std::once_flag flag_;
    std::optional<T> value_;
};

// The gate's verdict for this process: the mismatch message, if any.
extern Once<std::optional<std::string>> GATE;

// Evaluates the gate on first use (velora_version against the bindings' version) and returns the
// native-library-version-mismatch error on a mismatch, now and on every later call.
Status ensure_compatible();

} // namespace velora::version
