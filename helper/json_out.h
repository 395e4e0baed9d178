// Compact JSON writer: no white space, keys in the order they are written, numbers in their
// shortest round-trip form, NaN and infinities as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::json {

// Shortest decimal text that reads back to the same double; whole numbers keep a ".0".
// NaN and infinities give "null".
std::string format_f64(double v);
// The same for a single-precision value, judged in single precision (0.1f gives "0.1").
std::string format_f32(float v);

class Writer {
  public:
    explicit Writer(std::string &out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view utf8); // invalid UTF-8 is replaced by U+FFFD
    void u64(uint64_t v);
    void f64(double v);
    void f32(float v);
    void boolean(bool v);
    void null();

  private:
    void before_value();
    std::string &out_;
    std::vector<bool> has_items_; // per open container
    bool after_key_ = false;
};

} // namespace vorn::json
