// The suffix of a moss prompt: the file's default, or, with vocabulary terms, the instruction
// rebuilt with the fitted terms after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "arch/moss/moss_model.h"
#include "velora.h"

namespace velora {
namespace moss {

// The suffix for the run's terms within `budget` tokens; `term_tokens` counts the fitted term ids.
// 0, or the status of fitting or encoding the terms.
velora_status moss_prompt_suffix(const MossModel &m, const velora_run_params *params, int32_t budget,
                                 std::vector<int32_t> &suffix, size_t &term_tokens);

} // namespace moss
} // namespace velora
