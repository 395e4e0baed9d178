// A read-only shared mapping of a whole model file.
#pragma once

#include <cstddef>
#include <string>

namespace velora {

struct MappedFile {
    MappedFile() = default;
    MappedFile(const MappedFile &) = delete;
    MappedFile &operator=(const MappedFile &) = delete;
    ~MappedFile() { reset(); }

    // Maps the file (any earlier mapping is dropped first) and advises the system that it will be
    // read soon. On failure returns false with a reason in *error (which may be NULL).
    bool open(const char *path, std::string *error);
    void reset();
    static bool supported();

    void *data = nullptr;
    size_t size = 0;
};

} // namespace velora
