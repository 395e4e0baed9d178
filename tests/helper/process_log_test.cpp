// The process log: level filter, the library filter, the stderr line format, the library's log
// callback and VORN_SPEECH_LOG.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "capture_log.h"
#include "helper/bindings/logging.h"
#include "helper/process_log.h"

namespace {

using vorn::plog::Level;

// Checks which records the process log lets through, the text StderrLog writes for them, how
// log_trampoline turns library messages into records, and how level_from_env reads its variable.
// The maximum level is shared by the whole process, so a test that changes it first declares a
// LevelGuard, which stores the level when built and puts it back when destroyed, even if an ASSERT
// returns early. The callback test reads its records back from a shared capture log, which take()
// empties. The environment test restores its variable by hand at the end.
struct LevelGuard {
    Level saved = vorn::plog::max_level();
    ~LevelGuard() { vorn::plog::set_max_level(saved); }
};

TEST(ProcessLog, StderrLogPassesLibraryRecordsOnlyAtWarnAndError) {
    struct Case {
        Level max, level;
        const char *target;
        bool enabled;
    };
    // Two conditions combine: the record's level must be within the maximum, and a target
    // beginning with "velora" must also be warn or error. The match is on the bare prefix, so
    // "veloraX" is held back at info like "velora::x", while the shorter "velo" passes.
    const Case cases[] = {
        {Level::info, Level::info, "vorn_speech", true},   {Level::info, Level::debug, "vorn_speech", false},
        {Level::debug, Level::debug, "vorn_speech", true}, {Level::debug, Level::trace, "vorn_speech", false},
        {Level::info, Level::error, "vorn_speech", true},  {Level::info, Level::warn, "velora", true},
        {Level::info, Level::error, "velora", true},       {Level::info, Level::info, "velora", false},
        {Level::debug, Level::debug, "velora", false},     {Level::trace, Level::info, "velora::x", false},
        {Level::error, Level::warn, "velora", false},      {Level::info, Level::info, "veloraX", false},
        {Level::info, Level::info, "velo", true},
    };
    LevelGuard guard;
    vorn::plog::StderrLog log;
    for (const auto &c : cases) {
        vorn::plog::set_max_level(c.max);
        EXPECT_EQ(log.enabled({c.level, c.target}), c.enabled)
            << vorn::plog::level_name(c.max) << " " << vorn::plog::level_name(c.level) << " " << c.target;
    }
}

// Runs `body` with standard error captured.
template <class F> std::string capture_stderr(F body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // This copy of the real standard error is the way back once descriptor 2 points at the pipe.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // Nothing reads the pipe until the body returns, so its output has to fit in the pipe's
    // buffer; a longer one would block the write for good.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The loop ends when read returns 0, which needs both write ends gone: fds[1] was closed
    // above, and restoring descriptor 2 dropped the other.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

TEST(ProcessLog, StderrLinesAreLevelTargetMessage) {
    LevelGuard guard;
    vorn::plog::set_max_level(Level::debug);
    vorn::plog::StderrLog log;
    const std::string out = capture_stderr([&] {
        for (Level l : {Level::error, Level::warn, Level::info, Level::debug, Level::trace})
            log.log({{l, "vorn_speech"}, "vorn_speech", "m"});
        // The target, not the module path, appears in the line: "WARN velora lib warning". The two
        // calls after this one are within the maximum level but leave no line, because log applies
        // the library filter itself.
        log.log({{Level::warn, "velora"}, "velora::logging", "lib warning"});
        log.log({{Level::info, "velora"}, "velora::logging", "lib info"});
        log.log({{Level::debug, "velora"}, "velora::logging", "lib debug"});
    });
    EXPECT_EQ(out, "ERROR vorn_speech m\nWARN vorn_speech m\nINFO vorn_speech m\nDEBUG vorn_speech m\n"
                   "WARN velora lib warning\n");
}

TEST(ProcessLog, LibraryCallbackMapsLevelsAndTrimsNewlines) {
    auto &capture = vorn_test::capture_log();
    LevelGuard guard;
    vorn::plog::set_max_level(Level::debug);
    // Throws away records left by earlier code, since the count is compared exactly below.
    capture.take();
    using velora::logging::log_trampoline;
    log_trampoline(VELORA_LOG_INFO, "info\n", nullptr);
    // All trailing newlines go, but other white space stays: "error \n" in the next call keeps its
    // space.
    log_trampoline(VELORA_LOG_WARNING, "warn\n\n", nullptr);
    log_trampoline(VELORA_LOG_ERROR, "error \n", nullptr);
    log_trampoline(VELORA_LOG_DEBUG, "debug", nullptr);
    // A continuation is recorded at info. The calls with NONE, 6, -1 and a null text add nothing,
    // so ten calls leave six records.
    log_trampoline(VELORA_LOG_CONT, "cont", nullptr);
    log_trampoline(VELORA_LOG_NONE, "none", nullptr);
    log_trampoline(static_cast<velora_log_level>(6), "six", nullptr);
    log_trampoline(static_cast<velora_log_level>(-1), "minus", nullptr);
    log_trampoline(VELORA_LOG_WARNING, nullptr, nullptr);
    log_trampoline(VELORA_LOG_WARNING, "bad \xff utf8", nullptr);
    const auto records = capture.take();
    struct Expected {
        Level level;
        const char *message;
    };
    const Expected expected[] = {{Level::info, "info"},    {Level::warn, "warn"},
                                 {Level::error, "error "}, {Level::debug, "debug"},
                                 {Level::info, "cont"},    {Level::warn, "bad \xEF\xBF\xBD utf8"}};
    // Must be an ASSERT: the loop indexes expected by the number of records and would run past its
    // end if there were more.
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].level, expected[i].level) << i;
        EXPECT_EQ(records[i].message, expected[i].message) << i;
        EXPECT_EQ(records[i].target, "velora");
        EXPECT_EQ(records[i].module_path, "velora::logging");
    }

    // Levels beyond the maximum never reach the logger.
    vorn::plog::set_max_level(Level::info);
    log_trampoline(VELORA_LOG_DEBUG, "debug", nullptr);
    EXPECT_TRUE(capture.take().empty());
}

TEST(ProcessLog, LevelFromEnvironmentIsDebugOnlyForExactlyDebug) {
    const char *saved = std::getenv("VORN_SPEECH_LOG");
    // The text is copied because setenv and unsetenv below may invalidate the pointer from getenv;
    // afterwards that pointer serves just to tell set from unset.
    const std::string keep = saved ? saved : "";
    struct Case {
        const char *value; // nullptr: unset
        Level level;
    };
    const Case cases[] = {{nullptr, Level::info}, {"", Level::info},       {"debug", Level::debug},
                          {"DEBUG", Level::info}, {" debug", Level::info}, {"debug ", Level::info},
                          {"trace", Level::info}, {"\xff", Level::info}};
    for (const auto &c : cases) {
        if (c.value)
            ::setenv("VORN_SPEECH_LOG", c.value, 1);
        else
            ::unsetenv("VORN_SPEECH_LOG");
        EXPECT_EQ(vorn::plog::level_from_env(), c.level) << (c.value ? c.value : "(unset)");
    }
    if (saved)
        ::setenv("VORN_SPEECH_LOG", keep.c_str(), 1);
    else
        ::unsetenv("VORN_SPEECH_LOG");
}

} // namespace
