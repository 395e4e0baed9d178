// A model file the loader must refuse, and a session hook handed another family's model, checked
// the one way every family's load tests check them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/fixture_base.h"
#include "fixtures/gguf_fixture.h"
#include "support/log_capture.h"
#include "velora.h"

namespace velora_test {

// How the line a refused load logs is matched.
enum class LineMatch {
    error_line, // an error line equal to it
    fragment,   // any line that contains it
};

// Whether `log` holds `line` as `match` asks; the failure shows the last line logged.
void expect_logged(const LogCapture &log, const std::string &line, LineMatch match);

// `load(m)` run under a log capture on an empty model pointer, `what` naming the case in the failure
// lines: status 4, no model kept and `line` logged.
template <class ModelPtr, class Load>
void expect_load_refused(const std::string &what, Load load, const std::string &line,
                         LineMatch match = LineMatch::error_line) {
    SCOPED_TRACE(what);
    LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load(m), VELORA_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    expect_logged(log, line, match);
}

// A case of a key-refusal table: what it shows, its edit after the standard keys (none: the standard
// keys with the table's missing key left out) and the line the refusal logs.
struct KeyRefusal {
    std::string what;
    std::function<void(GgufFixture &)> edit;
    std::string line;
};

// Every case loaded through `load(options, m)` from options that carry its edit, or leave out
// `missing_key` for a case without one, and refused as expect_load_refused checks.
template <class ModelPtr, class Options, class Load>
void expect_key_refusals(const std::vector<KeyRefusal> &cases, const std::string &missing_key, Load load,
                         LineMatch match = LineMatch::error_line) {
    for (const KeyRefusal &c : cases) {
        Options o;
        if (c.edit)
            o.edit = c.edit;
        else
            o.omit_keys = {missing_key};
        expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load(o, m); }, c.line, match);
    }
}

// A case of a u32 key table: what it shows, the key written as `value` after the standard keys (or,
// for a value below 0, left out) and the line the refusal logs.
struct U32KeyRefusal {
    std::string what;
    std::string key;
    int64_t value;
    std::string line;
};

// Every case of `cases` (U32KeyRefusal rows) loaded through `load(options, m)` and refused as
// expect_load_refused checks.
template <class ModelPtr, class Options, class Cases, class Load>
void expect_u32_key_refusals(const Cases &cases, Load load, LineMatch match = LineMatch::error_line) {
    for (const U32KeyRefusal &c : cases) {
        Options o;
        replace_u32_key(o, c.key, c.value);
        expect_load_refused<ModelPtr>(
            c.what, [&](ModelPtr &m) { return load(o, m); }, c.line, match);
    }
}

// A family's init_context hook.
using InitContextHook = velora_status (*)(velora_model *, const velora_session_params *, velora_session **);

// The hook refuses a model of no family with status 1 and hands out no session.
void expect_foreign_model_refused(InitContextHook init_context);

} // namespace velora_test
