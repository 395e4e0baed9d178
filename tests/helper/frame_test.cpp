// The frame reader over scripted inputs (split reads, interrupted reads, errors) and the protocol
// writer over a pipe.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "helper/frame.h"
#include "helper_child.h"

namespace {

using vorn::Frame;
using vorn::FrameInput;
using vorn::FrameRead;
using vorn::read_frame;
using vorn_test::frame_bytes;
using vorn_test::json_frame;
using vorn_test::pcm_frame;

// Serves a byte string through read(2)-like calls of at most `piece` bytes, optionally failing every
// other call with EINTR first, and records the largest request.
struct Script {
    std::string bytes;
    // With the default, a call is limited only by what is asked for and what is left. A value of 1
    // makes the header and every body arrive one byte at a time.
    size_t piece = SIZE_MAX;
    bool interrupt = false;
    int fail_at_end = 0; // errno to fail with once the bytes are used up (0: end of input)
    size_t pos = 0;
    size_t largest_request = 0;
    // Set by a failed call and cleared by the next, so with `interrupt` each call that serves
    // bytes follows exactly one EINTR.
    bool interrupted = false;

    // The callable captures `this`, so the Script must outlive the FrameInput built on it and must
    // not move. Progress is kept in `pos`, not in the callable.
    FrameInput::Source source() {
        return [this](void *dst, size_t n) -> ptrdiff_t {
            largest_request = std::max(largest_request, n);
            if (interrupt && !interrupted) {
                interrupted = true;
                errno = EINTR;
                return -1;
            }
            interrupted = false;
            // The error waits until every byte has been served, which lets a test choose where it
            // strikes: two bytes and EIO fail inside the header.
            if (pos == bytes.size() && fail_at_end != 0) {
                errno = fail_at_end;
                return -1;
            }
            // Once all bytes are served k is 0, and returning 0 means end of input, as with
            // read(2).
            const size_t k = std::min({n, piece, bytes.size() - pos});
            std::memcpy(dst, bytes.data() + pos, k);
            pos += k;
            return static_cast<ptrdiff_t>(k);
        };
    }
};

// Flattens a result to text so that a whole sequence of reads compares as one vector of strings.
// Samples get six decimals, too coarse to prove exact bits; PcmSamplesKeepTheirBits compares
// memory for that.
std::string describe(const FrameRead &r) {
    switch (r.status) {
    case FrameRead::Status::end:
        return "end";
    case FrameRead::Status::error:
        return "error: " + r.error;
    case FrameRead::Status::frame:
        break;
    }
    if (r.frame.kind == Frame::Kind::json) return "json: " + r.frame.json;
    std::string s = "pcm:";
    for (float f : r.frame.pcm)
        s += " " + std::to_string(f);
    return s;
}

// Reads frames until the end or an error.
std::vector<std::string> read_all(Script &script) {
    FrameInput input(script.source());
    std::vector<std::string> out;
    for (;;) {
        const FrameRead r = read_frame(input);
        out.push_back(describe(r));
        // The end or error is itself the last entry, and nothing behind an error is read. That is
        // why "misaligned_pcm" expects one entry although a good frame follows.
        if (r.status != FrameRead::Status::frame) return out;
    }
}

struct ReadCase {
    const char *name;
    std::string bytes;
    std::vector<std::string> frames;
};

std::vector<ReadCase> read_cases() {
    const std::string big(20000, 'j');
    // The length is passed because the literal starts with a NUL byte; without it the string would
    // be empty.
    std::string le_pcm("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8); // 1.0, -2.0 little-endian
    // A cut in the five header bytes and a cut in the body give different errors: "short_body"
    // keeps 9 of 13 bytes, so 4 of its 8 body bytes are missing. In "short_refused_body" the cut
    // is reported rather than kind 7, so a refused frame's body is read before its kind is judged.
    return {
        {"empty_input", "", {"end"}},
        {"empty_json", frame_bytes(0, ""), {"json: ", "end"}},
        {"empty_pcm", frame_bytes(1, ""), {"pcm:", "end"}},
        {"json_then_pcm", json_frame("{}") + frame_bytes(1, le_pcm), {"json: {}", "pcm: 1.000000 -2.000000", "end"}},
        {"body_bytes_unchanged", json_frame("not json \x01\xff"), {"json: not json \x01\xff", "end"}},
        {"large_body", json_frame(big), {"json: " + big, "end"}},
        {"misaligned_pcm", frame_bytes(1, "123456") + json_frame("{}"), {"error: pcm frame not f32-aligned"}},
        {"unknown_kind", frame_bytes(2, std::string(10, 'x')), {"error: unknown frame kind 2"}},
        {"kind_200", frame_bytes(200, ""), {"error: unknown frame kind 200"}},
        {"short_header", std::string("\x01\x00\x00", 3), {"error: unexpected end of file"}},
        {"short_body", json_frame("{\"op\":1}").substr(0, 9), {"error: failed to fill whole buffer"}},
        {"short_refused_body", frame_bytes(7, "abcdef").substr(0, 8), {"error: failed to fill whole buffer"}},
        {"frame_boundary", json_frame("a") + json_frame("b"), {"json: a", "json: b", "end"}},
    };
}

TEST(FrameReader, SameFramesWhateverTheReadSizes) {
    for (const auto &c : read_cases()) {
        // A piece of 3 divides neither the 5-byte header nor a 4-byte sample, so reads keep ending
        // in the middle of both.
        for (size_t piece : {SIZE_MAX, size_t(1), size_t(3), size_t(4096)}) {
            for (bool interrupt : {false, true}) {
                // Reading changes `pos` and `interrupted`, so every combination needs a new
                // Script.
                Script s{c.bytes, piece, interrupt};
                EXPECT_EQ(read_all(s), c.frames) << c.name << " piece " << piece << " interrupt " << interrupt;
            }
        }
    }
}

TEST(FrameReader, RefusedFramesAreConsumedWhole) {
    for (const std::string &refused : {frame_bytes(1, "123456"), frame_bytes(2, std::string(10, 'x'))}) {
        Script s{refused + json_frame("next")};
        // Both reads share one input, so the second starts where the first stopped. Had the
        // refused body been left unread, its bytes would be taken for the next header and "next"
        // would not come out.
        FrameInput input(s.source());
        EXPECT_EQ(read_frame(input).status, FrameRead::Status::error);
        EXPECT_EQ(describe(read_frame(input)), "json: next");
    }
}

TEST(FrameReader, ReadErrorsAreReturnedWithTheirText) {
    // Two of five header bytes arrive before the failure; the system's error must be reported, not
    // the "unexpected end of file" of a plain cut.
    Script in_header{std::string("\x01\x00", 2), SIZE_MAX, false, EIO};
    EXPECT_EQ(read_all(in_header), std::vector<std::string>{"error: Input/output error (os error 5)"});
    // Six bytes are the whole header and one of three body bytes, so this failure falls in the
    // body.
    Script in_body{frame_bytes(0, "abc").substr(0, 6), SIZE_MAX, false, EBADF};
    EXPECT_EQ(read_all(in_body), std::vector<std::string>{"error: Bad file descriptor (os error 9)"});
    // A failure before the first byte must not pass for a normal end of input.
    Script at_start{"", SIZE_MAX, false, EIO};
    EXPECT_EQ(read_all(at_start), std::vector<std::string>{"error: Input/output error (os error 5)"});
}

TEST(FrameReader, MemoryFollowsTheBytesThatArrive) {
    // A header announcing 4 GiB followed by 100 KiB: the reader never asks for (and so never holds a
    // buffer of) much more than what has arrived.
    Script s{std::string("\xff\xff\xff\xff\x00", 5) + std::string(100 * 1024, 'x')};
    EXPECT_EQ(read_all(s), std::vector<std::string>{"error: failed to fill whole buffer"});
    // Under the step rule checked below, capacity goes to 64 KiB and then 128 KiB at most, which
    // already exceeds the 100 KiB sent. The limit leaves some room, but a request near the
    // announced size fails.
    EXPECT_LE(s.largest_request, 256u * 1024);

    // Every announced length is still reachable, in steps that at most double what is filled.
    const size_t totals[] = {1, 4, 65536, 65537, 1 << 20, (1 << 20) + 3, 0xFFFFFFFFu};
    for (size_t total : totals) {
        size_t cap = 0, steps = 0;
        while (cap < total) {
            const size_t next = vorn::next_body_capacity(cap, total);
            // Strict growth is what ends this loop; a step that returned `cap` again would repeat
            // for ever.
            ASSERT_GT(next, cap) << total;
            ASSERT_LE(next, total) << total;
            ASSERT_LE(next, std::max<size_t>(2 * cap, 64 * 1024)) << total;
            cap = next;
            ++steps;
        }
        // The largest total takes at least 17 steps: one to 64 KiB (2^16), 15 doublings to 2^31
        // and a last one to 2^32 - 1.
        EXPECT_LE(steps, 20u) << total;
    }
}

TEST(FrameReader, PcmSamplesKeepTheirBits) {
    // Values that a conversion or a flush of tiny numbers would alter: negative zero, a subnormal
    // (1e-38) and infinity.
    std::vector<float> samples = {0.0f, -0.0f, 1e-38f, 3.5f, -1.0f, std::numeric_limits<float>::infinity()};
    std::vector<float> many(70000);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = static_cast<float>(i) * 0.25f;
    for (const auto &audio : {samples, many}) {
        // 777 is not a multiple of 4, so reads split samples across calls.
        Script s{pcm_frame(audio), 777};
        FrameInput input(s.source());
        const FrameRead r = read_frame(input);
        ASSERT_EQ(r.status, FrameRead::Status::frame);
        ASSERT_EQ(r.frame.kind, Frame::Kind::pcm);
        ASSERT_EQ(r.frame.pcm.size(), audio.size());
        // Comparing floats with == would accept 0.0 in place of -0.0; comparing bytes does not.
        EXPECT_EQ(std::memcmp(r.frame.pcm.data(), audio.data(), audio.size() * 4), 0);
    }
}

// Collects everything written to a pipe until its write end closes.
struct PipeSink {
    int fds[2] = {-1, -1};
    // Filled by the reader thread alone and read only after finish has joined it, so it needs no
    // lock.
    std::string bytes;
    std::thread reader;

    PipeSink() {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The pipe is drained while the test writes. A pipe holds a limited amount, so a large
        // message with nobody reading would block the writer for good.
        reader = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t r = ::read(fds[0], buf, sizeof buf);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                bytes.append(buf, static_cast<size_t>(r));
            }
        });
    }
    int fd() const { return fds[1]; }
    // Closing the write end gives the reader its end of file, so it must come before the join.
    // Call this exactly once: a thread still joinable when destroyed terminates the process, and a
    // second join throws.
    std::string finish() {
        ::close(fds[1]);
        reader.join();
        ::close(fds[0]);
        return bytes;
    }
};

