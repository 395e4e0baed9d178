// Shallow JSON reading on top of nlohmann's event parser.
#include "helper/json_in.h"

#include <string>

#include <nlohmann/json.hpp>

namespace vorn::json {
namespace {

// Levels of nesting whose values are kept: the root object (depth 1 members) and objects directly
// inside it (depth 2 members).
constexpr size_t k_kept_depth = 2;

class ShallowBuilder final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return scalar(Value{}); }
    bool boolean(bool v) override {
        Value x;
        x.type = Value::Type::boolean;
        x.boolean = v;
        return scalar(std::move(x));
    }
    bool number_integer(number_integer_t v) override {
        Value x;
        if (v >= 0) {
            x.type = Value::Type::unsigned_integer;
            x.unsigned_value = static_cast<uint64_t>(v);
        } else {
            x.type = Value::Type::negative;
            x.negative_value = v;
        }
        return scalar(std::move(x));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value x;
        x.type = Value::Type::unsigned_integer;
        x.unsigned_value = v;
        return scalar(std::move(x));
    }
    bool number_float(number_float_t v, const string_t &) override {
        Value x;
        x.type = Value::Type::floating;
        x.float_value = v;
        return scalar(std::move(x));
    }
    bool string(string_t &v) override {
        Value x;
        x.type = Value::Type::string;
        if (kept()) x.string = std::move(v);
        return scalar(std::move(x));
    }
    bool binary(binary_t &) override { return scalar(Value{}); }
    bool start_object(std::size_t) override { return open(Value::Type::object); }
    bool key(string_t &k) override {
        if (depth_ <= k_kept_depth) pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Type::array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
        error_ = ex.what();
        return false;
    }

    std::optional<Value> take_root() { return std::move(root_); }
    const std::string &error() const { return error_; }

  private:
    // Whether a value arriving now is stored with its content.
    bool kept() const {
        return depth_ <= k_kept_depth && (stack_.empty() || stack_.back()->type == Value::Type::object);
    }

    // Where a value arriving now goes (NULL: not stored).
    Value *slot() {
        if (stack_.empty()) {
            root_.emplace();
            return &*root_;
        }
        if (depth_ > k_kept_depth || stack_.back()->type != Value::Type::object) return nullptr;
        stack_.back()->members.emplace_back(std::move(pending_key_), Value{});
        pending_key_.clear();
        return &stack_.back()->members.back().second;
    }

    bool scalar(Value v) {
        if (Value *s = slot()) *s = std::move(v);
        return true;
    }

    bool open(Value::Type type) {
        Value *s = depth_ == stored_depth_ ? slot() : nullptr;
        if (s != nullptr) {
            s->type = type;
            stack_.push_back(s);
            ++stored_depth_;
        }
        ++depth_;
        return true;
    }

    bool close() {
        if (depth_ == stored_depth_) {
            stack_.pop_back();
            --stored_depth_;
        }
        --depth_;
        return true;
    }

    std::optional<Value> root_;
    std::vector<Value *> stack_; // open containers that are stored
    size_t depth_ = 0;           // open containers
    size_t stored_depth_ = 0;    // open containers that are stored (a prefix of the open ones)
    std::string pending_key_;
    std::string error_;
};

} // namespace

const char *describe(Value::Type type) {
    switch (type) {
    case Value::Type::null:
        return "null";
    case Value::Type::boolean:
        return "a boolean";
    case Value::Type::unsigned_integer:
        return "an integer";
    case Value::Type::negative:
        return "a negative integer";
    case Value::Type::floating:
        return "a floating-point number";
    case Value::Type::string:
        return "a string";
    case Value::Type::array:
        return "an array";
    case Value::Type::object:
        return "an object";
    }
    return "a value";
}

ParseResult parse(std::string_view text) {
    // The event parser takes a NUL byte for the end of the input and skips a leading UTF-8
    // byte-order mark; neither is JSON white space, so both refuse the text here.
    const size_t nul = text.find('\0');
    if (nul != std::string_view::npos) return {std::nullopt, "unexpected NUL byte at offset " + std::to_string(nul)};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return {std::nullopt, "unexpected byte-order mark before the value"};
    ShallowBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception &e) {
        return {std::nullopt, e.what()};
    }
    ParseResult r;
    if (!ok) {
        r.error = builder.error().empty() ? "invalid JSON" : builder.error();
        return r;
    }
    r.value = builder.take_root();
    if (!r.value) r.error = "invalid JSON";
    return r;
}

} // namespace vorn::json
