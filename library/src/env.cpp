/*
 * Reads switches from the process environment, and lets two of them override a pair of flags.
 */
#include "env.h"

#include <cstdlib>

namespace velora {
namespace env {

const char *str(const char *name) {
    const char *v = std::getenv(name);
    return (v == nullptr || v[0] == '\0') ? nullptr : v;
}

bool flag(const char *name) {
    const char *v = str(name);
    return v != nullptr && v[0] != '0';
}

} // namespace env

namespace flash {

void apply_env_overrides(bool &first, bool &second) {
    // With both variables set, the second line wins and both flags end up true.
    if (env::flag("VELORA_NO_FLASH")) first = second = false;
    if (env::flag("VELORA_FORCE_FLASH")) first = second = true;
}

} // namespace flash
} // namespace velora
