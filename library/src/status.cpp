/*
 * Turns a status code into its text through a table built from one macro list, which is expanded
 * once for the texts and once for the values. Compile-time checks keep codes and positions in
 * step, so a lookup needs a single bound check.
 */
#include <cstddef>

#include "velora.h"

namespace {

#define VELORA_STATUS_TEXT(name, value, text) text,
#define VELORA_STATUS_VALUE(name, value, text) value,
const char *const k_status_text[] = {VELORA_STATUS_LIST(VELORA_STATUS_TEXT)};
constexpr int k_status_values[] = {VELORA_STATUS_LIST(VELORA_STATUS_VALUE)};
#undef VELORA_STATUS_TEXT
#undef VELORA_STATUS_VALUE

// The text table is indexed by the status value: the list must run 0, 1, 2, ... without a gap.
constexpr bool values_are_dense() {
    for (size_t i = 0; i < sizeof k_status_values / sizeof k_status_values[0]; ++i)
        if (k_status_values[i] != static_cast<int>(i)) return false;
    return true;
}

static_assert(values_are_dense(), "status values run 0, 1, 2, ... in list order");
static_assert(sizeof k_status_text / sizeof k_status_text[0] == VELORA_ERR_AUDIO_TOO_SHORT + 1,
              "one text per status code");

} // namespace

extern "C" {

const char *velora_status_string(int code) {
    // The cast makes -1 a huge number, so negative codes fail the same check as codes past the
    // end.
    const unsigned index = static_cast<unsigned>(code);
    if (index >= sizeof k_status_text / sizeof k_status_text[0]) return "unknown status";
    return k_status_text[index];
}

const char *velora_version(void) { return VELORA_VERSION_STRING; }

} // extern "C"
