// The architecture registry: the names of all families and their hook tables.
#pragma once

#include <cstddef>

namespace velora {

struct Arch;

struct RegistryRow {
    const char *name;  // "general.architecture"
    const Arch *table; // NULL while the family is not built
};

// Every registered architecture, in lookup order.
const RegistryRow *registry_rows(size_t *count);

} // namespace velora
