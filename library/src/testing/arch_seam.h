// Test-only seam: lets a test register a mock hook table under an architecture name.
// Compiled only into the test build of the library (velora_testing), never into the installed one.
#pragma once

namespace velora {

struct Arch;

namespace testing {

// Registers `table` under table->name, ahead of the built-in registry; a later registration under
// the same name replaces it.
void register_arch(const Arch *table);
void unregister_arch(const char *name);

// The registered table of that name, or NULL.
const Arch *find_registered_arch(const char *name);

// Registers for the lifetime of the object.
class ScopedArch {
  public:
    explicit ScopedArch(const Arch *table);
    ~ScopedArch();
    ScopedArch(const ScopedArch &) = delete;
    ScopedArch &operator=(const ScopedArch &) = delete;

  private:
    const char *name_;
};

} // namespace testing
} // namespace velora
