// Running the model converter (tools/convert) from a reference check: whether the machine's python3
// has what the converter imports, the command line, and the bytes of the files it writes.
#pragma once

#include <string>

namespace velora_test {

// Whether /usr/bin/python3 imports `modules` (a Python import list, such as "numpy, onnx").
bool python_imports(const std::string &modules);

// The shell command converting `source` as `family` into `out`, with `extra` arguments after (none
// when empty) and the converter's standard error written to `err`.
std::string convert_command(const std::string &family, const std::string &source, const std::string &out,
                            const std::string &err, const std::string &extra = "");

// The whole of the file at `path`, "" when it cannot be read.
std::string read_file(const std::string &path);

} // namespace velora_test
