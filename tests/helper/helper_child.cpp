// Child-process driver for vorn-speech.
#include "helper_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// Starts the helper with pipes on its standard input and output and a memory file on its standard
// error, then exchanges length-prefixed frames with it. The constructor spawns the child, write
// and read_frame carry the traffic, and wait closes the input, drains the output and reaps the
// process. The destructor kills a child that was never waited for. Problems are recorded as test
// failures rather than thrown, so a caller gets an empty result or -1 and carries on.
extern char **environ;

namespace vorn_test {
namespace {

// Applies to each poll, so any byte that arrives restarts it; slow but steady output is not cut
// off.
constexpr int k_silence_limit_ms = 60000;

// Reads exactly n bytes; false at the end of output (or a stall, which fails the test).
bool read_exact(int fd, char *dst, size_t n, size_t &got) {
    // On failure the count tells the caller whether output ended cleanly between frames (0) or
    // inside one.
    got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, k_silence_limit_ms);
        if (ready == 0) {
            ADD_FAILURE() << "helper wrote nothing for " << k_silence_limit_ms << " ms";
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            return false;
        }
        const ssize_t r = ::read(fd, dst + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

// The length covers the body only, not the five header bytes: a body of 300 bytes starts 2C 01 00
// 00. The kind is not checked, so tests can build frames the helper must refuse.
std::string frame_bytes(uint8_t kind, const std::string &body) {
    const auto n = static_cast<uint32_t>(body.size());
    std::string f;
    f += static_cast<char>(n & 0xFF);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>((n >> 16) & 0xFF);
    f += static_cast<char>((n >> 24) & 0xFF);
    f += static_cast<char>(kind);
    return f + body;
}

std::string json_frame(const std::string &json) { return frame_bytes(0, json); }

std::string pcm_frame(const std::vector<float> &samples) {
    std::string body(samples.size() * 4, '\0');
    if (!samples.empty()) std::memcpy(body.data(), samples.data(), body.size());
    return frame_bytes(1, body);
}

HelperChild::HelperChild(ChildOptions options) {
    ::signal(SIGPIPE, SIG_IGN); // writing to a child that stopped reading must not kill the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // Unlike a pipe, a memory file does not fill up and block a child whose log nobody reads yet,
    // and it can be read again from the start.
    err_ = ::memfd_create("vorn-speech-stderr", MFD_CLOEXEC);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (options.no_stdout)
        posix_spawn_file_actions_addclose(&fa, 1);
    else
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_, 2);

    std::vector<std::string> env;
    // 16 is the length of the name with its '='. Dropping the variable keeps the caller's log
    // setting from changing the lines tests expect.
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "VORN_SPEECH_LOG=", 16) != 0) env.emplace_back(*e);
    for (const auto &[k, v] : options.env)
        env.push_back(k + "=" + v);
    // These pointers lead into the strings of `env`, which must not change from here until the
    // spawn.
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = options.executable;
    char *argv[] = {exe.data(), nullptr};

    // The child starts with SIGPIPE at its default, whatever this process does with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed in this process first; while it held out[1] itself, reading out_
    // would never reach end of file.
    in_ = in[1];
    out_ = out[0];
    // posix_spawn returns the error number instead of setting errno. A pid_ of -1 keeps the
    // destructor from killing or waiting for anything.
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "spawn " << exe << ": " << std::strerror(rc);
    }
    if (options.close_stdout_reader) {
        ::close(out_);
        out_ = -1;
    }
}

HelperChild::~HelperChild() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void HelperChild::write(const std::string &bytes) {
    const char *p = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && in_ >= 0) {
        const ssize_t w = ::write(in_, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return; // the child no longer reads
        p += w;
        left -= static_cast<size_t>(w);
    }
}

void HelperChild::close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

std::optional<OutFrame> HelperChild::read_frame() {
    if (out_ < 0) return std::nullopt;
    char header[5];
    size_t got = 0;
    if (!read_exact(out_, header, sizeof header, got)) {
        EXPECT_EQ(got, 0u) << "output ended inside a frame header";
        return std::nullopt;
    }
    // Each char goes through uint8_t first; where char is signed, 0xFF would otherwise widen to -1
    // and set all the higher bits.
    const uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 8 |
                       static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
    OutFrame f;
    f.kind = static_cast<uint8_t>(header[4]);
    f.body.resize(n);
    if (!read_exact(out_, f.body.data(), n, got)) {
        ADD_FAILURE() << "output ended inside a frame body";
        return std::nullopt;
    }
    return f;
}

std::string HelperChild::read_json() {
    auto f = read_frame();
    if (!f) return "";
    EXPECT_EQ(f->kind, 0) << "the helper writes JSON frames only";
    return f->body;
}

int HelperChild::wait() {
    if (status_) return *status_;
    // The order matters: end of input lets the child finish, and draining its output before
    // waitpid keeps it from blocking on a full pipe and never exiting.
    close_input();
    while (auto f = read_frame())
        remaining_.push_back(std::move(*f));
    int st = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &st, 0) != pid_) {
        ADD_FAILURE() << "no child to wait for";
        status_ = -1;
        return -1;
    }
    // A child killed by SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *status_;
}

std::vector<std::string> HelperChild::stderr_lines() const {
    std::string all;
    char buf[4096];
    // pread leaves the file offset alone. The child's descriptor 2 shares that offset, so moving
    // it would change where the child writes next.
    for (off_t at = 0;;) {
        const ssize_t r = ::pread(err_, buf, sizeof buf, at);
        if (r <= 0) break;
        all.append(buf, static_cast<size_t>(r));
        at += r;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        const size_t nl = all.find('\n', start);
        // A last line without a newline is kept; a final newline adds no empty line.
        if (nl == std::string::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

} // namespace vorn_test
