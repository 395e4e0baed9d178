/*
 * Builds the shell commands of the converter checks and reads files back as raw bytes.
 */
#include "support/converter_run.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velora_test {

bool python_imports(const std::string &modules) {
    // Both output streams are discarded; only the exit status tells whether the import succeeded.
    const std::string cmd = "/usr/bin/python3 -c 'import " + modules + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string convert_command(const std::string &family, const std::string &source, const std::string &out,
                            const std::string &err, const std::string &extra) {
    std::string cmd = "'" + std::string(VELORA_CONVERTER) + "' " + family + " '" + source + "' '" + out + "'";
    // Added unquoted, unlike the paths, so the shell splits it into separate arguments.
    if (!extra.empty()) cmd += " " + extra;
    return cmd + " 2>'" + err + "'";
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace velora_test
