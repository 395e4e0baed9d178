/*
 * Checks for a path and loads raw floats through a byte buffer.
 */
#include "support/raw_file.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace velora_test {

bool exists(const std::string &path) {
    struct stat st;
    // A directory counts as existing too.
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<float> read_f32(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops leftovers: 10 bytes give 2 floats.
    std::vector<float> v(bytes.size() / sizeof(float));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

} // namespace velora_test
