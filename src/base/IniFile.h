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
    /// The sections' names as first written, in file order.
    std::vector<std::string> SectionNames() const;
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

} // namespace tabwell
