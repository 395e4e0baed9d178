// Reading the application's commands: every command with its keys, defaults and null rules, and
// the inputs that refuse a whole command.
#include "helper/overload.h"
#include <gtest/gtest.h>

#include <sstream>

#include "helper/protocol.h"

namespace {

using vorn::decode_command;
using vorn::ToHelper;

// Feeds JSON text to decode_command and checks either the decoded command or the error text. An
// accepted command goes through describe, which flattens it to one line with the help of opt, so
// that a table row can be compared as a plain string. In that line an absent optional is a bare
// dash and a present one is quoted, which keeps an empty string apart from no value. Refused input
// must give no command and a non-empty error. The last test covers very deep nesting inside an
// ignored key.
std::string opt(const std::optional<std::string> &s) { return s ? "\"" + *s + "\"" : "-"; }

// One line per command with every field, so a table row states the whole decoded value.
std::string describe(const ToHelper &c) {
    std::ostringstream o;
    // There is one lambda per command and no catch-all, so a new alternative in the variant stops
    // this from compiling until it is described here.
    std::visit(
        vorn::Overload{
            [&](const ToHelper::Load &m) {
                o << "load id=" << m.id << " path=" << m.path << " role=" << to_string(m.role)
                  << " size=" << m.size_bytes << " slot=" << to_string(m.slot);
            },
            [&](const ToHelper::Unload &m) {
                o << "unload role=" << to_string(m.role) << " slot=" << to_string(m.slot);
            },
            [&](const ToHelper::Transcribe &m) {
                const auto &x = m.options;
                // Booleans are streamed as 0 or 1, hence "preview=0" and "diarize=1" in the
                // tables.
                o << "transcribe run=" << m.run << " preview=" << m.preview << " language=" << opt(x.language)
                  << " task=" << opt(x.task) << " diarize=" << x.diarize << " slot=" << to_string(x.slot)
                  << " timestamps=" << (x.timestamps ? to_string(*x.timestamps) : "-")
                  << " expect=" << opt(x.expect_model_id);
            },
            [&](const ToHelper::LiveStart &m) { o << "live_start run=" << m.run << " language=" << opt(m.language); },
            [&](const ToHelper::LiveEnd &) { o << "live_end"; },
            [&](const ToHelper::LiveAbort &m) { o << "live_abort message=" << m.message; },
            [&](const ToHelper::Cancel &m) { o << "cancel run=" << m.run; },
        },
        c.value);
    return o.str();
}

// A row pairs the input with the exact line describe must return for it.
struct Accepted {
    std::string json;
    std::string decoded;
};

// The tail that describe prints when the options are empty, and also when the four nullable keys
// are null: null and absent decode alike. Rows put the run and preview part in front of it.
const std::string k_defaults = "language=- task=- diarize=0 slot=user timestamps=- expect=-";

TEST(ProtocolRead, AcceptsEveryCommandWithDefaultsAndNulls) {
    // Some limits are easy to miss here. The largest size, 18446744073709551615, is 2^64 - 1 and
    // must survive without rounding. The task is not checked against a list, so "summarise" is
    // passed on as it stands, whereas timestamps must be a known name. A run given to live_end is
    // ignored like an unknown key. The repeated "a" inside the ignored "more" value is accepted,
    // although a repeated key directly in the command or its options is refused.
    const Accepted cases[] = {
        // "op" anywhere, unknown keys ignored.
        {R"({"path":"p","op":"load","id":"a","role":"stt","size_bytes":5,"slot":"user","extra":1})",
         "load id=a path=p role=stt size=5 slot=user"},
        {R"({"op":"load","id":"","path":"/m/x.gguf","role":"diarizer","size_bytes":18446744073709551615,"slot":"dictation"})",
         "load id= path=/m/x.gguf role=diarizer size=18446744073709551615 slot=dictation"},
        {R"({"op":"unload","role":"diarizer","slot":"user"})", "unload role=diarizer slot=user"},
        {R"({"op":"transcribe","run":1,"options":{}})", "transcribe run=1 preview=0 " + k_defaults},
        {R"({"op":"transcribe","run":0,"options":{"language":null,"task":null,"timestamps":null,"expectModelId":null},"preview":false})",
         "transcribe run=0 preview=0 " + k_defaults},
        {R"({"op":"transcribe","run":2,"preview":true,"options":{"language":"de","task":"translate","diarize":true,"slot":"dictation","timestamps":"word","expectModelId":"m","more":[1,{"a":1,"a":2}]}})",
         "transcribe run=2 preview=1 language=\"de\" task=\"translate\" diarize=1 slot=dictation timestamps=word "
         "expect=\"m\""},
        {R"({"op":"transcribe","run":3,"options":{"language":"","timestamps":"none","expectModelId":""}})",
         "transcribe run=3 preview=0 language=\"\" task=- diarize=0 slot=user timestamps=none expect=\"\""},
        {R"({"op":"transcribe","run":3,"options":{"timestamps":"segment","task":"summarise"}})",
         "transcribe run=3 preview=0 language=- task=\"summarise\" diarize=0 slot=user timestamps=segment expect=-"},
        {R"({"op":"live_start","run":3})", "live_start run=3 language=-"},
        {R"({"op":"live_start","run":3,"language":null})", "live_start run=3 language=-"},
        {R"({"op":"live_start","run":3,"language":"fr"})", "live_start run=3 language=\"fr\""},
        {R"({"op":"live_end","run":9})", "live_end"},
        {R"({"op":"live_end"})", "live_end"},
        {R"({"op":"live_abort","message":"x"})", "live_abort message=x"},
        {R"({"op":"cancel","run":0})", "cancel run=0"},
        // JSON white space around the value, escapes in strings.
        {" \t\r\n{\"op\" : \"cancel\" ,\n \"run\" : 42 } \r\n\t ", "cancel run=42"},
        {R"({"op":"live_abort","message":"a\"b\\c\u00e9\ud83d\ude00"})",
         "live_abort message=a\"b\\c\xC3\xA9\xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases) {
        const auto r = decode_command(c.json);
        // Stops the test here on a refusal, because the next line dereferences the command.
        ASSERT_TRUE(r.command.has_value()) << c.json << "\n  refused: " << r.error;
        EXPECT_EQ(describe(*r.command), c.decoded) << c.json;
    }
}

