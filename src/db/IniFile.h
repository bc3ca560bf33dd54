#pragma once
// INI files: sections in square brackets matched without regard to case;
// "name=value" lines trimmed; empty lines and lines starting with ";" skipped.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tabwell {

class IniFile {
public:
    /// Reads a file; a missing or unreadable file gives an empty IniFile.
    static IniFile Load(const std::string& path);
    static IniFile Parse(const std::string& text);
    bool HasSection(const std::string& section) const;
    /// The lines of a section as "name=value", names and values trimmed, in file order.
    std::vector<std::string> SectionLines(const std::string& section) const;
    /// The value of a key in a section (first occurrence), "" when absent.
    std::string ReadString(const std::string& section, const std::string& key) const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };
    std::vector<Section> sections_;
};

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

std::string Trim(const std::string& s);
std::string UpperAscii(std::string s);
bool SameText(const std::string& a, const std::string& b);

} // namespace tabwell
