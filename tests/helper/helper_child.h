// Runs vorn-speech as a child process the way the application does: frames to its standard input,
// frames from its standard output, its standard error collected into lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test {

struct OutFrame {
    uint8_t kind = 0;
    std::string body;
};

// Frame bytes: 4-byte little-endian length, kind, body.
std::string frame_bytes(uint8_t kind, const std::string &body);
std::string json_frame(const std::string &json);
std::string pcm_frame(const std::vector<float> &samples);

struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> env; // set in the child (VORN_SPEECH_LOG is cleared first)
    bool close_stdout_reader = false;                     // the application stops reading at once
    bool no_stdout = false;                               // start the child with descriptor 1 closed
    std::string executable = VORN_SPEECH_EXE;
};

class HelperChild {
  public:
    explicit HelperChild(ChildOptions options = {});
    ~HelperChild();
    HelperChild(const HelperChild &) = delete;
    HelperChild &operator=(const HelperChild &) = delete;

    // Writes raw bytes to the child's standard input (ignored once the child has stopped reading).
    void write(const std::string &bytes);
    void send_json(const std::string &json) { write(json_frame(json)); }
    void send_pcm(const std::vector<float> &samples) { write(pcm_frame(samples)); }
    void close_input();

    // The next frame the child wrote, or nothing at the end of its output. A malformed frame or a
    // child that stays silent for a minute fails the test.
    std::optional<OutFrame> read_frame();
    // The next frame's body, which must be a JSON frame; "" at the end of output.
    std::string read_json();

    // Closes input, collects the remaining frames and waits for the exit. Returns the exit status,
    // or 128 + the signal number when the child was killed by a signal.
    int wait();
    // Frames written after the last read_frame (filled by wait).
    const std::vector<OutFrame> &remaining() const { return remaining_; }
    // Standard error of the child, line by line (complete after wait).
    std::vector<std::string> stderr_lines() const;

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::vector<OutFrame> remaining_;
    std::optional<int> status_;
};

} // namespace vorn_test
