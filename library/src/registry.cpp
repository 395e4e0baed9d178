/*
 * Builds the architecture table by including families.def twice with different macro meanings:
 * first to declare the hook tables of the built families, then to produce one row per entry. The
 * loading code looks up a GGUF name through find_arch and walks the rows to probe legacy layouts.
 */
#include "registry.h"

#include <cstring>

#include "arch.h"

#ifdef VELORA_TEST_SEAM
#include "testing/arch_seam.h"
#endif

// Each built family defines its table as velora::<namespace>::arch.
#define VELORA_FAMILY(gguf_name, ns)                                                                                   \
    namespace velora {                                                                                                 \
    namespace ns {                                                                                                     \
    extern const Arch arch;                                                                                            \
    }                                                                                                                  \
    }
// A pending family gets no declaration, because its row holds NULL and there is no symbol to link.
#define VELORA_FAMILY_PENDING(gguf_name, ns)
#include "arch/families.def"
#undef VELORA_FAMILY
#undef VELORA_FAMILY_PENDING

namespace velora {
namespace {

const RegistryRow k_rows[] = {
#define VELORA_FAMILY(gguf_name, ns) {gguf_name, &ns::arch},
#define VELORA_FAMILY_PENDING(gguf_name, ns) {gguf_name, nullptr},
#include "arch/families.def"
#undef VELORA_FAMILY
#undef VELORA_FAMILY_PENDING
};

// Pending rows count too, so adding or removing an entry in families.def means changing this
// number.
static_assert(sizeof k_rows / sizeof k_rows[0] == 25, "twenty-five architectures");

} // namespace

const RegistryRow *registry_rows(size_t *count) {
    if (count != nullptr) *count = sizeof k_rows / sizeof k_rows[0];
    return k_rows;
}

const Arch *find_arch(const char *name) {
    if (name == nullptr) return nullptr;
#ifdef VELORA_TEST_SEAM
    // Test builds ask the registered mocks first, so a mock can stand in for a family of the same
    // name.
    if (const Arch *mock = testing::find_registered_arch(name)) return mock;
#endif
    for (const RegistryRow &row : k_rows)
        if (std::strcmp(row.name, name) == 0) return row.table;
    return nullptr;
}

} // namespace velora
