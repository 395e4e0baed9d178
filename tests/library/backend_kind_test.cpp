// Backend names, device classification and the GPU probe order.
#include <gtest/gtest.h>

#include <string>

#include "backend_kind.h"

namespace {

TEST(BackendKind, Names) {
    // The position in this list is the number of the kind, so the order must follow the
    // backend_kind constants.
    const char *names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
    for (int k = 0; k <= 8; ++k)
        EXPECT_STREQ(velora::kind_name(k), names[k]);
    // Numbers outside 0 to 8 share the name of kind 0, on both sides of the range.
    EXPECT_STREQ(velora::kind_name(9), "unknown");
    EXPECT_STREQ(velora::kind_name(-1), "unknown");
}

struct ClassifyCase {
    int type;
    const char *name;
    int kind;
};

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, TypeAndRegistryName) {
    const ClassifyCase c = GetParam();
    EXPECT_EQ(velora::classify_backend_type(c.type, c.name), c.kind)
        << "type " << c.type << " name " << (c.name ? c.name : "(null)");
}

// The type decides first: 0 is cpu and 3 is accel whatever the name says, so type 3 with "MTL0" is
// accel and not metal. The name is consulted for types 1 and 2, with gpu as the fallback for a
// null or unlisted name. Types 4 and -1 stay unknown even with a familiar name.
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    testing::Values(
        ClassifyCase{0, "CPU", velora::backend_kind_cpu}, ClassifyCase{0, nullptr, velora::backend_kind_cpu},
        ClassifyCase{1, "MTL0", velora::backend_kind_metal}, ClassifyCase{2, "Metal", velora::backend_kind_metal},
        ClassifyCase{1, "Vulkan0", velora::backend_kind_vulkan}, ClassifyCase{1, "CUDA", velora::backend_kind_cuda},
        ClassifyCase{1, "ROCm", velora::backend_kind_rocm}, ClassifyCase{2, "SYCL", velora::backend_kind_sycl},
        ClassifyCase{1, nullptr, velora::backend_kind_gpu}, ClassifyCase{1, "OpenCL", velora::backend_kind_gpu},
        ClassifyCase{3, "MTL0", velora::backend_kind_accel}, ClassifyCase{3, nullptr, velora::backend_kind_accel},
        ClassifyCase{4, "CUDA", velora::backend_kind_unknown}, ClassifyCase{-1, "CPU", velora::backend_kind_unknown}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

// The second argument is the prefix, so a trailing device number as in "Vulkan0" does not matter,
// while a name shorter than the prefix fails. Null on either side gives false.
TEST(BackendKind, RegNameIsAPrefixTest) {
    EXPECT_TRUE(velora::reg_name_is("Vulkan0", "Vulkan"));
    EXPECT_FALSE(velora::reg_name_is("Vulk", "Vulkan"));
    EXPECT_FALSE(velora::reg_name_is(nullptr, "x"));
    EXPECT_FALSE(velora::reg_name_is("x", nullptr));
}

TEST(BackendKind, ProbeOrderPutsDiscreteGpusFirst) {
    // The input holds device types and the result holds their positions: the type 1 entries at 2
    // and 4 come first in their original order, then the type 2 entry at 1. Types 0 and 3 are
    // dropped.
    EXPECT_EQ(velora::gpu_probe_order({0, 2, 1, 3, 1}), (std::vector<int>{2, 4, 1}));
    EXPECT_TRUE(velora::gpu_probe_order({0, 3}).empty());
}

TEST(BackendKind, ClassifiesTheRealCpuDevice) {
    EXPECT_EQ(velora::classify_device(nullptr), velora::backend_kind_unknown);
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(velora::classify_device(cpu), velora::backend_kind_cpu);
}

} // namespace
