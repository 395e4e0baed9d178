// A fixture's model file loaded through the library interface, with one session on it; both are
// freed with the object.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "velora.h"

namespace velora_test {

struct LibrarySession {
    velora_model *model = nullptr;
    velora_session *session = nullptr;
    TempDir dir;

    LibrarySession() = default;
    LibrarySession(const LibrarySession &) = delete;
    LibrarySession &operator=(const LibrarySession &) = delete;
    ~LibrarySession();

    // Writes the fixture into the scratch directory and opens it as open_file does; a fixture that
    // cannot be written gives VELORA_ERR_FILE_NOT_FOUND.
    template <class Fixture>
    velora_status open(const Fixture &fx, const typename Fixture::Options &o = {}, int threads = 1) {
        const std::string path = dir.file("m.gguf");
        if (!fx.write(path, o)) return VELORA_ERR_FILE_NOT_FOUND;
        return open_file(path, threads);
    }

    // Loads the model in `path` and makes a session of `threads` threads on it.
    velora_status open_file(const std::string &path, int threads = 1);

    // velora_run over `pcm` with the default run parameters but for the language (NULL: the model's).
    velora_status run(const std::vector<float> &pcm, const char *language = nullptr);

    // The session's full text, "" when it has none.
    std::string text() const;
};

} // namespace velora_test
