// The test fixture of a reference check: the family's committed golden outputs and converted model,
// opened before each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/reference_case.h"
#include "velora.h"

namespace velora_test {

// A reference test of `family`: its golden outputs open and its converted model loaded (through the
// family's load_model) before each test, then whatever else opened() adds.
template <class ModelPtr> class GoldenModelTest : public ::testing::Test {
  protected:
    explicit GoldenModelTest(const std::string &family)
        : family_(family), golden_(reference_file(family, "golden.gguf")) {}
    virtual velora_status load_model(const std::string &path, ModelPtr &out) = 0;
    virtual void opened() {}
    void SetUp() override {
        ASSERT_TRUE(golden_.ok());
        ASSERT_EQ(load_model(reference_file(family_, "model.gguf"), model_), VELORA_OK);
        opened();
    }

    std::string family_;
    GoldenFile golden_;
    ModelPtr model_;
};

} // namespace velora_test
