// The shops file: each shop's settings with the [*] defaults under them, its
// groups, which shops a command names, where the file is found, and the
// warning for a file with passwords that others may read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "shops/ShopsFile.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// North1 leaves the character set and driver open, North2 overrides the character set and timeout,
// and south1 names no group and so takes the default one. Tests read these shops by position as
// well as by name, so reordering the sections breaks their indexes.
const char* kShops = "[*]\n"
                     "User_Name=SYSDBA\n"
                     "Password=secret-word\n"
                     "ServerCharSet=UTF8\n"
                     "Group=all\n"
                     "[north1]\n"
                     "Database=localhost:/data/n1.fdb\n"
                     "Group=north, big\n"
                     "[North2]\n"
                     "Database=localhost:/data/n2.fdb\n"
                     "Group=north\n"
                     "ServerCharSet=BIG5\n"
                     "Connection Timeout=3\n"
                     "[south1]\n"
                     "Database=/data/s1.fdb\n"
                     "DriverName=Other\n";

// Takes the first line beginning with the key and an equals sign, so case matters and Group would
// not match a longer key. The fallback text keeps a missing key apart from one set to nothing.
std::string Value(const Shop& s, const std::string& key) {
    for (const std::string& l : s.Settings)
        if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "(none)";
}

// Each test gets its own directory and a newly written file, so it may overwrite the file or
// change its permissions without disturbing the others.
class ShopsFileTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("shops.ini");
        WriteFile(path_, kShops);
        // Replaces whatever mode the umask gave, so the loader starts with nothing to warn about;
        // the permissions test depends on that starting point.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
    }
    TempDir dir_;
    std::string path_;
};

TEST_F(ShopsFileTest, EachShopTakesTheDefaultsItDoesNotSet) {
    ShopsFile f = LoadShopsFile(path_);
    // Fatal, because the next line indexes three shops.
    ASSERT_EQ(f.Shops.size(), 3u) << "the [*] section is no shop";
    const Shop &n1 = f.Shops[0], &n2 = f.Shops[1], &s1 = f.Shops[2];
    EXPECT_EQ(n1.Name, "north1");
    EXPECT_EQ(n2.Name, "North2");
    EXPECT_EQ(n1.Database, "localhost:/data/n1.fdb");
    EXPECT_EQ(Value(n1, "Password"), "secret-word");
    EXPECT_EQ(Value(n1, "ServerCharSet"), "UTF8");
    EXPECT_EQ(Value(n2, "ServerCharSet"), "BIG5") << "the shop's own value wins";
    EXPECT_EQ(Value(n2, "Connection Timeout"), "3");
    // Neither north1 nor the [*] section sets a timeout or a driver, so these two values must come
    // from the loader's own defaults.
    EXPECT_EQ(Value(n1, "Connection Timeout"), std::to_string(kShopConnectTimeout));
    EXPECT_EQ(Value(n1, "DriverName"), "Interbase");
    EXPECT_EQ(Value(s1, "DriverName"), "Other");
    EXPECT_EQ(Value(n1, "Group"), "(none)") << "groups are not connection settings";
    // The list is split at the comma and the blank after it dropped. A shop's own groups replace
    // the default: "all" is absent here.
    EXPECT_EQ(n1.Groups, (std::vector<std::string>{"north", "big"}));
    EXPECT_EQ(s1.Groups, (std::vector<std::string>{"all"})) << "the default group";
    // Each key once: the shop's line, not also the default's.
    int charsets = 0;
    // Counted by hand because Value stops at the first match and would hide a second line.
    for (const std::string& l : n2.Settings)
        charsets += l.rfind("ServerCharSet=", 0) == 0;
    EXPECT_EQ(charsets, 1);
}

