/*
 * Parses INI text into an ordered list of sections and answers lookups on it, together with the
 * text helpers these share. Load hands the file's bytes to Parse, which trims and splits each
 * line; the read methods then scan the stored sections in order. Names are matched through
 * SameText, which folds ASCII letters only, so the result does not depend on the locale.
 */
#include "db/IniFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace tabwell {

std::string Trim(const std::string& s) {
    // Blanks and control characters, as the platform's Trim does.
    size_t b = 0, e = s.size();
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
    // letters at the ends would be trimmed.
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
        --e;
    return s.substr(b, e - b);
}

std::string UpperAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool SameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

IniFile IniFile::Load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    std::ostringstream s;
    s << f.rdbuf();
    return Parse(s.str());
}

IniFile IniFile::Parse(const std::string& text) {
    IniFile ini;
    Section* cur = nullptr;
    // Windows editors save UTF-8 with a byte order mark; it is no part of the first line.
    size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        // Without a final newline, pos moves past size() to end the loop; after one, a last empty
        // line is read and skipped.
        pos = (nl == std::string::npos) ? text.size() + 1 : nl + 1;
        line = Trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            auto close = line.find(']');
            // The name starts at index 1, so its length is close - 1: "[abc]" has close = 4 and
            // length 3. Without a bracket the rest of the line is the name.
            std::string name =
                Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A repeated section adds to the first one of that name.
            auto it = std::find_if(ini.sections_.begin(), ini.sections_.end(),
                                   [&](const Section& s) { return SameText(s.name, name); });
            if (it == ini.sections_.end()) {
                ini.sections_.push_back({name, {}});
                // push_back may move the sections, so cur is taken anew after each one.
                cur = &ini.sections_.back();
            } else {
                cur = &*it;
            }
            continue;
        }
        if (!cur) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            // A line without "=" becomes a key with an empty value, so SectionLines gives it back
            // as "key=".
            cur->entries.emplace_back(line, std::string());
        } else {
            // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
            cur->entries.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
        }
    }
    return ini;
}

bool IniFile::HasSection(const std::string& section) const {
    return std::any_of(sections_.begin(), sections_.end(),
                       [&](const Section& s) { return SameText(s.name, section); });
}

std::vector<std::string> IniFile::SectionLines(const std::string& section) const {
    std::vector<std::string> out;
    for (const auto& s : sections_)
        if (SameText(s.name, section))
            for (const auto& [k, v] : s.entries)
                out.push_back(k + "=" + v);
    return out;
}

std::string IniFile::ReadString(const std::string& section, const std::string& key) const {
    for (const auto& s : sections_)
        if (SameText(s.name, section))
            for (const auto& [k, v] : s.entries)
                if (SameText(k, key)) return v;
    return {};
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
