// Environment switches and the flash-attention overrides.
#include <gtest/gtest.h>

#include <string>

#include <cstdlib>

#include "env.h"

namespace {

// Sets environment variables and checks what the env readers and the flash override make of them.
// A row of the table pairs a raw value with the expected null state of str() and the expected
// flag(). The override tests drive one pair of bools through several calls, so a result can depend
// on the call before it.
struct EnvCase {
    const char *value; // NULL = unset
    bool str_null;
    bool flag;
};

class EnvSwitch : public testing::TestWithParam<EnvCase> {};

TEST_P(EnvSwitch, StrAndFlag) {
    const EnvCase c = GetParam();
    if (c.value == nullptr)
        unsetenv("VELORA_TEST_SWITCH");
    else
        setenv("VELORA_TEST_SWITCH", c.value, 1);
    EXPECT_EQ(velora::env::str("VELORA_TEST_SWITCH") == nullptr, c.str_null);
    EXPECT_EQ(velora::env::flag("VELORA_TEST_SWITCH"), c.flag);
    // The environment belongs to the whole process, so a value left here would leak into later
    // tests.
    unsetenv("VELORA_TEST_SWITCH");
}

// Any text that does not start with 0 reads as on, so "false" is on, while "00" and "0x" are off.
// An empty value counts as unset.
INSTANTIATE_TEST_SUITE_P(Values, EnvSwitch,
                         testing::Values(EnvCase{nullptr, true, false}, EnvCase{"", true, false},
                                         EnvCase{"1", false, true}, EnvCase{"yes", false, true},
                                         EnvCase{"false", false, true}, EnvCase{"on", false, true},
                                         EnvCase{"0", false, false}, EnvCase{"00", false, false},
                                         EnvCase{"0x", false, false}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(FlashOverrides, NoFlashThenForceFlash) {
    unsetenv("VELORA_NO_FLASH");
    unsetenv("VELORA_FORCE_FLASH");
    bool a = true, b = false;
    velora::flash::apply_env_overrides(a, b);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);

    // The pair enters as true/false, and the switch clears the first.
    setenv("VELORA_NO_FLASH", "1", 1);
    velora::flash::apply_env_overrides(a, b);
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);

    // NO_FLASH is still "1" here, so this shows that forcing wins: false/false becomes true/true.
    setenv("VELORA_FORCE_FLASH", "1", 1);
    velora::flash::apply_env_overrides(a, b);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);

    // A switch set to "0" must act like an unset one, so the fresh true/false pair passes through
    // unchanged.
    setenv("VELORA_NO_FLASH", "0", 1);
    unsetenv("VELORA_FORCE_FLASH");
    a = true;
    b = false;
    velora::flash::apply_env_overrides(a, b);
    EXPECT_TRUE(a);
    EXPECT_FALSE(b);
    unsetenv("VELORA_NO_FLASH");
}

} // namespace
