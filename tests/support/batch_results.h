// What a batch run gives an input, held against the single run of that input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "session.h"
#include "velora.h"

namespace velora_test {

// A family's run-batch hook.
using BatchHook = velora_status (*)(velora_session *, const float *const *, const int *, int,
                                    const velora_run_params *);

// The result sets `hook` gives over `clips` (clip i passed as NULL where null[i] is set, its sample
// count kept), the session's result sets and truncated flag cleared first; `st` receives the hook's
// status.
std::vector<velora_session::ResultSet> run_batch_hook(velora_session &s, BatchHook hook,
                                                      const std::vector<std::vector<float>> &clips,
                                                      const std::vector<bool> &null, const velora_run_params *p,
                                                      velora_status &st);

// The same status, raw and full text, and one segment ending where the single run's does; `index`
// names the input in the failure lines.
void expect_same_result(const velora_session::ResultSet &batch, const velora_session::ResultSet &single, size_t index);

// A batch call that succeeded over `n` inputs of which input `null_index` was NULL: status 1 and no
// result for that one, status 0 and the full text `text` for every other.
void expect_null_input_refused(velora_status st, const std::vector<velora_session::ResultSet> &sets, size_t n,
                               size_t null_index, const std::string &text);

} // namespace velora_test
