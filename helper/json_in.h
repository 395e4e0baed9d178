// Reading the application's JSON: a shallow document of one object, its members and the members
// of objects directly inside it. Deeper containers are checked for syntax and kept as their type
// only, so an ignored value costs no memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::json {

struct Value {
    enum class Type { null, boolean, unsigned_integer, negative, floating, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    uint64_t unsigned_value = 0; // unsigned_integer: a non-negative integer written without fraction or exponent
    int64_t negative_value = 0;  // negative: an integer written with a minus sign
    double float_value = 0;      // floating: written with a fraction or an exponent, or out of integer range
    std::string string;
    // Object members in input order, repeats kept; empty for containers deeper than two levels.
    std::vector<std::pair<std::string, Value>> members;
};

// "null", "a boolean", "an integer", "a negative integer", "a floating-point number", "a string",
// "an array", "an object".
const char *describe(Value::Type type);

struct ParseResult {
    std::optional<Value> value;
    std::string error; // the reader's text when value is empty
};

// Parses the whole text as one JSON value; only JSON white space may follow it.
ParseResult parse(std::string_view text);

} // namespace vorn::json
