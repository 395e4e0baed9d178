#include "common/text/blanks.h"

namespace velora {
namespace text {

std::string trim_blanks(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && is_blank(s[a]))
        ++a;
    while (b > a && is_blank(s[b - 1]))
        --b;
    return s.substr(a, b - a);
}

} // namespace text
} // namespace velora
