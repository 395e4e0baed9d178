// Files a debug dump or a golden output leaves behind: whether one is there, and its raw floats.
#pragma once

#include <string>
#include <vector>

namespace velora_test {

bool exists(const std::string &path);

// The file's bytes as native floats (a trailing partial float is dropped); empty when unreadable.
std::vector<float> read_f32(const std::string &path);

} // namespace velora_test
