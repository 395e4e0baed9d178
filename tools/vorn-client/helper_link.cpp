// Child process and frames.
#include "helper_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

// Runs a helper program as a child with pipes on its standard input and output, and exchanges
// frames with it: a 4-byte little-endian length, a kind byte (0 for JSON, 1 for samples), then the
// body. Frames can flow once start() has succeeded; the send methods write to in_ and read_json()
// reads from out_. The child ends through finish(), which lets it run to its own exit, or kill(),
// which does not wait for that. Both reap it and set pid_ to -1, so a second call finds nothing to
// wait for.
extern char **environ;

namespace vorn_client {
namespace {

// 256 MiB, checked against the announced length before the body is allocated, so garbled output
// cannot ask for up to 4 GiB.
constexpr uint32_t k_max_frame = 256u << 20;

// Shifting makes the byte order independent of the host: n = 300 with kind 1 gives 2C 01 00 00 01.
std::string header(uint32_t n, uint8_t kind) {
    std::string h(5, '\0');
    for (int i = 0; i < 4; ++i)
        h[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    h[4] = static_cast<char>(kind);
    return h;
}

using Clock = std::chrono::steady_clock;

// Waits until fd can be read or the deadline passes; false on the deadline.
bool wait_readable(int fd, const std::optional<Clock::time_point> &deadline) {
    if (!deadline) return true;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        // The cast truncates, so less than a millisecond left already counts as passed.
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r > 0) return true; // data, end of output or an error: read() tells which
        if (r < 0 && errno != EINTR) return true;
    }
}

// Reads exactly n bytes; the number read (short only at the end of output, on an error or at the
// deadline, which sets timed_out).
size_t read_exact(int fd, char *dst, size_t n, const std::optional<Clock::time_point> &deadline = std::nullopt,
                  bool *timed_out = nullptr) {
    // The deadline is a fixed point in time, so a slow trickle of bytes does not extend it.
    size_t got = 0;
    while (got < n) {
        if (!wait_readable(fd, deadline)) {
            if (timed_out != nullptr) *timed_out = true;
            break;
        }
        const ssize_t r = ::read(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

} // namespace

HelperLink::~HelperLink() {
    if (pid_ > 0) finish();
    if (out_ >= 0) ::close(out_);
}

bool HelperLink::start(const std::string &executable, std::string &error) {
    ::signal(SIGPIPE, SIG_IGN); // a helper that stopped reading shows up as a failed write
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the helper; had it inherited the write end
    // of its own input, it would never see end of input. The dup2 copies on 0 and 1 do not carry
    // the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The helper starts with SIGPIPE at its default, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string exe = executable;
    char *argv[] = {exe.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, exe.c_str(), &fa, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // posix_spawnp returns the error number itself, so the message comes from rc and not errno.
    if (rc != 0) {
        pid_ = -1;
        error = "cannot start " + executable + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

bool HelperLink::write_all(const char *p, size_t left) {
    while (left > 0) {
        if (in_ < 0) return false;
        const ssize_t w = ::write(in_, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        left -= static_cast<size_t>(w);
    }
    return true;
}

bool HelperLink::send_json(const std::string &json) {
    return write_all(header(static_cast<uint32_t>(json.size()), 0) + json);
}

bool HelperLink::pcm_frame_fits(size_t n, std::string &error) {
    if (n <= k_max_pcm_samples) return true;
    error = "the recording has " + std::to_string(n) + " samples at 16 kHz; one transcription takes at most " +
            std::to_string(k_max_pcm_samples) + " (about 18 hours)";
    return false;
}

bool HelperLink::send_pcm(const float *samples, size_t n, std::string &error) {
    // Checked before anything is written, because the byte count n * 4 has to fit the 32-bit
    // length field.
    if (!pcm_frame_fits(n, error)) return false;
    if (!write_all(header(static_cast<uint32_t>(n * 4), 1))) {
        error = "the helper stopped reading";
        return false;
    }
    constexpr size_t k_piece = 16384; // samples per write
    std::string bytes(k_piece * 4, '\0');
    for (size_t at = 0; at < n; at += k_piece) {
        const size_t m = std::min(k_piece, n - at);
        for (size_t i = 0; i < m; ++i) {
            // The float's bits go out low byte first: 1.0f is 0x3F800000 and is sent as 00 00 80
            // 3F.
            uint32_t u;
            std::memcpy(&u, &samples[at + i], 4);
            for (int b = 0; b < 4; ++b)
                bytes[i * 4 + static_cast<size_t>(b)] = static_cast<char>((u >> (8 * b)) & 0xFF);
        }
        if (!write_all(bytes.data(), m * 4)) {
            error = "the helper stopped reading";
            return false;
        }
    }
    return true;
}

std::optional<std::string> HelperLink::read_json(std::string &error, int timeout_ms) {
    if (out_ < 0) return std::nullopt;
    std::optional<Clock::time_point> deadline;
    // One deadline covers header and body together; a negative timeout waits without limit.
    if (timeout_ms >= 0) deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    char h[5];
    const size_t got = read_exact(out_, h, sizeof h, deadline, &timed_out);
    if (timed_out) {
        error = "timed out";
        return std::nullopt;
    }
    // Output that ends between frames returns nullopt with error left untouched, which is how a
    // caller tells it from a failure. The timeout is tested first because it can also leave got at
    // 0.
    if (got == 0) return std::nullopt;
    if (got < sizeof h) {
        error = "helper output ended inside a frame header";
        return std::nullopt;
    }
    uint32_t n = 0;
    // Going through uint8_t stops sign extension where char is signed: byte 0xFF would otherwise
    // set the higher bits too.
    for (int i = 0; i < 4; ++i)
        n |= static_cast<uint32_t>(static_cast<uint8_t>(h[i])) << (8 * i);
    if (h[4] != 0) {
        error = "helper wrote a frame of kind " + std::to_string(static_cast<uint8_t>(h[4]));
        return std::nullopt;
    }
    if (n > k_max_frame) {
        error = "helper announced a frame of " + std::to_string(n) + " bytes";
        return std::nullopt;
    }
    std::string body(n, '\0');
    if (read_exact(out_, body.data(), n, deadline, &timed_out) < n) {
        error = timed_out ? "timed out" : "helper output ended inside a frame";
        return std::nullopt;
    }
    return body;
}

void HelperLink::kill() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    // A pid of -1 passed to ::kill would signal every process this one may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

int HelperLink::finish() {
    // Closing the input comes before the drain: a helper that reads until end of input would
    // otherwise keep running, and the drain would wait on it.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (pid_ <= 0) return -1;
    // Whatever the helper still writes is drained, so it never blocks on a full pipe.
    char sink[4096];
    while (out_ >= 0 && read_exact(out_, sink, sizeof sink) == sizeof sink) {
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A helper ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace vorn_client
