// vorn-fixture-model: writes a small whisper model file with seeded random weights (compact
// geometry, the real vocabulary layout), for running the main job where no real model is at hand.
#include <cstdio>

#include "support/whisper_fixture.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: vorn-fixture-model OUTPUT.gguf\n", stderr);
        return 2;
    }
    const velora_test::WhisperFixture fixture(velora_test::WhisperProfile::compact());
    if (!fixture.write_gguf(argv[1])) {
        std::fprintf(stderr, "vorn-fixture-model: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("vorn-fixture-model: wrote %s\n", argv[1]);
    return 0;
}
