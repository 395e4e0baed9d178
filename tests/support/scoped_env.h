// Sets an environment variable for the lifetime of the object and unsets it afterwards.
#pragma once

#include <cstdlib>

namespace velora_test {

class ScopedEnv {
  public:
    ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
};

} // namespace velora_test
