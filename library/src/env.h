// Environment switches of the library, read on every call (nothing is cached here).
#pragma once

namespace velora {
namespace env {

// The value, or NULL when the variable is unset or empty.
const char *str(const char *name);

// True when set, not empty and not beginning with '0' ("1", "yes", "false" count as set).
bool flag(const char *name);

} // namespace env

namespace flash {

// VELORA_NO_FLASH turns both switches off, then VELORA_FORCE_FLASH turns both on.
void apply_env_overrides(bool &first, bool &second);

} // namespace flash
} // namespace velora
