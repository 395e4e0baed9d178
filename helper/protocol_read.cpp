// Reading the application's commands.
#include <set>

#include "helper/json_in.h"
#include "helper/protocol.h"

namespace vorn {
namespace {

using json::Value;

std::string quoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// The members of one object, refused when any key occurs twice.
class Fields {
  public:
    // `what` names the object in the error text ("a command", "transcribe options").
    static std::optional<Fields> open(const Value &v, const char *what, std::string &error) {
        if (v.type != Value::Type::object) {
            error = std::string("invalid type: ") + json::describe(v.type) + ", expected " + what;
            return std::nullopt;
        }
        std::set<std::string_view> seen;
        for (const auto &[key, value] : v.members) {
            if (!seen.insert(key).second) {
                error = "duplicate field " + quoted(key);
                return std::nullopt;
            }
        }
        return Fields(v);
    }

    const Value *find(std::string_view key) const {
        for (const auto &[k, value] : obj_->members)
            if (k == key) return &value;
        return nullptr;
    }

  private:
    explicit Fields(const Value &v) : obj_(&v) {}
    const Value *obj_;
};

bool wrong_type(const Value &v, const char *expected, std::string_view key, std::string &error) {
    error = std::string("invalid type: ") + json::describe(v.type) + ", expected " + expected + " for " + quoted(key);
    return false;
}

bool missing(std::string_view key, std::string &error) {
    error = "missing field " + quoted(key);
    return false;
}

bool read_string(const Fields &f, std::string_view key, std::string &out, std::string &error) {
    const Value *v = f.find(key);
    if (v == nullptr) return missing(key, error);
    if (v->type != Value::Type::string) return wrong_type(*v, "a string", key, error);
    out = v->string;
    return true;
}

// Absent when the key is missing or null.
bool read_optional_string(const Fields &f, std::string_view key, std::optional<std::string> &out, std::string &error) {
    const Value *v = f.find(key);
    if (v == nullptr || v->type == Value::Type::null) {
        out.reset();
        return true;
    }
    if (v->type != Value::Type::string) return wrong_type(*v, "a string or null", key, error);
    out = v->string;
    return true;
}

// A JSON integer from 0 to 2^64 - 1 written without fraction or exponent.
bool read_u64(const Fields &f, std::string_view key, uint64_t &out, std::string &error) {
    const Value *v = f.find(key);
    if (v == nullptr) return missing(key, error);
    if (v->type == Value::Type::negative) {
        error = "invalid value: " + std::to_string(v->negative_value) + ", expected an unsigned 64-bit integer for " +
                quoted(key);
        return false;
    }
    if (v->type != Value::Type::unsigned_integer) return wrong_type(*v, "an unsigned 64-bit integer", key, error);
    out = v->unsigned_value;
    return true;
}

// The default when the key is missing; null is refused.
bool read_bool_or(const Fields &f, std::string_view key, bool fallback, bool &out, std::string &error) {
    const Value *v = f.find(key);
    if (v == nullptr) {
        out = fallback;
        return true;
    }
    if (v->type != Value::Type::boolean) return wrong_type(*v, "a boolean", key, error);
    out = v->boolean;
    return true;
}

template <class E> struct EnumName {
    const char *name;
    E value;
};

constexpr EnumName<SpeechRole> k_roles[] = {{"stt", SpeechRole::stt}, {"diarizer", SpeechRole::diarizer}};
constexpr EnumName<SpeechSlot> k_slots[] = {{"user", SpeechSlot::user}, {"dictation", SpeechSlot::dictation}};
constexpr EnumName<TimestampLevel> k_levels[] = {
    {"none", TimestampLevel::none}, {"segment", TimestampLevel::segment}, {"word", TimestampLevel::word}};

template <class E, size_t N> std::string expected_list(const EnumName<E> (&names)[N]) {
    if (N == 2) return quoted(names[0].name) + " or " + quoted(names[1].name);
    std::string s = "one of ";
    for (size_t i = 0; i < N; ++i)
        s += (i ? ", " : "") + quoted(names[i].name);
    return s;
}

template <class E, size_t N>
bool parse_enum(const Value &v, const EnumName<E> (&names)[N], std::string_view key, E &out, std::string &error) {
    if (v.type != Value::Type::string) return wrong_type(v, "a string", key, error);
    for (const auto &n : names) {
        if (v.string == n.name) {
            out = n.value;
            return true;
        }
    }
    error = "unknown variant " + quoted(v.string) + ", expected " + expected_list(names) + " for " + quoted(key);
    return false;
}

template <class E, size_t N>
bool read_enum(const Fields &f, std::string_view key, const EnumName<E> (&names)[N], E &out, std::string &error) {
    const Value *v = f.find(key);
    if (v == nullptr) return missing(key, error);
    return parse_enum(*v, names, key, out, error);
}

bool read_options(const Value &v, TranscribeOptions &o, std::string &error) {
    const auto f = Fields::open(v, "transcribe options (an object)", error);
    if (!f) return false;
    if (!read_optional_string(*f, "language", o.language, error)) return false;
    if (!read_optional_string(*f, "task", o.task, error)) return false;
    if (!read_bool_or(*f, "diarize", false, o.diarize, error)) return false;
    if (const Value *slot = f->find("slot")) {
        if (!parse_enum(*slot, k_slots, "slot", o.slot, error)) return false;
    }
    if (const Value *ts = f->find("timestamps"); ts != nullptr && ts->type != Value::Type::null) {
        TimestampLevel level{};
        if (!parse_enum(*ts, k_levels, "timestamps", level, error)) return false;
        o.timestamps = level;
    }
    return read_optional_string(*f, "expectModelId", o.expect_model_id, error);
}

bool read_command(const Fields &f, const std::string &op, ToHelper &out, std::string &error) {
    if (op == "load") {
        ToHelper::Load m;
        if (!read_string(f, "id", m.id, error) || !read_string(f, "path", m.path, error) ||
            !read_enum(f, "role", k_roles, m.role, error) || !read_u64(f, "size_bytes", m.size_bytes, error) ||
            !read_enum(f, "slot", k_slots, m.slot, error))
            return false;
        out.value = std::move(m);
    } else if (op == "unload") {
        ToHelper::Unload m;
        if (!read_enum(f, "role", k_roles, m.role, error) || !read_enum(f, "slot", k_slots, m.slot, error))
            return false;
        out.value = m;
    } else if (op == "transcribe") {
        ToHelper::Transcribe m;
        if (!read_u64(f, "run", m.run, error)) return false;
        const Value *options = f.find("options");
        if (options == nullptr) return missing("options", error);
        if (!read_options(*options, m.options, error)) return false;
        if (!read_bool_or(f, "preview", false, m.preview, error)) return false;
        out.value = std::move(m);
    } else if (op == "live_start") {
        ToHelper::LiveStart m;
        if (!read_u64(f, "run", m.run, error) || !read_optional_string(f, "language", m.language, error)) return false;
        out.value = std::move(m);
    } else if (op == "live_end") {
        out.value = ToHelper::LiveEnd{};
    } else if (op == "live_abort") {
        ToHelper::LiveAbort m;
        if (!read_string(f, "message", m.message, error)) return false;
        out.value = std::move(m);
    } else if (op == "cancel") {
        ToHelper::Cancel m;
        if (!read_u64(f, "run", m.run, error)) return false;
        out.value = m;
    } else {
        error = "unknown variant " + quoted(op) +
                ", expected one of `load`, `unload`, `transcribe`, `live_start`, `live_end`, `live_abort`, `cancel`";
        return false;
    }
    return true;
}

} // namespace

const char *to_string(SpeechRole v) { return v == SpeechRole::diarizer ? "diarizer" : "stt"; }
const char *to_string(SpeechSlot v) { return v == SpeechSlot::dictation ? "dictation" : "user"; }
const char *to_string(TimestampLevel v) {
    switch (v) {
    case TimestampLevel::segment:
        return "segment";
    case TimestampLevel::word:
        return "word";
    case TimestampLevel::none:
        break;
    }
    return "none";
}

DecodedCommand decode_command(std::string_view body) {
    DecodedCommand r;
    json::ParseResult parsed = json::parse(body);
    if (!parsed.value) {
        r.error = std::move(parsed.error);
        return r;
    }
    const auto fields = Fields::open(*parsed.value, "a command object", r.error);
    if (!fields) return r;
    const Value *op = fields->find("op");
    if (op == nullptr) {
        r.error = "missing field `op`";
        return r;
    }
    if (op->type != Value::Type::string) {
        wrong_type(*op, "a string", "op", r.error);
        return r;
    }
    ToHelper command{ToHelper::LiveEnd{}};
    if (read_command(*fields, op->string, command, r.error)) r.command = std::move(command);
    return r;
}

} // namespace vorn