std::vector<std::string> split_frames(const std::string &bytes) {
    std::vector<std::string> bodies;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        uint32_t n = 0;
        std::memcpy(&n, bytes.data() + at, 4);
        EXPECT_EQ(bytes[at + 4], 0) << "kind byte";
        // A failed check here does not stop the walk: substr clamps the body, `at` passes the end,
        // the loop stops and the check after it fails too.
        EXPECT_LE(at + 5 + n, bytes.size()) << "frame cut short";
        bodies.push_back(bytes.substr(at + 5, n));
        at += 5 + n;
    }
    EXPECT_EQ(at, bytes.size()) << "stray bytes after the last frame";
    return bodies;
}

vorn::FromHelper speech_reply(std::string message) {
    return vorn::FromHelper{vorn::FromHelper::Reply{vorn::ReplyError::speech(std::move(message))}};
}

TEST(ProtocolWriter, FramesCarryTheLengthOfTheirCompactJson) {
    PipeSink sink;
    vorn::ProtocolWriter writer(sink.fd());
    // The lengths lie on both sides of 8192, and the last is well beyond it.
    const std::vector<std::string> messages = {"", "short", std::string(8180, 'a'), std::string(8200, 'b'),
                                               std::string(100000, 'c')};
    for (const auto &m : messages)
        EXPECT_FALSE(writer.write_message(speech_reply(m)).has_value());
    const auto bodies = split_frames(sink.finish());
    ASSERT_EQ(bodies.size(), messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(bodies[i], vorn::encode_message(speech_reply(messages[i])));
}

TEST(ProtocolWriter, ConcurrentSendsNeverInterleave) {
    PipeSink sink;
    vorn::ProtocolWriter writer(sink.fd());
    constexpr int k_per_thread = 200;
    // The length encodes the index: message 0 has 1000 characters and message 199 has 8363. A
    // lost, repeated or reordered message therefore shows up as a wrong body.
    auto sender = [&](char c) {
        for (int i = 0; i < k_per_thread; ++i)
            vorn::send(writer, speech_reply(std::string(1000 + 37 * i, c)));
    };
    std::thread a(sender, 'a'), b(sender, 'b');
    a.join();
    b.join();
    const auto bodies = split_frames(sink.finish());
    ASSERT_EQ(bodies.size(), 2u * k_per_thread);
    // The next index expected from each sender. The two may alternate in any pattern, but each
    // one's own messages must stay in order.
    int next[2] = {0, 0};
    for (const auto &body : bodies) {
        const char c = body[body.size() - 4]; // last character of the message text
        ASSERT_TRUE(c == 'a' || c == 'b');
        int &i = next[c - 'a'];
        EXPECT_EQ(body, vorn::encode_message(speech_reply(std::string(1000 + 37 * i, c))))
            << "frame mixed or out of order";
        ++i;
    }
}

// With the read end closed first, the write fails with EPIPE. SIGPIPE has to be ignored, or the
// signal would kill the test before the error could be returned.
TEST(ProtocolWriter, AFailedWriteIsReported) {
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    vorn::ProtocolWriter writer(fds[1]);
    EXPECT_EQ(writer.write_message(speech_reply("x")), std::optional<std::string>("Broken pipe (os error 32)"));
    ::close(fds[1]);
}

} // namespace
