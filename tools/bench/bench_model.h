// The model file a benchmark runs on: the one VELORA_BENCH_MODEL names when it is set (a file made
// elsewhere, such as the seeded model that tools/reference/bench also runs in PyTorch), else the
// benchmark's own fixture, written by a child process so that the writer's memory does not count in
// this process's peak resident size.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "velora.h"

namespace velora_bench {

// The file VELORA_BENCH_MODEL names, or "" when it is unset or empty.
inline std::string model_override() {
    const char *path = std::getenv("VELORA_BENCH_MODEL");
    return path != nullptr ? std::string(path) : std::string();
}

// `path` after `write(path)` ran in a child process (skipped when the file exists); "" when the
// writer failed.
inline std::string written_by_child(const std::string &path, const std::function<bool(const std::string &)> &write) {
    if (access(path.c_str(), R_OK) == 0) return path;
    const pid_t pid = fork();
    if (pid == 0) _exit(write(path) ? 0 : 1);
    int status = 0;
    const bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ok ? path : std::string();
}

// The override when set, else `fixture_path` written by `write` as above.
inline std::string model_file(const std::string &fixture_path, const std::function<bool(const std::string &)> &write) {
    const std::string given = model_override();
    return given.empty() ? written_by_child(fixture_path, write) : given;
}

// The model in `path` when it loads and is of the architecture `arch`, else NULL (a file of another
// family says so on stderr). The benchmarks cast the model and its sessions to the family's classes.
inline velora_model *load_model(const std::string &path, const char *arch) {
    velora_model *m = nullptr;
    if (path.empty() || velora_model_load_file(path.c_str(), nullptr, &m) != VELORA_OK) return nullptr;
    if (std::strcmp(velora_model_arch_string(m), arch) != 0) {
        std::fprintf(stderr, "%s holds a \"%s\" model, not \"%s\"\n", path.c_str(), velora_model_arch_string(m), arch);
        velora_model_free(m);
        return nullptr;
    }
    return m;
}

// `slot` once it holds a model, else load_model(path, arch) stored in it (a failed load is tried
// again on the next call).
inline velora_model *load_once(velora_model *&slot, const std::string &path, const char *arch) {
    if (slot == nullptr) slot = load_model(path, arch);
    return slot;
}

} // namespace velora_bench
