// Output labels of a spoken-language identification model: a code and a display name per index,
// and a lookup of every code and alias.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "velora.h"

namespace velora {

class LangidLabels {
  public:
    std::vector<std::string> codes;       // code of label i
    std::vector<std::string> names;       // display name of label i
    std::map<std::string, int32_t> index; // every code and alias to its label
};

// Builds the table from parallel code and name lists and "alias=code" entries; 4 after an error
// line naming `caller`, leaving `out` untouched.
velora_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                  const std::vector<std::string> &aliases, const char *caller, LangidLabels &out);

} // namespace velora
