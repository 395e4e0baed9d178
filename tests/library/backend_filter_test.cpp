// VELORA_BACKENDS: the mask, the filter and the filtered device view.
#include <gtest/gtest.h>

#include <string>

#include <cstdlib>

#include "backend_filter.h"
#include "support/log_capture.h"

namespace {

using namespace velora;

// One row of the parser table. unknown says whether the value held a name the parser does not
// recognise, and allowed is compared only when it is not null, so rows with nullptr there leave
// the text unchecked.
struct MaskCase {
    const char *value;
    uint32_t mask;
    bool unknown;
    const char *allowed;
};

class Mask : public testing::TestWithParam<MaskCase> {};

TEST_P(Mask, Parse) {
    const MaskCase c = GetParam();
    const BackendMaskParse p = parse_backend_mask(c.value);
    EXPECT_EQ(p.mask, c.mask);
    EXPECT_EQ(p.had_unknown, c.unknown);
    if (c.allowed != nullptr) {
        EXPECT_EQ(p.allowed, c.allowed);
    }
}

// Names are matched whole and without regard to case, and commas, spaces and tabs all separate
// them. For "metal gpu\trocm" the name gpu only sets the unknown flag, while metal and rocm still
// give 2 | 16 = 18. A null or empty value means everything, but a value with only unknown names,
// such as "gpu", gives mask 0. The allowed text lists cpu even when its bit is not in the mask, as
// for "metal" with mask 2.
INSTANTIATE_TEST_SUITE_P(Values, Mask,
                         testing::Values(MaskCase{nullptr, k_backend_mask_all, false, nullptr},
                                         MaskCase{"", k_backend_mask_all, false, nullptr},
                                         MaskCase{"metal", 2, false, "cpu,metal"},
                                         MaskCase{"CPU, Metal", 3, false, nullptr}, MaskCase{"gpu", 0, true, "cpu"},
                                         MaskCase{"metal gpu\trocm", 2 | 16, true, "cpu,metal,rocm"},
                                         MaskCase{"all foo", k_backend_mask_all, true, "all"},
                                         MaskCase{",, vulkan,,cuda ", 4 | 8, false, "cpu,vulkan,cuda"},
                                         MaskCase{"other", k_backend_bit_other, false, "cpu,other"},
                                         MaskCase{"metalx", 0, true, "cpu"}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

// Several registry names can share one bit: BLAS and zenDNN count as cpu, and HIP is the
// registry's name for rocm. A name without a bit of its own, an empty one and a null one all fall
// to the other bit.
TEST(Filter, RegistryNamesMapToBits) {
    EXPECT_EQ(backend_name_bit("CPU"), k_backend_bit_cpu);
    EXPECT_EQ(backend_name_bit("BLAS"), k_backend_bit_cpu);
    EXPECT_EQ(backend_name_bit("zenDNN"), k_backend_bit_cpu);
    EXPECT_EQ(backend_name_bit("Metal"), k_backend_bit_metal);
    EXPECT_EQ(backend_name_bit("Vulkan"), k_backend_bit_vulkan);
    EXPECT_EQ(backend_name_bit("CUDA"), k_backend_bit_cuda);
    EXPECT_EQ(backend_name_bit("HIP"), k_backend_bit_rocm);
    EXPECT_EQ(backend_name_bit("OpenCL"), k_backend_bit_other);
    EXPECT_EQ(backend_name_bit(""), k_backend_bit_other);
    EXPECT_EQ(backend_name_bit(nullptr), k_backend_bit_other);
}

// The mask here is 2, without the cpu bit, so CPU and BLAS get through because backend_allowed
// adds the CPU family itself.
TEST(Filter, OnlyMetalAllowsCpuBlasAndMetal) {
    const uint32_t mask = parse_backend_mask("metal").mask;
    for (const char *ok : {"CPU", "BLAS", "Metal"})
        EXPECT_TRUE(backend_allowed(mask, ok)) << ok;
    for (const char *no : {"Vulkan", "CUDA", "HIP", "OpenCL"})
        EXPECT_FALSE(backend_allowed(mask, no)) << no;
}

// Mask 0 is what a value such as "gpu" parses to, so even then a CPU backend remains to run on.
TEST(Filter, CpuFamilyAlwaysAllowed) {
    EXPECT_TRUE(backend_allowed(0, "CPU"));
    EXPECT_FALSE(backend_allowed(0, "Metal"));
    EXPECT_TRUE(backend_allowed(parse_backend_mask("rocm").mask, "HIP"));
}

// The mask is computed once per process, so each of these runs in a fresh child process.
void run_in_child(const char *env_value, bool (*body)()) {
    // The threadsafe style runs the test binary again for the child instead of only forking, so a
    // mask already computed in the parent is not inherited.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The result of body comes back only as the exit code, 0 for true, so each check in it has to
    // be folded into the returned bool.
    EXPECT_EXIT(
        {
            setenv("VELORA_BACKENDS", env_value, 1);
            std::exit(body() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Filter, EnvironmentIsReadOnceAndUnknownNamesAreReported) {
    run_in_child("metal gpu rocm", [] {
        velora_test::LogCapture capture;
        // The first filter call computes the mask and reports the unknown names, so the capture
        // has to exist before it.
        bool ok = backend_reg_filter("CPU") && !backend_reg_filter("CUDA");
        ok = ok && capture.has(VELORA_LOG_ERROR,
                               "VELORA_BACKENDS='metal gpu rocm': unknown backend name(s) ignored; it now allows: "
                               "cpu,metal,rocm (valid: cpu, metal, vulkan, cuda, rocm, other, all)");
        ok = ok && capture.has(VELORA_LOG_DEBUG, "backend 'CUDA' not registered: excluded by allowed-backend mask");
        setenv("VELORA_BACKENDS", "all", 1); // later changes have no effect
        // With "all" in effect Vulkan would pass, so its refusal shows that the first mask still
        // holds. A null name is refused too, because it maps to the other bit, which 2 | 16 lacks.
        ok = ok && !backend_reg_filter("Vulkan") && !backend_reg_filter(nullptr);
        ok = ok && capture.has(VELORA_LOG_DEBUG, "backend '(null)' not registered: excluded by allowed-backend mask");
        return ok;
    });
}

TEST(Filter, RefusalsNeverReachStderrWithoutCallback) {
    run_in_child("cpu", [] {
        testing::internal::CaptureStderr();
        const bool refused = !backend_reg_filter("Vulkan");
        // The refusal is checked as well, since an empty stderr would prove nothing if Vulkan had
        // been let through.
        return refused && testing::internal::GetCapturedStderr().empty();
    });
}

TEST(Devices, FilteredViewHoldsTheCpu) {
    setenv("VELORA_BACKENDS", "cpu", 1);
    ASSERT_GE(devices::count(), 1u);
    bool has_cpu = false;
    for (size_t i = 0; i < devices::count(); ++i)
        has_cpu |= ggml_backend_dev_type(devices::get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU;
    EXPECT_TRUE(has_cpu);
    // An index equal to the count is one past the end and gives null.
    EXPECT_EQ(devices::get(devices::count()), nullptr);
    unsetenv("VELORA_BACKENDS");
}

} // namespace
