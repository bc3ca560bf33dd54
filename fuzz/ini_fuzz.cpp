// libFuzzer target: the connections and drivers file reader, read the way
// the connection reads it: a section copied line by line into a parameter
// list that is then asked by name, and single keys read from a section.
//
// Beyond "no crash", the input must keep the file format's promises: every
// line of a section is a trimmed name, "=" and a trimmed value; the list and
// the direct read agree on every key; names match without regard to case;
// and the sections written out again read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/IniFile.h"
#include "base/Strings.h"

namespace {

using tabwell::IniFile;
using tabwell::SameText;
using tabwell::Trim;
using tabwell::TStringList;
using tabwell::UpperAscii;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "ini fuzz check failed: %s [%s]\n", what, detail.c_str());
    std::abort();
}

// The keys the connection asks for, in its own spelling, and those of the
// drivers file's section.
const char* const kKeys[] = {
    "DriverName",
    "Database",
    "User_Name",
    "Password",
    "RoleName",
    "SQLDialect",
    "ServerCharSet",
    "BlobSize",
    "CommitRetain",
    "WaitOnLocks",
    "Interbase TransIsolation",
    "Trim Char",
    "ErrorResourceFile",
    "LocaleCode",
    "Connection Timeout",
    "RowsetSize",
    "LibraryName",
    "VendorLib",
    "GetDriverFunc",
};

std::string LowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

/// The section names the text heads, once each without regard to case,
/// found by the format's own rule: a trimmed line beginning with "[" names
/// the section up to the first "]" (or the line's end), trimmed. A UTF-8
/// byte order mark in front of the first line belongs to no line.
std::vector<std::string> HeaderNames(const std::string& text) {
    std::vector<std::string> names;
    size_t pos = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = Trim(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
        if (line.empty() || line[0] != '[') continue;
        size_t close = line.find(']');
        std::string name = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        bool seen = false;
        for (const auto& n : names)
            seen = seen || SameText(n, name);
        if (!seen) names.push_back(name);
    }
    return names;
}

void CheckSection(const IniFile& ini, const std::string& section) {
    std::vector<std::string> lines = ini.SectionLines(section);
    if (ini.SectionLines(UpperAscii(section)) != lines || ini.SectionLines(LowerAscii(section)) != lines)
        Fail("section names compared with regard to case", section);

    TStringList params;
    for (const auto& l : lines) {
        size_t eq = l.find('=');
        if (eq == std::string::npos) Fail("a section line without \"=\"", l);
        std::string name = l.substr(0, eq), value = l.substr(eq + 1);
        if (Trim(name) != name || Trim(value) != value) Fail("an untrimmed name or value", l);
        if (l.find('\n') != std::string::npos) Fail("a line break inside a line", l);
        if (!name.empty() && (name[0] == '[' || name[0] == ';')) Fail("a header or comment read as a key", l);
        params.Add(l);
    }
    // The parameter list and the direct read are two roads to the same value.
    for (const auto& l : lines) {
        std::string name = l.substr(0, l.find('='));
        std::string direct = ini.ReadString(section, name);
        if (params.Values(name) != direct) Fail("list and direct read disagree", section + "/" + name);
        if (ini.ReadString(section, LowerAscii(name)) != direct || params.Values(UpperAscii(name)) != direct)
            Fail("key names compared with regard to case", section + "/" + name);
        if (params.IndexOfName(name) < 0) Fail("a listed key not found", name);
    }
    for (const char* key : kKeys)
        if (params.Values(key) != ini.ReadString(section, key))
            Fail("list and direct read disagree", section + "/" + key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    IniFile ini = IniFile::Parse(text);

    std::vector<std::string> sections = HeaderNames(text);
    for (const auto& s : sections) {
        if (!ini.HasSection(s) || !ini.HasSection(UpperAscii(s))) Fail("a headed section missing", s);
        CheckSection(ini, s);
    }
    // The sections the program asks for, whether headed or not.
    for (const char* s : {"Larvex", "Interbase"}) {
        if (!ini.HasSection(s) && !ini.SectionLines(s).empty()) Fail("lines of a missing section", s);
        CheckSection(ini, s);
    }

    // Written out again, one header per section, the file reads the same.
    std::string again;
    for (const auto& s : sections) {
        again += "[" + s + "]\n";
        for (const auto& l : ini.SectionLines(s))
            again += l + "\n";
    }
    IniFile back = IniFile::Parse(again);
    for (const auto& s : sections)
        if (back.SectionLines(s) != ini.SectionLines(s))
            Fail("sections read differently when written again", s);
    return 0;
}