struct SelectCase {
    const char* name;
    std::vector<std::string> shops, groups;
    std::vector<std::string> expected; // empty: refused
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base and make its members ambiguous.
class ShopSelectionTest : public ShopsFileTest, public testing::WithParamInterface<SelectCase> {};

TEST_P(ShopSelectionTest, NamesAndGroupsChooseShopsInFileOrder) {
    const SelectCase& c = GetParam();
    ShopsFile f = LoadShopsFile(path_);
    if (c.expected.empty()) {
        // The file is loaded outside the lambda, so the error has to come from the selection, and
        // it must name the file that was searched.
        std::string error = ErrorOf<ShopSelectionError>([&] { SelectShops(f, c.shops, c.groups); });
        EXPECT_NE(error.find("no shop"), std::string::npos) << error;
        EXPECT_NE(error.find(path_), std::string::npos) << error;
        return;
    }
    std::vector<std::string> got;
    for (const Shop& s : SelectShops(f, c.shops, c.groups))
        got.push_back(s.Name);
    // Comparing whole vectors checks order and repeats too: south1 and north1 plus the group big
    // match north1 twice, yet it is expected once and before south1, as in the file.
    EXPECT_EQ(got, c.expected);
}

// Names and groups match in any case: "ALL" finds the group "all". Only south1 belongs to it,
// since the other two set groups of their own.
INSTANTIATE_TEST_SUITE_P(Cases, ShopSelectionTest,
                         testing::Values(SelectCase{"all_by_default", {}, {}, {"north1", "North2", "south1"}},
                                         SelectCase{"one_shop_any_case", {"NORTH2"}, {}, {"North2"}},
                                         SelectCase{"a_group", {}, {"north"}, {"north1", "North2"}},
                                         SelectCase{"the_default_group", {}, {"ALL"}, {"south1"}},
                                         SelectCase{"shop_and_group_once_each",
                                                    {"south1", "north1"},
                                                    {"big"},
                                                    {"north1", "south1"}},
                                         SelectCase{"unknown_shop", {"east"}, {}, {}},
                                         SelectCase{"unknown_group", {}, {"east"}, {}}),
                         CaseName());

TEST_F(ShopsFileTest, AFileWithoutShopsIsRefused) {
    WriteFile(path_, "[*]\nUser_Name=SYSDBA\n");
    ShopsFile f = LoadShopsFile(path_);
    // A file with defaults alone still loads; it is refused when shops are chosen, even though no
    // name was asked for. A missing file fails earlier, in the load.
    EXPECT_NE(ErrorOf<ShopSelectionError>([&] { SelectShops(f, {}, {}); }).find("names no shop"),
              std::string::npos);
    EXPECT_EQ(ErrorOf([&] { LoadShopsFile(dir_.file("none.ini")); }),
              "Shops file '" + dir_.file("none.ini") + "' not found");
}

TEST_F(ShopsFileTest, PasswordsInAFileOthersMayReadAreWarnedOfNeverShown) {
    EXPECT_EQ(LoadShopsFile(path_).Warning, "") << "owner-only";
    // Adds the read bits and keeps the owner's, so the same content that loaded without a warning
    // now draws one.
    std::filesystem::permissions(path_,
                                 std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    const std::string w = LoadShopsFile(path_).Warning;
    EXPECT_NE(w.find("group or world access"), std::string::npos) << w;
    EXPECT_EQ(w.find("secret-word"), std::string::npos);
    WriteFile(path_, "[a]\nDatabase=/x.fdb\n"); // no password: nothing to expose
    EXPECT_EQ(LoadShopsFile(path_).Warning, "");
}

/// Sets an environment variable for the test's scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // The flag tells a variable that was unset from one set to empty text, so the destructor
        // can restore either state.
        if (const char* v = std::getenv(name)) old_ = v, had_ = true;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass
    // literals.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST_F(ShopsFileTest, FoundAsTheConnectionsFileIsOrNamed) {
    std::filesystem::create_directories(dir_.path() / "config/tabwell");
    const std::string user = dir_.file("config/tabwell/shops.ini");
    WriteFile(user, kShops);
    // Points the folder search into the test's directory, so a shops file in the real user's
    // configuration cannot be found instead.
    ScopedEnv config("XDG_CONFIG_HOME", dir_.file("config"));
    {
        ScopedEnv none("TABWELL_SHOPS_FILE", "");
        SettingsFile f = FindShopsFile("");
        EXPECT_EQ(f.Path, user);
        EXPECT_TRUE(f.Found);
        EXPECT_EQ(FindShopsFile(path_).Path, path_) << "--shops wins";
    }
    ScopedEnv named("TABWELL_SHOPS_FILE", path_);
    EXPECT_EQ(FindShopsFile("").Path, path_) << "the variable before the folders";
    // A file named outright is reported as not found; the search does not fall back to the
    // variable's file, which does exist.
    SettingsFile other = FindShopsFile(dir_.file("other.ini"));
    EXPECT_EQ(other.Path, dir_.file("other.ini")) << "--shops before the variable";
    EXPECT_FALSE(other.Found);
}

} // namespace
