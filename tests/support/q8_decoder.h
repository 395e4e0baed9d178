// The audio-LLM families' tests on Q8_0 decoder matrices: a fixture's file with the decoder's matrices
// quantized, the check that they loaded as Q8_0, and the decoder kit's logits of a fixed prompt.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/llm/audio_llm.h"
#include "common/llm/decoder.h"
#include "common/llm/decoder_record.h"
#include "ggml.h"
#include "support/reference_case.h"
#include "support/temp_dir.h"
#include "velora.h"

namespace velora {
struct BackendPlan;
}

namespace velora_test {

// Writes the fixture to a scratch file, with its "dec." matrices quantized to Q8_0 when `q8_0`, and
// calls load(path); VELORA_ERR_FILE_NOT_FOUND when the file cannot be written.
template <class Fixture, class Load>
velora_status load_with_q8_decoder(const Fixture &fx, const typename Fixture::Options &o, bool q8_0, Load load) {
    const TempDir dir;
    const std::string f32 = dir.file("f32.gguf"), q8 = dir.file("q8_0.gguf");
    if (!fx.write(f32, o)) return VELORA_ERR_FILE_NOT_FOUND;
    if (!q8_0) return load(f32);
    if (!retype_model(f32, q8, q8_0_matrices("dec."), GGML_TYPE_Q8_0)) return VELORA_ERR_FILE_NOT_FOUND;
    return load(q8);
}

// The committed reference model of `family` with its "dec." matrices quantized to Q8_0, written in
// `dir`; "" when it cannot be.
std::string q8_reference_model(const TempDir &dir, const std::string &family);

// The names of the tensors that are not Q8_0 (empty when all are).
std::vector<std::string> not_q8_0(std::initializer_list<const ggml_tensor *> tensors);

// Every position's logits of an n-token prompt of fixed ids through the decoder kit on the session's
// cache and scheduler (made here); empty on any failure.
std::vector<float> fixed_prompt_logits(velora::llm::AudioLlmSession &s, const velora::BackendPlan &plan,
                                       const velora::llm::DecoderView &view, const velora::llm::DecoderRecord &record,
                                       int n);

// Success when both token lists hold at least n tokens and their first n are equal.
testing::AssertionResult same_leading_tokens(const std::vector<int32_t> &got, const std::vector<int32_t> &want,
                                             size_t n);

} // namespace velora_test
