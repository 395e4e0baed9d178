/*
 * Checks a captured log for an expected line, and a session hook for refusing a model of no
 * family, through non-fatal expectations that let the test continue.
 */
#include "support/load_refusal.h"

#include "model.h"

namespace velora_test {

void expect_logged(const LogCapture &log, const std::string &line, LineMatch match) {
    const bool found = match == LineMatch::error_line ? log.has(VELORA_LOG_ERROR, line) : log.contains(line);
    const std::vector<LogLine> lines = log.lines();
    EXPECT_TRUE(found) << "wanted: " << line << "\nlast line: " << (lines.empty() ? "" : lines.back().text);
}

void expect_foreign_model_refused(InitContextHook init_context) {
    velora_model other;
    velora_session *s = nullptr;
    EXPECT_EQ(init_context(&other, nullptr, &s), VELORA_ERR_INVALID_ARGUMENT);
    // s began as null, so this fails if the hook stored a session before refusing.
    EXPECT_EQ(s, nullptr);
}

} // namespace velora_test
