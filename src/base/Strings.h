#pragma once
// Text helpers of the data-access layer: blanks trimmed as the platform trims
// them, ASCII-only case folding (names in the database's code page keep their
// other bytes), and "name=value" lists looked up without regard to case.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tabwell {

/// A list of "name=value" lines with names compared without regard to case.
class TStringList {
public:
    std::vector<std::string> Lines;
    void Clear() { Lines.clear(); }
    void Add(const std::string& s) { Lines.push_back(s); }
    size_t Count() const { return Lines.size(); }
    int IndexOfName(const std::string& name) const;
    /// The text after the first "=" of the first line named `name`, "" when none.
    std::string Values(const std::string& name) const;
};

/// `s` without its leading and trailing blanks and control characters (bytes up to ' ').
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::string UpperAscii(std::string s);
/// Equal but for the case of ASCII letters; other bytes (names in the
/// database's code page) compare as they are.
bool SameText(std::string_view a, std::string_view b);
/// Whether `s` ends with `tail`, as SameText compares.
bool EndsWithText(std::string_view s, std::string_view tail);

} // namespace tabwell
