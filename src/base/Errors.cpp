/*
 * Each overload puts one value in place of the first "%s" or "%d"; later ones stay, and a pattern
 * without one returns unchanged.
 */
#include "base/Errors.h"

namespace tabwell {

std::string Fmt(const char* pattern, const std::string& a) {
    std::string p(pattern);
    auto pos = p.find("%s");
    if (pos == std::string::npos) return p;
    return p.substr(0, pos) + a + p.substr(pos + 2);
}

std::string Fmt(const char* pattern, long long a) {
    std::string p(pattern);
    auto pos = p.find("%d");
    if (pos == std::string::npos) return p;
    return p.substr(0, pos) + std::to_string(a) + p.substr(pos + 2);
}

} // namespace tabwell
