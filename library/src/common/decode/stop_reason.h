// Why a decode loop stopped a stream: the names every loop reports, with the numbers the batch results
// carry.
#pragma once

#include <cstdint>

namespace velora {
namespace decode {

enum class StopReason : int32_t {
    end_token = 0,  // chose the end token, or took no part
    budget = 1,     // token budget, window or KV cap reached
    repetition = 2, // began repeating a block
};

constexpr int32_t stop_code(StopReason r) { return static_cast<int32_t>(r); }

} // namespace decode

constexpr int32_t k_stop_end_token = decode::stop_code(decode::StopReason::end_token);
constexpr int32_t k_stop_budget = decode::stop_code(decode::StopReason::budget);
constexpr int32_t k_stop_repetition = decode::stop_code(decode::StopReason::repetition);

} // namespace velora
