/*
 * Turns the parallel code and name lists and the alias entries into one checked table. The codes
 * enter the index first, then the aliases are resolved against it, so an alias can only point at a
 * listed code. Results gather in locals and reach the caller's table in the last step.
 */
#include "langid_labels.h"

#include <utility>

#include "log.h"

namespace velora {
namespace {

velora_status refuse(const char *caller, const char *problem, const std::string &value) {
    log_msg(VELORA_LOG_ERROR, "%s: label table: %s '%s'", caller, problem, value.c_str());
    return VELORA_ERR_GGUF_LOAD;
}

} // namespace

velora_status build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                                  const std::vector<std::string> &aliases, const char *caller, LangidLabels &out) {
    if (codes.empty() || codes.size() != names.size()) {
        log_msg(VELORA_LOG_ERROR, "%s: label table: %zu codes vs %zu names", caller, codes.size(), names.size());
        return VELORA_ERR_GGUF_LOAD;
    }
    std::map<std::string, int32_t> index;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].empty()) return refuse(caller, "empty code at index", std::to_string(i));
        // emplace leaves an existing key alone and reports false, which is how a repeated code
        // shows up.
        if (!index.emplace(codes[i], static_cast<int32_t>(i)).second) return refuse(caller, "duplicate code", codes[i]);
    }
    for (const std::string &entry : aliases) {
        // The split is at the first '=', so "a=b=c" means alias "a" for code "b=c".
        const size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size())
            return refuse(caller, "malformed alias (want alias=code)", entry);
        const std::string alias = entry.substr(0, eq);
        const std::string code = entry.substr(eq + 1);
        const auto it = index.find(code);
        // The index also holds earlier aliases, hence the second test: after "eng=en", the entry
        // "english=eng" finds label 0, but codes[0] is "en", so chains are refused.
        if (it == index.end() || codes[static_cast<size_t>(it->second)] != code)
            return refuse(caller, "alias names an unknown code", entry);
        const int32_t label = it->second;
        if (!index.emplace(alias, label).second)
            return refuse(caller, "alias collides with a code or another alias", entry);
    }
    out.codes = std::move(codes);
    out.names = std::move(names);
    out.index = std::move(index);
    return VELORA_OK;
}

} // namespace velora
