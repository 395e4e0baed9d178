// The speech helper as a child process: frames to its standard input, frames from its standard
// output; its standard error is the client's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn_client {

class HelperLink {
  public:
    HelperLink() = default;
    ~HelperLink();
    HelperLink(const HelperLink &) = delete;
    HelperLink &operator=(const HelperLink &) = delete;

    // Starts the executable (looked up on PATH when it holds no slash). False with a reason.
    bool start(const std::string &executable, std::string &error);

    // False when the helper no longer reads.
    bool send_json(const std::string &json);
    // One PCM frame, written in pieces. False with a reason for more samples than a frame holds
    // (k_max_pcm_samples) or when the helper no longer reads.
    bool send_pcm(const float *samples, size_t n, std::string &error);

    // The body of the next JSON frame; nothing at the end of the helper's output. A frame that is
    // not JSON, is cut off or announces more than 256 MiB is an error, and so is a frame that has not
    // arrived whole within timeout_ms (below 0: no limit).
    std::optional<std::string> read_json(std::string &error, int timeout_ms = -1);

    // Closes the helper's input, drains its output and waits for it to exit; returns its exit status
    // (128 + signal when a signal ended it).
    int finish();
    // Ends a helper that no longer answers: kills it and waits for it.
    void kill();

    // The 32-bit length of a frame holds at most this many 4-byte samples.
    static constexpr size_t k_max_pcm_samples = 0xFFFFFFFFu / 4;
    // Whether n samples fit one PCM frame; false with a reason.
    static bool pcm_frame_fits(size_t n, std::string &error);

  private:
    bool write_all(const char *p, size_t left);
    bool write_all(const std::string &bytes) { return write_all(bytes.data(), bytes.size()); }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

} // namespace vorn_client
