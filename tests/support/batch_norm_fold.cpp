/*
 * Recomputes the folded scale and shift of every channel in double precision from the fixture's
 * statistics and holds the two tensors to them within 1e-5.
 */
#include "support/batch_norm_fold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/tensor_io.h"

namespace velora_test {

void expect_folded_batch_norm(const FixtureValues &values, const std::string &prefix, const ggml_tensor *scale,
                              const ggml_tensor *shift, const std::string &label, double eps) {
    ASSERT_NE(scale, nullptr) << label;
    ASSERT_NE(shift, nullptr) << label;
    const std::vector<float> gamma = values(prefix + "weight"), beta = values(prefix + "bias"),
                             mean = values(prefix + "running_mean"), var = values(prefix + "running_var");
    // Fatal checks, so a tensor of another size ends the function before the loop indexes it by
    // channel.
    ASSERT_EQ(ggml_nelements(scale), static_cast<int64_t>(gamma.size())) << label;
    ASSERT_EQ(ggml_nelements(shift), static_cast<int64_t>(gamma.size())) << label;
    const std::vector<float> sc = get_f32(scale), sh = get_f32(shift);
    for (size_t c = 0; c < gamma.size(); ++c) {
        // With gamma 2, var 4, mean 3, beta 1 and eps negligible, s is 1 and the expected shift
        // -2.
        const double s = gamma[c] / std::sqrt(static_cast<double>(var[c]) + eps);
        EXPECT_NEAR(sc[c], s, 1e-5) << label << " " << c;
        EXPECT_NEAR(sh[c], beta[c] - mean[c] * s, 1e-5) << label << " " << c;
    }
}

} // namespace velora_test
