// Frames on the protocol descriptors: a 4-byte little-endian body length, a kind byte (0 JSON,
// 1 PCM of little-endian 32-bit floats) and the body. The reader takes one frame at a time from
// standard input; the protocol writer sends the helper's messages from both threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "helper/protocol.h"

namespace vorn {

inline constexpr size_t k_io_buffer_size = 8192;
inline constexpr size_t k_frame_header_size = 5;

// Buffered reading from a descriptor; bytes read ahead stay for the next frame.
class FrameInput {
  public:
    // Behaves like read(2): bytes read, 0 at the end of input, -1 with errno set on an error.
    using Source = std::function<ptrdiff_t(void *dst, size_t n)>;

    explicit FrameInput(int fd);
    explicit FrameInput(Source source) : source_(std::move(source)) {}

    // Up to n bytes into dst, waiting for at least one; 0 at the end of input. A read interrupted
    // by a signal is retried. On a read error returns -1 with the error's text in `error`.
    ptrdiff_t read(void *dst, size_t n, std::string &error);

  private:
    ptrdiff_t fill(void *dst, size_t n, std::string &error);

    Source source_;
    unsigned char buffer_[k_io_buffer_size];
    size_t begin_ = 0, end_ = 0;
};

struct Frame {
    enum class Kind { json, pcm };
    Kind kind = Kind::json;
    std::string json;       // the body unchanged
    std::vector<float> pcm; // the samples in body order
};

struct FrameRead {
    enum class Status { frame, end, error };
    Status status = Status::end;
    Frame frame;
    std::string error;
};

// One whole frame, the end of input (before the first header byte) or an error. A refused frame
// (unknown kind, misaligned PCM) is consumed whole before its error is returned.
FrameRead read_frame(FrameInput &input);

// The size the body buffer grows to while a body of `total` bytes arrives and `capacity` bytes are
// filled: memory follows the bytes that actually arrive, never just the announced length.
size_t next_body_capacity(size_t capacity, size_t total);

// The protocol writer: a buffered writer on the protocol descriptor under a mutex; each message
// goes out whole, flushed, under the lock.
class ProtocolWriter {
  public:
    explicit ProtocolWriter(int fd) : fd_(fd) {}
    ProtocolWriter(const ProtocolWriter &) = delete;
    ProtocolWriter &operator=(const ProtocolWriter &) = delete;

    // Writes one message as a kind-0 frame and flushes it. Returns the failure's text, if any.
    std::optional<std::string> write_message(const FromHelper &message);

  private:
    std::optional<std::string> put(const char *data, size_t n);
    std::optional<std::string> flush();
    std::optional<std::string> write_all(const char *data, size_t n);

    std::mutex mutex_;
    int fd_;
    char buffer_[k_io_buffer_size];
    size_t used_ = 0;
};

// Sends one message. On any failure logs warn "speech helper: write to app failed: {}" and ends
// the process at once with status 0; it returns only after the whole frame is on the descriptor.
void send(ProtocolWriter &writer, const FromHelper &message);

// Text of an operating-system error code, "<description> (os error <n>)".
std::string os_error_text(int code);

} // namespace vorn
