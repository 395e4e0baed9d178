// vorn-fixture-model: writes a small model file with seeded random weights for any built family
// (whisper when no family is named), for running the main job where no real model is at hand.
#include <cstdio>
#include <cstring>
#include <string>

#include "fixtures/fixture_registry.h"

namespace {

int usage() {
    std::fputs("usage: vorn-fixture-model [--family NAME] OUTPUT.gguf\n", stderr);
    std::fputs("families:", stderr);
    for (const std::string &name : velora_fixture::fixture_names())
        std::fprintf(stderr, " %s", name.c_str());
    std::fputs("\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    std::string family = "whisper";
    const char *out = nullptr;
    if (argc == 2 && argv[1][0] != '-') {
        out = argv[1];
    } else if (argc == 4 && std::strcmp(argv[1], "--family") == 0) {
        family = argv[2];
        out = argv[3];
    } else {
        return usage();
    }
    const velora_fixture::FixtureWriter write = velora_fixture::find_fixture_writer(family);
    if (write == nullptr) {
        std::fprintf(stderr, "vorn-fixture-model: no fixture for family '%s'\n", family.c_str());
        return usage();
    }
    if (!write(out)) {
        std::fprintf(stderr, "vorn-fixture-model: cannot write %s\n", out);
        return 1;
    }
    std::printf("vorn-fixture-model: wrote %s\n", out);
    return 0;
}
