// Compact JSON writer.
#include "helper/json_out.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "helper/text.h"

namespace vorn::json {
namespace {

// A whole number in fixed notation gets ".0" so that it still reads as a float.
std::string finish_number(const char *begin, const char *end) {
    std::string s(begin, end);
    // std::to_chars picks the shorter of fixed and scientific notation: 3.0 arrives as "3" and
    // leaves as "3.0", while 1e+30 already reads as a float through its exponent.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

void append_escaped(std::string &out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : s) {
        // Where char is signed, a UTF-8 byte of 0x80 or above would be negative and pass the test
        // for control characters below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

bool is_valid_utf8(std::string_view s) {
    // Pure ASCII returns true without building a copy; the first byte past it has the whole string
    // compared with its repaired form.
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return text::lossy_utf8(s) == s;
    return true;
}

} // namespace

std::string format_f64(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return finish_number(buf, r.ptr);
}

std::string format_f32(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    // The float overload keeps the digits short; widening to double first would give
    // 0.10000000149011612 for 0.1f.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return finish_number(buf, r.ptr);
}

// Puts the comma before an item, not after it. In {"a":1,"b":2} the key "b" finds has_items_ set
// and adds the comma, and its value sees after_key_ and adds none.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_ += ',';
        has_items_.back() = true;
    }
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    has_items_.push_back(false);
}

void Writer::end_object() {
    out_ += '}';
    has_items_.pop_back();
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    has_items_.push_back(false);
}

void Writer::end_array() {
    out_ += ']';
    has_items_.pop_back();
}

void Writer::key(std::string_view name) {
    before_value();
    // Unlike string(), keys get no UTF-8 repair, so the caller has to pass valid UTF-8.
    append_escaped(out_, name);
    out_ += ':';
    after_key_ = true;
}

void Writer::string(std::string_view utf8) {
    before_value();
    if (is_valid_utf8(utf8))
        append_escaped(out_, utf8);
    else
        append_escaped(out_, text::lossy_utf8(utf8));
}

void Writer::u64(uint64_t v) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    before_value();
    out_ += format_f64(v);
}

void Writer::f32(float v) {
    before_value();
    out_ += format_f32(v);
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

} // namespace vorn::json
