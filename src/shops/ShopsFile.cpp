/*
 * Turns the shops file into a list of Shop records and picks from it the ones a run is for.
 * FindShopsFile settles which path to read, LoadShopsFile merges each section with the [*]
 * defaults and the built-in fallbacks, and SelectShops filters the result by name and group. No
 * state is kept between calls: the ShopsFile returned by the load is what the selection takes.
 * Settings stay raw "name=value" lines throughout, and the small helpers take them apart whenever
 * a key has to be compared.
 */
#include "shops/ShopsFile.h"

#include <algorithm>
#include <sys/stat.h>

#include "base/Strings.h"

namespace tabwell {

namespace {

constexpr const char* kDefaultsSection = "*";

// A line without '=' is its own key: find gives npos, so substr takes the whole line, and ValueOf
// answers "" for it.
std::string KeyOf(const std::string& line) {
    size_t eq = line.find('=');
    return Trim(line.substr(0, eq));
}

std::string ValueOf(const std::string& line) {
    size_t eq = line.find('=');
    return eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
}

bool HasKey(const std::vector<std::string>& lines, const std::string& key) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return SameText(KeyOf(l), key); });
}

// Empty items are dropped, so "north, ,south," gives north and south. An empty value makes one
// pass, adds nothing and ends with start at 1, past the size.
std::vector<std::string> SplitGroups(const std::string& value) {
    std::vector<std::string> groups;
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string g = Trim(value.substr(start, comma - start));
        if (!g.empty()) groups.push_back(g);
        start = comma + 1;
    }
    return groups;
}

} // namespace

SettingsFile FindShopsFile(const std::string& named) {
    SettingsPlaces places = SettingsPlaces::OfProcess(kShopsFileVariable);
    if (!named.empty()) places.Named = named;
    return FindSettingsFile(places, kShopsFileName);
}

ShopsFile LoadShopsFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw TabwellError("Shops file '" + path + "' not found");
    IniFile ini = LoadSettingsFile(path);
    ShopsFile f;
    f.Path = path;
    const std::vector<std::string> defaults = ini.SectionLines(kDefaultsSection);
    bool anyPassword = HasKey(defaults, "Password");
    for (const std::string& name : ini.SectionNames()) {
        if (name == kDefaultsSection) continue;
        Shop s;
        s.Name = name;
        std::vector<std::string> own = ini.SectionLines(name);
        anyPassword = anyPassword || HasKey(own, "Password");
        for (const std::string& l : own) {
            if (SameText(KeyOf(l), "Group"))
                s.Groups = SplitGroups(ValueOf(l));
            else
                s.Settings.push_back(l);
        }
        // A shop's own Group replaces the default list rather than adding to it: Group=north under
        // [*] Group=all leaves only north. An empty Group= in the shop's section therefore keeps
        // it out of the default groups.
        for (const std::string& l : defaults) {
            const std::string key = KeyOf(l);
            if (SameText(key, "Group")) {
                if (!HasKey(own, "Group")) s.Groups = SplitGroups(ValueOf(l));
            } else if (!HasKey(own, key)) {
                s.Settings.push_back(l);
            }
        }
        // A shop's line is slow or down more often than an office's: a connect
        // that hangs would hold its worker for the system's TCP timeout.
        if (!HasKey(s.Settings, "DriverName")) s.Settings.push_back("DriverName=Interbase");
        if (!HasKey(s.Settings, "Connection Timeout"))
            s.Settings.push_back("Connection Timeout=" + std::to_string(kShopConnectTimeout));
        // Runs after the merge, so a Database from [*] is found too; of repeated lines the last
        // one wins.
        for (const std::string& l : s.Settings)
            if (SameText(KeyOf(l), "Database")) s.Database = ValueOf(l);
        f.Shops.push_back(std::move(s));
    }
    f.Warning = PasswordFileExposure("shops file", path, anyPassword);
    return f;
}

std::vector<Shop> SelectShops(const ShopsFile& file, const std::vector<std::string>& names,
                              const std::vector<std::string>& groups) {
    if (file.Shops.empty()) throw ShopSelectionError("the shops file '" + file.Path + "' names no shop");
    // One flag per shop, by its index in the file: a shop named twice, or both by name and by
    // group, is still copied once, and the order of the arguments has no effect.
    std::vector<bool> chosen(file.Shops.size(), names.empty() && groups.empty());
    for (const std::string& n : names) {
        auto it = std::find_if(file.Shops.begin(), file.Shops.end(),
                               [&](const Shop& s) { return SameText(s.Name, n); });
        if (it == file.Shops.end())
            throw ShopSelectionError("no shop '" + n + "' in the shops file '" + file.Path + "'");
        chosen[static_cast<size_t>(it - file.Shops.begin())] = true;
    }
    for (const std::string& g : groups) {
        bool any = false;
        for (size_t i = 0; i < file.Shops.size(); ++i) {
            const auto& gs = file.Shops[i].Groups;
            if (std::any_of(gs.begin(), gs.end(), [&](const std::string& x) { return SameText(x, g); })) {
                chosen[i] = true;
                any = true;
            }
        }
        // One unmatched group fails the whole selection, even when other names matched, so a
        // mistyped group cannot quietly shrink the list.
        if (!any)
            throw ShopSelectionError("no shop of group '" + g + "' in the shops file '" + file.Path + "'");
    }
    std::vector<Shop> out;
    for (size_t i = 0; i < file.Shops.size(); ++i)
        if (chosen[i]) out.push_back(file.Shops[i]);
    return out;
}

} // namespace tabwell
