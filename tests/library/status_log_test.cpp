// Status texts, version and the library log channel.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "log.h"
#include "support/log_capture.h"
#include "velora.h"

namespace {

using velora_test::LogCapture;

TEST(Status, TextTableCoversEveryCode) {
    const char *expected[] = {
        "ok",
        "invalid argument",
        "not implemented",
        "file not found",
        "gguf load error",
        "unsupported architecture",
        "unsupported variant",
        "out of memory",
        "backend error",
        "sample rate mismatch",
        "unsupported language",
        "unsupported task",
        "unsupported timestamp granularity",
        "aborted by callback",
        "caller-owned struct missing or has bad struct_size",
        "model does not support runtime PNC control (reserved; not currently returned)",
        "model does not support runtime ITN control (reserved; not currently returned)",
        "input audio too long for model context",
        "output truncated: decode hit the context/generation cap before end-of-stream",
        "output repetition: decode stopped when the output began repeating itself",
        "model does not serve the requested role",
        "input audio too short",
    };
    for (int code = 0; code <= 21; ++code)
        EXPECT_STREQ(velora_status_string(code), expected[code]) << code;
    for (int code : {22, 100, -1, -2147483647 - 1})
        EXPECT_STREQ(velora_status_string(code), "unknown status");
}

TEST(Status, Version) { EXPECT_STREQ(velora_version(), "0.6.0"); }

TEST(Log, WithoutCallbackLinesGoToStderr) {
    testing::internal::CaptureStderr();
    velora::log_msg(VELORA_LOG_INFO, "hello %d", 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hello 42\n");
}

TEST(Log, CallbackReceivesLevelAndTextUnchanged) {
    LogCapture capture;
    velora::log_msg(VELORA_LOG_WARNING, "a warning");
    velora::log_msg(VELORA_LOG_ERROR, "ends in newline\n");
    velora::log_msg(VELORA_LOG_DEBUG, "debug");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, VELORA_LOG_WARNING);
    EXPECT_EQ(lines[0].text, "a warning");
    EXPECT_EQ(lines[1].text, "ends in newline\n"); // library messages pass as formatted
    EXPECT_EQ(lines[2].level, VELORA_LOG_DEBUG);
}

TEST(Log, LongMessagesAreCutTo1023Bytes) {
    LogCapture capture;
    const std::string long_text(3000, 'x');
    velora::log_msg(VELORA_LOG_INFO, "%s", long_text.c_str());
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, std::string(1023, 'x'));
}

TEST(Log, NullCallbackSilencesLibraryAndGgml) {
    velora_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    velora::log_msg(VELORA_LOG_ERROR, "dropped");
    velora_ggml_log_bridge(GGML_LOG_LEVEL_ERROR, "dropped too\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, GgmlBridgeStripsOneNewlineAndMapsLevels) {
    LogCapture capture;
    velora_ggml_log_bridge(GGML_LOG_LEVEL_INFO, "one\n", nullptr);
    velora_ggml_log_bridge(GGML_LOG_LEVEL_WARN, "two\n\n", nullptr);
    velora_ggml_log_bridge(7, "high level", nullptr);
    velora_ggml_log_bridge(GGML_LOG_LEVEL_DEBUG, "dbg", nullptr);
    velora_ggml_log_bridge(GGML_LOG_LEVEL_ERROR, "err", nullptr);
    velora_ggml_log_bridge(GGML_LOG_LEVEL_CONT, "cont", nullptr);
    velora_ggml_log_bridge(GGML_LOG_LEVEL_NONE, "none", nullptr);
    velora_ggml_log_bridge(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].text, "one");
    EXPECT_EQ(lines[0].level, VELORA_LOG_INFO);
    EXPECT_EQ(lines[1].text, "two\n");
    EXPECT_EQ(lines[1].level, VELORA_LOG_WARNING);
    EXPECT_EQ(lines[2].level, VELORA_LOG_INFO);
    EXPECT_EQ(lines[3].level, VELORA_LOG_DEBUG);
    EXPECT_EQ(lines[4].level, VELORA_LOG_ERROR);
    EXPECT_EQ(lines[5].level, VELORA_LOG_CONT);
    EXPECT_EQ(lines[6].level, VELORA_LOG_NONE);
}

TEST(Log, GgmlMessagesReachTheCallbackAfterLogSet) {
    LogCapture capture;
    // ggml complains about a file it cannot open.
    gguf_init_params params = {true, nullptr};
    EXPECT_EQ(gguf_init_from_file("/nonexistent/velora-test.gguf", params), nullptr);
    bool from_ggml = false;
    for (const auto &line : capture.lines())
        from_ggml |= line.text.find("gguf_init_from_file") != std::string::npos && line.text.back() != '\n';
    EXPECT_TRUE(from_ggml);
}

void throwing_callback(velora_log_level, const char *, void *) { throw std::runtime_error("boom"); }

TEST(Log, ThrowingCallbackLosesOnlyThatMessage) {
    velora_log_set(throwing_callback, nullptr);
    testing::internal::CaptureStderr();
    velora::log_msg(VELORA_LOG_ERROR, "lost %s", "text");
    velora_ggml_log_bridge(GGML_LOG_LEVEL_ERROR, "ggml lost\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "velora: log callback threw; message dropped: lost text\n"
                                                      "velora: log callback threw; message dropped: ggml lost\n");
}

TEST(Log, UserDataIsHandedBack) {
    static void *seen = nullptr;
    int token = 0;
    velora_log_set([](velora_log_level, const char *, void *ud) { seen = ud; }, &token);
    velora::log_msg(VELORA_LOG_INFO, "x");
    EXPECT_EQ(seen, &token);
    velora_log_set(nullptr, nullptr);
}

TEST(Log, CallbackOnlyDeliveryNeverWritesStderr) {
    testing::internal::CaptureStderr();
    velora::log_to_callback_only(VELORA_LOG_DEBUG, "quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    LogCapture capture;
    velora::log_to_callback_only(VELORA_LOG_DEBUG, "heard");
    EXPECT_TRUE(capture.has(VELORA_LOG_DEBUG, "heard"));
}

} // namespace
