#pragma once
// The shops file (shops.ini): one section per shop with the keys of the
// connections file, an optional Group= list, and a [*] section whose keys
// every shop takes unless its own section sets them.
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/SettingsFiles.h"

namespace tabwell {

/// The environment variable that names the shops file.
constexpr const char* kShopsFileVariable = "TABWELL_SHOPS_FILE";
/// The shops file's name in the settings folders.
constexpr const char* kShopsFileName = "shops.ini";
/// Seconds a shop's server is given to answer a connect, unless the file says otherwise.
constexpr int kShopConnectTimeout = 10;

/// One shop: its name (the section's) and the connection settings it connects with.
struct Shop {
    std::string Name;
    std::vector<std::string> Groups;
    /// "name=value" lines as a connection's Params take them: the shop's own,
    /// then the defaults it does not set. They hold the password: never print them.
    std::vector<std::string> Settings;
    /// The Database value (shown in messages instead of the settings).
    std::string Database;
};

struct ShopsFile {
    std::string Path;
    std::vector<Shop> Shops;
    /// Said once when the file holds passwords and others may read it; "" otherwise.
    std::string Warning;
};

/// A shop or group named on the command line that the shops file lacks, or a
/// file that names no shop: the operator's words do not fit the file.
class ShopSelectionError : public TabwellError {
public:
    using TabwellError::TabwellError;
};

/// Where the shops file is: `named` (--shops) when given, else as the
/// connections file is found (TABWELL_SHOPS_FILE, the user's, the system's,
/// the program's folder).
SettingsFile FindShopsFile(const std::string& named);

/// Reads the shops file; a missing or unreadable file is an error naming it.
ShopsFile LoadShopsFile(const std::string& path);

/// The shops `names` and the members of `groups` name, in file order, each
/// once; every shop when both are empty. Names and groups are matched
/// without regard to case; one the file lacks throws ShopSelectionError.
std::vector<Shop> SelectShops(const ShopsFile& file, const std::vector<std::string>& names,
                              const std::vector<std::string>& groups);

} // namespace tabwell
