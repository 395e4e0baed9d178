// The two ways the sgemm operation computes its products: the packed kernel on CPUs with AVX-512
// and the BLAS fallback the others take. A fixture over both runs a test once per path (the packed
// one skipped where the CPU lacks it) and restores the kernel choice afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/nn/sgemm_kernel.h"

namespace velora_test {

enum class SgemmPath { packed, blas };

class OnBothSgemmPaths : public testing::TestWithParam<SgemmPath> {
  protected:
    void SetUp() override {
        if (GetParam() == SgemmPath::packed && !velora::ops::packed_sgemm_available())
            GTEST_SKIP() << "no AVX-512 on this CPU";
        velora::ops::force_sgemm_fallback(GetParam() == SgemmPath::blas);
    }
    void TearDown() override { velora::ops::force_sgemm_fallback(false); }
};

inline std::string sgemm_path_name(const testing::TestParamInfo<SgemmPath> &info) {
    return info.param == SgemmPath::packed ? "packed" : "blas";
}

} // namespace velora_test

// Instantiates the TEST_Ps of `fixture` (a class derived from OnBothSgemmPaths) over both paths.
#define VELORA_ON_BOTH_SGEMM_PATHS(fixture)                                                                            \
    INSTANTIATE_TEST_SUITE_P(SgemmPaths, fixture,                                                                      \
                             testing::Values(velora_test::SgemmPath::packed, velora_test::SgemmPath::blas),            \
                             velora_test::sgemm_path_name)
