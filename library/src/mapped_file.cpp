/*
 * Maps a whole file read-only and asks the kernel to start reading it ahead. Opening drops the old
 * mapping first, and the new address and length are stored only once every step has succeeded, so
 * a failed open leaves the object empty. The mapping lives until the next open, a reset or
 * destruction.
 */
#include "mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velora {
namespace {

constexpr size_t k_advice_range = size_t(1) << 30; // 1 GiB

void set_error(std::string *error, const char *what, int err) {
    if (error == nullptr) return;
    *error = what;
    // An err of 0 marks a failure with no system error behind it, so the reason stands alone.
    const char *text = err != 0 ? std::strerror(err) : nullptr;
    if (text != nullptr && text[0] != '\0') {
        *error += ": ";
        *error += text;
    }
}

// Read-ahead advice for the whole mapping, range by range; failures change nothing.
void advise_read_ahead(int fd, void *base, size_t size) {
    for (size_t off = 0; off < size; off += k_advice_range) {
        // The last range is shortened: 2.5 GiB is advised as 1, 1 and 0.5 GiB.
        const size_t len = std::min(k_advice_range, size - off);
        (void)posix_madvise(static_cast<char *>(base) + off, len, POSIX_MADV_WILLNEED);
        (void)posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
    }
}

} // namespace

bool MappedFile::supported() { return true; }

void MappedFile::reset() {
    // munmap needs the length that was mapped, so size must stay paired with data.
    if (data != nullptr) munmap(data, size);
    data = nullptr;
    size = 0;
}

bool MappedFile::open(const char *path, std::string *error) {
    reset();
    const int fd = path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        // With a NULL path no system call ran and errno means nothing, hence EINVAL.
        set_error(error, "open failed", path != nullptr ? errno : EINVAL);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is read before close, which could overwrite it.
        set_error(error, "fstat failed", errno);
        ::close(fd);
        return false;
    }
    // Zero length is refused here because mmap cannot map it.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
        set_error(error, "not a non-empty regular file", 0);
        ::close(fd);
        return false;
    }
    const size_t len = static_cast<size_t>(st.st_size);
    void *base = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        set_error(error, "mmap failed", errno);
        ::close(fd);
        return false;
    }
    // The advice uses the descriptor, so it comes before close; the mapping itself survives the
    // close.
    advise_read_ahead(fd, base, len);
    ::close(fd);
    data = base;
    size = len;
    return true;
}

} // namespace velora
