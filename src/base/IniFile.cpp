/*
 * Parses INI text in one pass into an ordered list of sections, each an ordered list of name and
 * value pairs, and answers lookups by scanning that list. Load reads the whole file and hands it
 * to Parse. Repeated keys are all kept, so SectionLines returns each of them while ReadString
 * returns the first.
 */
#include "base/IniFile.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "base/Strings.h"

namespace tabwell {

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
        // After the last line pos is size + 1, which ends the loop; text ending in a newline
        // yields one more, empty line.
        pos = (nl == std::string::npos) ? text.size() + 1 : nl + 1;
        line = Trim(line);
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            auto close = line.find(']');
            // For "[db]" close is 3, so two characters from index 1 give "db"; without a "]" the
            // rest of the line is the name.
            std::string name =
                Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // A repeated section adds to the first one of that name.
            auto it = std::find_if(ini.sections_.begin(), ini.sections_.end(),
                                   [&](const Section& s) { return SameText(s.name, name); });
            if (it == ini.sections_.end()) {
                ini.sections_.push_back({name, {}});
                // Growing the vector may move the sections, so cur is set anew after each
                // push_back.
                cur = &ini.sections_.back();
            } else {
                cur = &*it;
            }
            continue;
        }
        // Lines before the first section header are dropped.
        if (!cur) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            cur->entries.emplace_back(line, std::string());
        } else {
            // Only the first "=" splits: "a=b=c" becomes "a" and "b=c".
            cur->entries.emplace_back(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
        }
    }
    return ini;
}

bool IniFile::HasSection(const std::string& section) const {
    return std::any_of(sections_.begin(), sections_.end(),
                       [&](const Section& s) { return SameText(s.name, section); });
}

std::vector<std::string> IniFile::SectionNames() const {
    std::vector<std::string> names;
    for (const auto& s : sections_)
        names.push_back(s.name);
    return names;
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

} // namespace tabwell
