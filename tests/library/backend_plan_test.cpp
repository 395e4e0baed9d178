// Backend plans from load requests and device handles, on a machine whose only device is the CPU.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend_filter.h"
#include "backend_plan.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace {

using velora::BackendPlan;
using velora::load_common::init_backends;
using velora_test::LogCapture;
using velora_test::ScopedEnv;

// Searches the filtered view and returns its first CPU device, or null when there is none, so a
// caller that needs the device checks the result.
ggml_backend_dev_t cpu_device() {
    for (size_t i = 0; i < velora::devices::count(); ++i)
        if (ggml_backend_dev_type(velora::devices::get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU)
            return velora::devices::get(i);
    return nullptr;
}

// One load request with its expected outcome. The label becomes part of the test name, so it must
// be unique and hold only letters, digits and underscores.
struct PlanCase {
    const char *label;
    int32_t request;
    bool with_cpu_device;
    const char *inject; // VELORA_TEST_DEV_INIT_THROW, or NULL
    velora_status status;
    // What plan.request holds after the call. A request in range is kept even when the load fails,
    // as 2 is for an unavailable metal, while one out of range, such as 7 or -1, is stored as 0.
    int32_t stored_request;
    bool cpu_primary; // on success: the CPU is the primary and the only backend
    velora_log_level level;
    const char *line; // expected line at `level`, or NULL
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, StatusListAndLine) {
    const PlanCase &c = GetParam();
    // Installed before init_backends runs, so that the lines it logs are recorded.
    LogCapture capture;
    // Declared outside the if so that the injected value is still set when init_backends runs
    // below.
    std::unique_ptr<ScopedEnv> env;
    if (c.inject != nullptr) env = std::make_unique<ScopedEnv>("VELORA_TEST_DEV_INIT_THROW", c.inject);
    ggml_backend_dev_t device = c.with_cpu_device ? cpu_device() : nullptr;
    if (c.with_cpu_device) {
        ASSERT_NE(device, nullptr);
    }
    BackendPlan plan;
    // No row expects 99, so a matching value afterwards shows that init_backends wrote the field
    // on failing paths too.
    plan.request = 99;
    EXPECT_EQ(init_backends(c.request, device, "t", plan), c.status);
    EXPECT_EQ(plan.request, c.stored_request);
    if (c.status == VELORA_OK) {
        ASSERT_NE(plan.primary, nullptr);
        EXPECT_EQ(plan.primary_kind, velora::backend_kind_cpu);
        ASSERT_EQ(plan.backends.size(), 1u);
        // primary points at an entry of backends and is not a separate backend, so releasing both
        // would free the same one twice.
        EXPECT_EQ(plan.backends.back(), plan.primary);
        EXPECT_TRUE(ggml_backend_is_cpu(plan.backends.back()));
    } else {
        // A failed call must leave no half-built plan: neither a primary nor a backend in the
        // list.
        EXPECT_EQ(plan.primary, nullptr);
        EXPECT_TRUE(plan.backends.empty());
    }
    if (c.line != nullptr) {
        EXPECT_TRUE(capture.has(c.level, c.line)) << (capture.lines().empty() ? "" : capture.lines().back().text);
    }
    // Rows with an injected fault are left out, because a device that fails to start may log an
    // error even when the load succeeds.
    if (c.status == VELORA_OK && c.inject == nullptr) {
        EXPECT_EQ(capture.count_at(VELORA_LOG_ERROR), 0u);
    }
}

const velora_log_level INFO = VELORA_LOG_INFO;
const velora_log_level ERR = VELORA_LOG_ERROR;
const velora_log_level WARN = VELORA_LOG_WARNING;
const velora_status OK = VELORA_OK;

// A CPU handle fits requests 0, 1 and 4. For metal or vulkan it is an invalid argument, whereas
// the same request without a handle is a backend error. The range of the request is checked before
// the match with the device, so 9 with a handle reports the bad value. An injected "*" or "CP"
// hits the device named CPU and "Metal" does not. Request 0 without a handle succeeds under "*"
// because that CPU backend does not go through the failing device start.
INSTANTIATE_TEST_SUITE_P(
    Cases, Plans,
    ::testing::Values(
        PlanCase{"auto_without_gpu", 0, false, nullptr, OK, 0, true, INFO, nullptr},
        PlanCase{"cpu_strict", 1, false, nullptr, OK, 1, true, INFO, "t: using cpu backend (strict)"},
        PlanCase{"cpu_with_accel", 4, false, nullptr, OK, 4, true, INFO, "t: using cpu backend (with accel)"},
        PlanCase{"metal_unavailable", 2, false, nullptr, VELORA_ERR_BACKEND, 2, false, ERR,
                 "t: metal backend requested but not available"},
        PlanCase{"vulkan_unavailable", 3, false, nullptr, VELORA_ERR_BACKEND, 3, false, ERR,
                 "t: vulkan backend requested but not available"},
        PlanCase{"cuda_unavailable", 5, false, nullptr, VELORA_ERR_BACKEND, 5, false, ERR,
                 "t: cuda backend requested but not available"},
        PlanCase{"rocm_unavailable", 6, false, nullptr, VELORA_ERR_BACKEND, 6, false, ERR,
                 "t: rocm backend requested but not available"},
        PlanCase{"request_7", 7, false, nullptr, VELORA_ERR_INVALID_ARGUMENT, 0, false, ERR,
                 "t: invalid velora_backend_request value 7"},
        PlanCase{"request_negative", -1, false, nullptr, VELORA_ERR_INVALID_ARGUMENT, 0, false, ERR,
                 "t: invalid velora_backend_request value -1"},
        PlanCase{"cpu_device_auto", 0, true, nullptr, OK, 0, true, INFO, "t: using selected cpu device: CPU"},
        PlanCase{"cpu_device_cpu", 1, true, nullptr, OK, 1, true, INFO, "t: using selected cpu device: CPU"},
        PlanCase{"cpu_device_with_accel", 4, true, nullptr, OK, 4, true, INFO, "t: using selected cpu device: CPU"},
        PlanCase{"cpu_device_for_metal", 2, true, nullptr, VELORA_ERR_INVALID_ARGUMENT, 2, false, ERR,
                 "t: selected cpu device does not match requested metal backend"},
        PlanCase{"cpu_device_for_vulkan", 3, true, nullptr, VELORA_ERR_INVALID_ARGUMENT, 3, false, ERR,
                 "t: selected cpu device does not match requested vulkan backend"},
        PlanCase{"device_with_request_9", 9, true, nullptr, VELORA_ERR_INVALID_ARGUMENT, 0, false, ERR,
                 "t: invalid velora_backend_request value 9"},
        PlanCase{"device_init_throws", 0, true, "*", VELORA_ERR_BACKEND, 0, false, ERR,
                 "t: failed to initialize selected device CPU"},
        PlanCase{"device_init_throws_by_name", 1, true, "CP", VELORA_ERR_BACKEND, 1, false, WARN,
                 "t: device \"CPU\" init threw: VELORA_TEST_DEV_INIT_THROW fault injection - skipping it"},
        PlanCase{"other_device_name_not_hit", 1, true, "Metal", OK, 1, true, INFO, "t: using selected cpu device: CPU"},
        PlanCase{"auto_cpu_is_made_by_type", 0, false, "*", OK, 0, true, INFO, nullptr},
        PlanCase{"metal_with_failing_devices", 2, false, "*", VELORA_ERR_BACKEND, 2, false, ERR,
                 "t: metal backend requested but not available"}),
    [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.label); });

