// What a batch run gives an input, held against the single run of that input.
#pragma once

#include <cstddef>

#include "session.h"

namespace velora_test {

// The same status, raw and full text, and one segment ending where the single run's does; `index`
// names the input in the failure lines.
void expect_same_result(const velora_session::ResultSet &batch, const velora_session::ResultSet &single, size_t index);

} // namespace velora_test
