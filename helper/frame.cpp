// Frame reader and protocol writer.
#include "helper/frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "helper/process_log.h"

namespace vorn {
namespace {

// First body allocation; later ones double what has been filled, up to the announced length.
constexpr size_t k_first_body_step = 64 * 1024;

// The outcome of read_exact: all bytes read, input ended first, or the read failed with `error`
// set.
enum class Fill { ok, end, error };

// Reads exactly n bytes into dst; `got` counts what arrived.
Fill read_exact(FrameInput &in, unsigned char *dst, size_t n, size_t &got, std::string &error) {
    // A single read may return fewer bytes than asked, hence the loop. On an early end, `got` lets
    // read_frame tell an end between frames from a header cut short.
    got = 0;
    while (got < n) {
        const ptrdiff_t r = in.read(dst + got, n - got, error);
        if (r < 0) return Fill::error;
        if (r == 0) return Fill::end;
        got += static_cast<size_t>(r);
    }
    return Fill::ok;
}

// Reads a body of `total` bytes into `out` (bytes or floats), growing it as bytes arrive.
template <class Container> bool read_body(FrameInput &in, Container &out, size_t total, std::string &error) {
    using Elem = typename Container::value_type;
    size_t filled = 0, capacity = 0;
    try {
        // The container grows only after the previous step has been filled, so a header announcing
        // a huge length doesn't by itself cause a huge allocation. The last step equals `total`,
        // which leaves the container at its exact size; a total of 0 leaves it empty.
        while (filled < total) {
            capacity = next_body_capacity(capacity, total);
            // Resizing counts elements, not bytes. For floats every capacity is a multiple of 4:
            // the steps are 64 KiB doublings, and read_frame admits only totals divisible by 4.
            out.resize(capacity / sizeof(Elem));
            // Must be fetched again after each resize, which may have moved the storage.
            auto *bytes = reinterpret_cast<unsigned char *>(out.data());
            size_t got = 0;
            const Fill f = read_exact(in, bytes + filled, capacity - filled, got, error);
            filled += got;
            if (f == Fill::end) {
                error = "failed to fill whole buffer";
                return false;
            }
            if (f == Fill::error) return false;
        }
    } catch (const std::bad_alloc &) {
        // Frees what was already gathered before the error text is built.
        out = Container();
        error = "out of memory for a frame body of " + std::to_string(total) + " bytes";
        return false;
    }
    return true;
}

// Consumes a body that is refused anyway, without keeping it.
bool skip_body(FrameInput &in, size_t total, std::string &error) {
    unsigned char scratch[k_io_buffer_size];
    size_t left = total;
    while (left > 0) {
        // Never asks for more than the rest of this body, so the next frame's header stays unread.
        const ptrdiff_t r = in.read(scratch, left < sizeof scratch ? left : sizeof scratch, error);
        if (r < 0) return false;
        if (r == 0) {
            error = "failed to fill whole buffer";
            return false;
        }
        left -= static_cast<size_t>(r);
    }
    return true;
}

// Samples arrive as little-endian floats, so only big-endian hosts swap them. memcpy moves the
// bits through an integer without breaking aliasing rules.
void to_host_order(std::vector<float> &samples) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (float &s : samples) {
        uint32_t u;
        std::memcpy(&u, &s, 4);
        u = __builtin_bswap32(u);
        std::memcpy(&s, &u, 4);
    }
#else
    (void)samples;
#endif
}

FrameRead failure(std::string error) {
    FrameRead r;
    r.status = FrameRead::Status::error;
    r.error = std::move(error);
    return r;
}

} // namespace