TEST(Plans, UnregisteredHandleRefused) {
    LogCapture capture;
    // Only the address of this int matters: it is not null and matches no registered device. The
    // handle has to be refused by comparison, before anything reads it as a device.
    int not_a_device = 0;
    BackendPlan plan;
    EXPECT_EQ(init_backends(0, &not_a_device, "t", plan), VELORA_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.has(VELORA_LOG_ERROR, "t: device handle is not registered with this runtime"));
    EXPECT_TRUE(plan.backends.empty());
}

TEST(Plans, ReinitialisingReleasesThePreviousPlanAndMovesOwnership) {
    BackendPlan plan;
    ASSERT_EQ(init_backends(1, nullptr, "t", plan), VELORA_OK);
    ASSERT_EQ(init_backends(0, nullptr, "t", plan), VELORA_OK); // the first CPU backend is freed (leak check)
    // One entry and not two: a second call on the same plan replaces its list instead of adding to
    // it.
    EXPECT_EQ(plan.backends.size(), 1u);
    BackendPlan moved(std::move(plan));
    // The source must drop its primary as well as its list, or it would keep pointing at a backend
    // that now belongs to the other plan.
    EXPECT_EQ(plan.primary, nullptr);
    EXPECT_TRUE(plan.backends.empty());
    ASSERT_EQ(moved.backends.size(), 1u);
    // Moving hands over the same backend handle, so primary still matches the entry in the list.
    EXPECT_EQ(moved.primary, moved.backends[0]);
    // Releasing also resets the kind, so the plan reads as empty and not as a cpu plan without a
    // backend.
    moved.release();
    EXPECT_EQ(moved.primary, nullptr);
    EXPECT_EQ(moved.primary_kind, velora::backend_kind_unknown);
}

TEST(Plans, NoGpuToProbe) {
    // A marker that is not a backend kind: when nothing can be started, try_init_kind returns null
    // and leaves this output as it was.
    int kind = -5;
    EXPECT_EQ(velora::load_common::try_init_kind(velora::backend_kind_gpu, "t", kind), nullptr);
    EXPECT_EQ(velora::load_common::try_init_kind(velora::backend_kind_metal, "t", kind), nullptr);
    EXPECT_EQ(kind, -5);
    std::vector<ggml_backend_t> list;
    // Without an accelerator the list stays empty, with no null entry that later code would have
    // to skip.
    velora::load_common::append_accel_backends(list, "t");
    EXPECT_TRUE(list.empty());
    // A null device gives a null backend, so this call needs no check by its caller.
    EXPECT_EQ(velora::load_common::dev_init_checked(nullptr, "t"), nullptr);
}

TEST(Plans, SimulatedOldMetalGpu) {
    ggml_backend_dev_t cpu = cpu_device();
    // The variable is not set by this test yet, so this is the plain answer for a CPU device.
    EXPECT_FALSE(velora::load_common::metal_lacks_simdgroup_mm(cpu, nullptr)); // no Metal backend here
    // The value is compared with the device name, here CPU. "*" alone matches any name and "CP"
    // matches as a part of it. "**" is no wildcard but plain text, which CPU does not contain.
    const struct {
        const char *value;
        bool lacks;
    } cases[] = {{"*", true}, {"CP", true}, {"CPU", true}, {"Apple M1", false}, {"**", false}};
    for (const auto &c : cases) {
        // The expected answer goes from true to false within one process, so the variable has to
        // be read on each call, unlike the backend mask, which is computed once. The null backend
        // shows that the simulated answer needs no real Metal backend.
        ScopedEnv env("VELORA_TEST_METAL_NO_SIMDGROUP_MM", c.value);
        EXPECT_EQ(velora::load_common::metal_lacks_simdgroup_mm(cpu, nullptr), c.lacks) << c.value;
    }
}

} // namespace
