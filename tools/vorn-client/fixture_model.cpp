// vorn-fixture-model: writes a small model file with seeded random weights and a hand-made or
// real-layout vocabulary, for running the main job where no real model is at hand.
//   vorn-fixture-model [--family whisper|parakeet] OUTPUT.gguf
#include <cstdio>
#include <cstring>
#include <string>

#include "support/parakeet_fixture.h"
#include "support/whisper_fixture.h"

namespace {

bool write_family(const std::string &family, const char *path) {
    if (family == "whisper")
        return velora_test::WhisperFixture(velora_test::WhisperProfile::compact()).write_gguf(path);
    if (family == "parakeet") return velora_test::ParakeetFixture(velora_test::ParakeetProfile::compact()).write(path);
    return false;
}

int usage() {
    std::fputs("usage: vorn-fixture-model [--family whisper|parakeet] OUTPUT.gguf\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string family = "whisper";
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--family") == 0 && i + 1 < argc) {
            family = argv[++i];
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            return usage();
        }
    }
    if (path == nullptr || (family != "whisper" && family != "parakeet")) return usage();
    if (!write_family(family, path)) {
        std::fprintf(stderr, "vorn-fixture-model: cannot write %s\n", path);
        return 1;
    }
    std::printf("vorn-fixture-model: wrote %s\n", path);
    return 0;
}