std::string os_error_text(int code) {
    char buf[256];
    // This relies on the GNU strerror_r, which returns the text pointer; that pointer need not be
    // `buf`, so `buf` must not be read directly.
    const char *text = strerror_r(code, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

FrameInput::FrameInput(int fd) : source_([fd](void *dst, size_t n) -> ptrdiff_t { return ::read(fd, dst, n); }) {}

// Retries reads interrupted by a signal. A source has to report failure as a negative result with
// errno set, since the error text is made from errno.
ptrdiff_t FrameInput::fill(void *dst, size_t n, std::string &error) {
    for (;;) {
        const ptrdiff_t r = source_(dst, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        error = os_error_text(errno);
        return -1;
    }
}

ptrdiff_t FrameInput::read(void *dst, size_t n, std::string &error) {
    if (n == 0) return 0;
    // Buffered bytes are handed out first, even to a large request, so order is kept. The caller
    // may get fewer than n bytes and has to loop.
    if (begin_ == end_) {
        if (n >= sizeof buffer_) return fill(dst, n, error); // large reads bypass the empty buffer
        const ptrdiff_t r = fill(buffer_, sizeof buffer_, error);
        if (r <= 0) return r;
        begin_ = 0;
        end_ = static_cast<size_t>(r);
    }
    const size_t take = n < end_ - begin_ ? n : end_ - begin_;
    std::memcpy(dst, buffer_ + begin_, take);
    begin_ += take;
    return static_cast<ptrdiff_t>(take);
}

// Gives the next size for read_body. For a total of 200000 the steps are 65536, 131072, 200000;
// for a total of 100 the first step is already 100. Comparing with total / 2 before doubling keeps
// capacity * 2 from overflowing.
size_t next_body_capacity(size_t capacity, size_t total) {
    size_t next = capacity == 0 ? k_first_body_step : (capacity > total / 2 ? total : capacity * 2);
    return next < total ? next : total;
}

FrameRead read_frame(FrameInput &input) {
    unsigned char header[k_frame_header_size];
    std::string error;
    size_t got = 0;
    switch (read_exact(input, header, sizeof header, got, error)) {
    case Fill::ok:
        break;
    case Fill::end:
        // Ending before the first header byte is a normal end of input, reported by a default
        // FrameRead; ending after 1 or more bytes is an error.
        return got == 0 ? FrameRead{} : failure("unexpected end of file");
    case Fill::error:
        return failure(std::move(error));
    }
    // The length is little-endian and counts body bytes only: 10 02 00 00 (hex) is 0x210, or 528
    // bytes, which makes 132 floats in a pcm frame. The kind byte follows it.
    const size_t length = static_cast<size_t>(header[0]) | static_cast<size_t>(header[1]) << 8 |
                          static_cast<size_t>(header[2]) << 16 | static_cast<size_t>(header[3]) << 24;
    const unsigned kind = header[4];

    FrameRead r;
    r.status = FrameRead::Status::frame;
    if (kind == 0) {
        r.frame.kind = Frame::Kind::json;
        if (!read_body(input, r.frame.json, length, error)) return failure(std::move(error));
        return r;
    }
    if (kind == 1 && length % 4 == 0) {
        r.frame.kind = Frame::Kind::pcm;
        if (!read_body(input, r.frame.pcm, length, error)) return failure(std::move(error));
        to_host_order(r.frame.pcm);
        return r;
    }
    // The refused body is read past before the error is returned, so the input stands at the next
    // header.
    if (!skip_body(input, length, error)) return failure(std::move(error));
    if (kind == 1) return failure("pcm frame not f32-aligned");
    return failure("unknown frame kind " + std::to_string(kind));
}

std::optional<std::string> ProtocolWriter::write_all(const char *data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error_text(errno);
        }
        // A write of 0 bytes is treated as an error, as retrying it could loop forever.
        if (w == 0) return std::string("failed to write whole buffer");
        data += w;
        n -= static_cast<size_t>(w);
    }
    return std::nullopt;
}

std::optional<std::string> ProtocolWriter::flush() {
    const size_t n = used_;
    // The buffer counts as empty even if the write fails, so these bytes are not sent again by a
    // later flush.
    used_ = 0;
    return write_all(buffer_, n);
}

std::optional<std::string> ProtocolWriter::put(const char *data, size_t n) {
    // Older bytes must go out before data that doesn't fit behind them, and this also guarantees
    // an empty buffer when the direct write below is taken.
    if (n > sizeof buffer_ - used_) {
        if (auto e = flush()) return e;
    }
    if (n >= sizeof buffer_) return write_all(data, n);
    std::memcpy(buffer_ + used_, data, n);
    used_ += n;
    return std::nullopt;
}

std::optional<std::string> ProtocolWriter::write_message(const FromHelper &message) {
    // Held until the flush is done, so frames written from several threads can't interleave.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string body;
    try {
        // Encoding finishes before any header byte is queued, so a message that can't be encoded
        // leaves the output untouched.
        body = encode_message(message);
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
    if (body.size() > UINT32_MAX) return std::string("frame too large");
    const auto length = static_cast<uint32_t>(body.size());
    // Mirrors the layout read_frame parses, with kind 0 for JSON. A body of 300 bytes gives 2C 01
    // 00 00 00 in hex.
    const char header[k_frame_header_size] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                                              static_cast<char>((length >> 16) & 0xFF),
                                              static_cast<char>((length >> 24) & 0xFF), 0};
    if (auto e = put(header, sizeof header)) return e;
    if (auto e = put(body.data(), body.size())) return e;
    return flush();
}

// Returns only if the message was written. After a failed write the process ends with status 0
// through _exit, which runs no destructors or atexit handlers.
void send(ProtocolWriter &writer, const FromHelper &message) {
    if (const auto failure = writer.write_message(message)) {
        plog::warn("speech helper: write to app failed: " + *failure);
        ::_exit(0);
    }
}

} // namespace vorn
