// Loading funasr_nano fixtures through the family's hooks, sessions, test clips and run parameters,
// for the family tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_session.h"
#include "common/llm/greedy.h"
#include "fixtures/funasr_nano/funasr_nano_fixture.h"
#include "support/reference_case.h"
#include "velora.h"

namespace funasr_test {

using ModelPtr = std::unique_ptr<velora::funasr_nano::FunAsrNanoModel>;
using SessionPtr = std::unique_ptr<velora::funasr_nano::FunAsrNanoSession>;
using velora_test::FunAsrNanoFixture;
using velora_test::FunAsrNanoProfile;

velora_status load(const std::string &path, ModelPtr &out, bool header_only = false);
velora_status load_fixture(const FunAsrNanoFixture &fx, const FunAsrNanoFixture::Options &o, ModelPtr &out,
                           bool header_only = false);

// A session with one thread, the given context (0: the model's) and KV type (1: F32).
SessionPtr session(velora::funasr_nano::FunAsrNanoModel &m, int32_t n_ctx = 0, int32_t kv_type = 0);

std::vector<float> clip(int n, uint32_t seed = 3);

velora_run_params run_params(const char *language = nullptr);

// The reference case's decoder prompt with its adaptor rows spliced in, prefilled with every position's
// logits (flash attention), then greedy for as many tokens as the golden continuation holds, without the
// repetition guard.
struct TeacherForced {
    velora::llm::PrefillOutcome pre;
    std::vector<int32_t> greedy;
};
velora_status teacher_forced(const velora::funasr_nano::FunAsrNanoModel &m, velora::funasr_nano::FunAsrNanoSession &s,
                             const velora_test::GoldenFile &golden, TeacherForced &out);

} // namespace funasr_test
