// Building the library's run record from the helper's run options.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/bindings/error.h"
#include "helper/bindings/family.h"
#include "helper/bindings/types.h"

namespace velora::session {

// Owns the C strings of one run (language, target language, prompt, prefix, every vocabulary
// term), the term pointer array and the run extension until the library call returns.
struct PromptingKeepalive {
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    std::vector<std::string> terms;
    std::vector<const char *> term_pointers;
    std::optional<family::RunExtRaw> extension;
};

// The run record and what it points to. Moving keeps the pointers valid.
struct BuiltRun {
    velora_run_params params;
    std::unique_ptr<PromptingKeepalive> keepalive;
};

// Starts from velora_run_params_init and fills in the options; fails before any library call on a
// string holding a NUL byte or a vocabulary of 2^31 terms or more.
Result<BuiltRun> build_run_params(const velora_types::session::RunOptions &options);

} // namespace velora::session