// The input is a std::string, not a char pointer, so that a row can hold NUL bytes and still pass
// on its full length.
struct Refused {
    std::string json;
    std::string error; // empty: only that it is refused (the JSON reader's own wording)
};

TEST(ProtocolRead, RefusesWholeCommands) {
    // Rows with a NUL byte are joined from pieces, since a plain literal converted to std::string
    // would end at the NUL. The unload object is 42 bytes long, counted from 0 to 41, so a NUL
    // right behind it is reported at offset 42, with or without garbage after it. A byte-order
    // mark gets its own message at the very start of the input; after a blank the row asks just
    // for a refusal. For numbers, -1 is an invalid value, being an integer out of range, while 1.0
    // and 1e2 are invalid types although they are whole. 18446744073709551616 is one above the
    // 64-bit maximum and is reported as floating-point too.
    const Refused cases[] = {
        // Not one JSON object.
        {"", ""},
        {"nonsense", ""},
        {R"({"op":"cancel","run":1} {})", ""},
        {R"({"op":"cancel","run":1} x)", ""},
        {R"({"op":"cancel","run":1)", ""},
        {"\"op\"", "invalid type: a string, expected a command object"},
        {R"([{"op":"live_end"}])", "invalid type: an array, expected a command object"},
        {"null", "invalid type: null, expected a command object"},
        {"{\"op\":\"live_abort\",\"message\":\"\xff\"}", ""}, // invalid UTF-8
        {"{\"op\":\"live_end\"}\f", ""},                      // form feed is not JSON white space
        // Only blanks, tabs, CR and LF may surround the value: not a NUL byte (and what follows it),
        // not a byte-order mark.
        {std::string(R"({"op":"unload","role":"stt","slot":"user"})") + '\0' + "garbage}}}",
         "unexpected NUL byte at offset 42"},
        {std::string(R"({"op":"unload","role":"stt","slot":"user"})") + '\0', "unexpected NUL byte at offset 42"},
        {std::string(1, '\0') + R"({"op":"live_end"})", "unexpected NUL byte at offset 0"},
        {"\xEF\xBB\xBF{\"op\":\"live_end\"}", "unexpected byte-order mark before the value"},
        {" \xEF\xBB\xBF{\"op\":\"live_end\"}", ""},
        // "op" missing, repeated, mistyped or unknown.
        {R"({"run":1})", "missing field `op`"},
        {R"({"op":"load","op":"unload","role":"stt","slot":"user"})", "duplicate field `op`"},
        {R"({"op":null})", "invalid type: null, expected a string for `op`"},
        {R"({"op":"hello"})", "unknown variant `hello`, expected one of `load`, `unload`, `transcribe`, `live_start`, "
                              "`live_end`, `live_abort`, `cancel`"},
        {R"({"op":"Cancel","run":1})", ""},
        // Repeated keys, known or not.
        {R"({"op":"cancel","run":1,"run":2})", "duplicate field `run`"},
        {R"({"op":"live_end","x":1,"x":1})", "duplicate field `x`"},
        {R"({"op":"transcribe","run":1,"options":{"diarize":true,"diarize":true}})", "duplicate field `diarize`"},
        // Required keys.
        {R"({"op":"load","id":"a","path":"p","role":"stt","size_bytes":5})", "missing field `slot`"},
        {R"({"op":"load","path":"p","role":"stt","size_bytes":5,"slot":"user"})", "missing field `id`"},
        {R"({"op":"unload","role":"stt"})", "missing field `slot`"},
        {R"({"op":"transcribe","run":1})", "missing field `options`"},
        {R"({"op":"transcribe","options":{}})", "missing field `run`"},
        {R"({"op":"live_start"})", "missing field `run`"},
        {R"({"op":"live_abort"})", "missing field `message`"},
        {R"({"op":"cancel"})", "missing field `run`"},
        // Unsigned 64-bit integers.
        {R"({"op":"cancel","run":-1})", "invalid value: -1, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"cancel","run":1.5})",
         "invalid type: a floating-point number, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"cancel","run":1.0})",
         "invalid type: a floating-point number, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"cancel","run":1e2})",
         "invalid type: a floating-point number, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"cancel","run":18446744073709551616})",
         "invalid type: a floating-point number, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"cancel","run":"1"})", "invalid type: a string, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"cancel","run":null})", "invalid type: null, expected an unsigned 64-bit integer for `run`"},
        {R"({"op":"load","id":"a","path":"p","role":"stt","size_bytes":"10","slot":"user"})",
         "invalid type: a string, expected an unsigned 64-bit integer for `size_bytes`"},
        // Wrong types and nulls where null is not allowed.
        {R"({"op":"transcribe","run":1,"options":null})",
         "invalid type: null, expected transcribe options (an object)"},
        {R"({"op":"transcribe","run":1,"options":[]})",
         "invalid type: an array, expected transcribe options (an object)"},
        {R"({"op":"transcribe","run":1,"options":{},"preview":null})",
         "invalid type: null, expected a boolean for `preview`"},
        {R"({"op":"transcribe","run":1,"options":{"diarize":1}})",
         "invalid type: an integer, expected a boolean for `diarize`"},
        {R"({"op":"transcribe","run":1,"options":{"diarize":null}})",
         "invalid type: null, expected a boolean for `diarize`"},
        {R"({"op":"transcribe","run":1,"options":{"slot":null}})", "invalid type: null, expected a string for `slot`"},
        {R"({"op":"transcribe","run":1,"options":{"language":5}})",
         "invalid type: an integer, expected a string or null for `language`"},
        {R"({"op":"transcribe","run":1,"options":{"expectModelId":{}}})",
         "invalid type: an object, expected a string or null for `expectModelId`"},
        {R"({"op":"live_start","run":1,"language":true})",
         "invalid type: a boolean, expected a string or null for `language`"},
        {R"({"op":"live_abort","message":null})", "invalid type: null, expected a string for `message`"},
        {R"({"op":"load","id":null,"path":"p","role":"stt","size_bytes":5,"slot":"user"})",
         "invalid type: null, expected a string for `id`"},
        // Enumerations: exact lower case only.
        {R"({"op":"unload","role":"asr","slot":"user"})",
         "unknown variant `asr`, expected `stt` or `diarizer` for `role`"},
        {R"({"op":"unload","role":"stt","slot":"User"})",
         "unknown variant `User`, expected `user` or `dictation` for `slot`"},
        {R"({"op":"transcribe","run":1,"options":{"timestamps":"words"}})",
         "unknown variant `words`, expected one of `none`, `segment`, `word` for `timestamps`"},
        {R"({"op":"transcribe","run":1,"options":{"slot":"Dictation"}})",
         "unknown variant `Dictation`, expected `user` or `dictation` for `slot`"},
    };
    for (const auto &c : cases) {
        const auto r = decode_command(c.json);
        // The command is dereferenced in the failure message, which gtest evaluates just when the
        // expectation fails, that is, when there is a command to describe.
        EXPECT_FALSE(r.command.has_value()) << c.json << "\n  decoded as: " << describe(*r.command);
        // A refusal must come with a reason, even in rows that leave its wording open.
        EXPECT_FALSE(r.error.empty()) << c.json;
        // An empty expected text means that any wording will do, so the comparison is skipped; it
        // does not mean that the error should be empty.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error) << c.json;
        }
    }
}

// The nesting is 100000 arrays deep, enough to exhaust a typical stack if a reader recursed with a
// sizeable frame per level.
TEST(ProtocolRead, DeeplyNestedIgnoredValuesAreCheapAndValid) {
    // An ignored value may nest deeply; it is checked for syntax but not kept.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The run key comes after the nested value, so decoding it shows that reading resumes at the
    // right place once the ignored value has been passed over.
    const auto ok = decode_command(R"({"op":"cancel","junk":)" + deep + R"(,"run":5})");
    ASSERT_TRUE(ok.command.has_value()) << ok.error;
    EXPECT_EQ(describe(*ok.command), "cancel run=5");
    // One closing bracket is dropped, which leaves the outermost array open. The text that
    // follows, "run":5, then stands inside an array, where a colon is a syntax error, so the
    // command must be refused even though the fault lies in an ignored key.
    const auto bad = decode_command(R"({"op":"cancel","junk":)" + deep.substr(0, deep.size() - 1) + R"(,"run":5})");
    EXPECT_FALSE(bad.command.has_value());
}

} // namespace
