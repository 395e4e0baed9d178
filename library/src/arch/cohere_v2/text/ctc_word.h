// One transcript word with the CTC labels of its normalised text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velora {
namespace cohere_v2 {

struct CtcWord {
    std::string text;
    std::vector<int32_t> labels; // may be empty
};

} // namespace cohere_v2
} // namespace velora
