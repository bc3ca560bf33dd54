/*
 * Trims, folds and compares text byte by byte without consulting the locale, and looks up
 * "name=value" lines. The other comparisons here rest on SameText, so they ignore case for ASCII
 * letters only.
 */
#include "base/Strings.h"

namespace tabwell {

// The result points into the caller's text and must not outlive it; Trim returns a copy.
std::string_view TrimView(std::string_view s) {
    // Blanks and control characters, as the platform's Trim does.
    size_t b = 0, e = s.size();
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be trimmed
    // as blanks.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string Trim(std::string_view s) {
    return std::string(TrimView(s));
}

std::string UpperAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool EndsWithText(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && SameText(s.substr(s.size() - tail.size()), tail);
}

int TStringList::IndexOfName(const std::string& name) const {
    for (size_t i = 0; i < Lines.size(); ++i) {
        auto eq = Lines[i].find('=');
        if (eq == std::string::npos) continue;
        if (SameText(Lines[i].substr(0, eq), name)) return static_cast<int>(i);
    }
    return -1;
}

std::string TStringList::Values(const std::string& name) const {
    int i = IndexOfName(name);
    if (i < 0) return {};
    const auto& l = Lines[static_cast<size_t>(i)];
    // IndexOfName skips lines without "=", so find succeeds here.
    return l.substr(l.find('=') + 1);
}

} // namespace tabwell
