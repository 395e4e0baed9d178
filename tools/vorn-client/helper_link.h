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
    bool send_pcm(const float *samples, size_t n);

    // The body of the next JSON frame; nothing at the end of the helper's output. A frame that is
    // not JSON, is cut off or announces more than 256 MiB is an error.
    std::optional<std::string> read_json(std::string &error);

    // Closes the helper's input, drains its output and waits for it to exit; returns its exit status
    // (128 + signal when a signal ended it).
    int finish();

  private:
    bool write_all(const std::string &bytes);

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

} // namespace vorn_client
