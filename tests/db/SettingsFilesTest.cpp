// Where the settings files are looked for: the variable, the user's folder
// (XDG or ~/.config), the system's, the program's; unreadable files; the data
// folder; and a connect through the user's folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/SettingsFiles.h"
#include "base/TabwellConfig.h"
#include "firebird/SQLConnection.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;
namespace fs = std::filesystem;

namespace {

/// Sets environment variables for one test and puts back what was there.
class SettingsEnv {
public:
    // Only the first Set of a name saves the old value. A second Set of the same name would
    // otherwise save the test's own value, and the destructor would put that back.
    void Set(const char* name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // nullopt records that the variable was not set, which differs from set and empty; the
            // destructor unsets the one and restores the other. The text is copied because setenv
            // may invalidate the pointer getenv gave.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~SettingsEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

/// Runs `f` as a user without privileges (nobody) when the tests run as
/// root, who reads any file whatever its mode; gives what `f` returned.
std::string AsUnprivilegedUser(const std::function<std::string()>& f) {
    if (::geteuid() != 0) return f();
    int fds[2];
    if (::pipe(fds) != 0) return "(no pipe)";
    // Root given up by setuid cannot be regained, so only a child process drops it and the test
    // itself goes on as root. Memory is not shared after the fork, so the result comes back as
    // text through the pipe.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The group has to change first: once setuid has dropped root, the process may no longer
        // call setgid for another group.
        std::string report = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? f() : "(cannot drop root)";
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    // read gives 0 only when every write end is closed, which is why the parent closed its own
    // copy above. Draining the pipe before waitpid also matters: a report larger than the pipe's
    // buffer would leave the child blocked in write while the parent waits for it.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return report;
}

// The enumerators stand in the order of the layout string, and their numbers are used: the test
// casts the expected place to an index and compares it with the number written into that place's
// file.
enum class Place { Named, Xdg, Home, System, Program };
enum class Xdg { Unset, Set, Empty, Relative };

struct LookupCase {
    const char* name;
    /// TABWELL_LOOKUP_TEST_FILE: nullptr unset, "" empty, else a file name in the temporary folder.
    const char* named;
    Xdg xdg;
    /// What lies at each place, in the order named, $XDG_CONFIG_HOME/tabwell,
    /// $HOME/.config/tabwell, system, program: '-' nothing, 'f' a file,
    /// 'u' a file of mode 0, 'd' a folder, 'l' a link to nowhere.
    const char* layout;
    // Checked even when found is false, since the lookup still names a path then: Home with
    // XDG_CONFIG_HOME unset, Xdg with it set, Named when the variable names a missing file.
    Place expected;
    bool found;
    /// The reason a read fails ("" when the file reads).
    const char* refusal;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsLookupTest : public testing::TestWithParam<LookupCase> {};

// Lays out files under a temporary root, points the environment there, then checks the path
// chosen, the found flag, and what reading that path gives.
TEST_P(SettingsLookupTest, TakesTheFirstPlaceThatHoldsTheFile) {
    const LookupCase& c = GetParam();
    TempDir tmp;
    const std::string root = tmp.path().string();
    const std::string file = "dbxconnections.ini";
    const std::map<Place, std::string> paths = {
        {Place::Named, root + "/" + (c.named && *c.named ? c.named : "named.ini")},
        {Place::Xdg, root + "/xdg/tabwell/" + file},
        {Place::Home, root + "/home/.config/tabwell/" + file},
        {Place::System, root + "/etc/tabwell/" + file},
        {Place::Program, root + "/prog/" + file}};
    const Place order[] = {Place::Named, Place::Xdg, Place::Home, Place::System, Place::Program};
    // Each readable file holds its own index as Database, so the value read tells which file was
    // opened. Layout "---ff" writes 3 for System and 4 for Program; the case expects System, so
    // the read must give 3.
    for (int i = 0; i < 5; ++i) {
        const std::string& p = paths.at(order[i]);
        // The parent folder is made for '-' too, so an absent file is tested with its folder
        // present.
        fs::create_directories(fs::path(p).parent_path());
        switch (c.layout[i]) {
        case 'f':
            WriteFile(p, "[Larvex]\nDatabase=" + std::to_string(i) + "\n");
            break;
        case 'u':
            WriteFile(p, "[Larvex]\nDatabase=unreadable\n");
            ASSERT_EQ(::chmod(p.c_str(), 0), 0);
            break;
        case 'd':
            fs::create_directory(p);
            break;
        case 'l':
            fs::create_symlink(root + "/nowhere.ini", p);
            break;
        default:
            break;
        }
    }

    SettingsEnv env;
    // Three states are passed on: nullptr unsets the variable, "" sets it empty, and a name
    // becomes the full path under the temporary root.
    env.Set("TABWELL_LOOKUP_TEST_FILE",
            c.named ? std::optional<std::string>(*c.named ? paths.at(Place::Named) : "") : std::nullopt);
    env.Set("HOME", root + "/home");
    switch (c.xdg) {
    case Xdg::Unset:
        env.Set("XDG_CONFIG_HOME", std::nullopt);
        break;
    case Xdg::Set:
        env.Set("XDG_CONFIG_HOME", root + "/xdg");
        break;
    case Xdg::Empty:
        env.Set("XDG_CONFIG_HOME", "");
        break;
    case Xdg::Relative:
        // Relative, so the lookup must ignore it and fall back to $HOME/.config, although a file
        // lies at the Xdg place under the root.
        env.Set("XDG_CONFIG_HOME", "xdg");
        break;
    }
    SettingsPlaces places = SettingsPlaces::OfProcess("TABWELL_LOOKUP_TEST_FILE");
    // The built-in system folder has to be checked before the next assignment replaces it.
    EXPECT_EQ(places.SystemDir, TABWELL_SYSTEM_CONFIG_DIR);
    // The machine's own folders stay out of the test.
    places.SystemDir = root + "/etc/tabwell";
    places.ProgramDir = root + "/prog";

    SettingsFile found = FindSettingsFile(places, file);
    EXPECT_EQ(found.Path, paths.at(c.expected));
    EXPECT_EQ(found.Found, c.found);
    if (!c.found) return;
    const int index = static_cast<int>(c.expected);
    // The exception is turned into text inside the lambda, because it may run in a child process
    // from which only a string returns. The "read " prefix keeps a value that was read apart from
    // an error message.
    const std::string read = AsUnprivilegedUser([&] {
        try {
            return "read " + LoadSettingsFile(found.Path).ReadString("Larvex", "Database");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // A file that exists but cannot be read must still be the one chosen, with the error naming
    // it. For "--uff" that is the Home file with "Permission denied", not the System file behind
    // it.
    if (*c.refusal)
        EXPECT_EQ(read, "Driver/Connection Registry File '" + found.Path + "' cannot be read: " + c.refusal);
    else
        EXPECT_EQ(read, "read " + std::to_string(index));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLookupTest,
    testing::Values(
        LookupCase{"nowhere_names_the_users_place", nullptr, Xdg::Unset, "-----", Place::Home, false, ""},
        LookupCase{"beside_the_program", nullptr, Xdg::Unset, "----f", Place::Program, true, ""},
        LookupCase{"system_before_program", nullptr, Xdg::Unset, "---ff", Place::System, true, ""},
        LookupCase{"home_config_before_system", nullptr, Xdg::Unset, "--fff", Place::Home, true, ""},
        LookupCase{"xdg_before_the_rest", nullptr, Xdg::Set, "-ffff", Place::Xdg, true, ""},
        LookupCase{"xdg_set_leaves_home_config_out", nullptr, Xdg::Set, "--f-f", Place::Program, true, ""},
        LookupCase{"xdg_set_and_empty_names_xdg", nullptr, Xdg::Set, "-----", Place::Xdg, false, ""},
        LookupCase{"xdg_empty_counts_as_unset", nullptr, Xdg::Empty, "-ffff", Place::Home, true, ""},
        LookupCase{"xdg_relative_is_ignored", nullptr, Xdg::Relative, "-ffff", Place::Home, true, ""},
        LookupCase{"variable_wins", "named.ini", Xdg::Set, "fffff", Place::Named, true, ""},
        LookupCase{"variable_naming_a_missing_file", "named.ini", Xdg::Set, "-ffff", Place::Named, false, ""},
        LookupCase{"variable_empty_counts_as_unset", "", Xdg::Unset, "f-fff", Place::Home, true, ""},
        LookupCase{"dangling_link_is_absent", nullptr, Xdg::Unset, "--lf-", Place::System, true, ""},
        LookupCase{"unreadable_user_file_is_not_passed_over", nullptr, Xdg::Unset, "--uff", Place::Home, true,
                   "Permission denied"},
        LookupCase{"unreadable_system_file", nullptr, Xdg::Unset, "---uf", Place::System, true,
                   "Permission denied"},
        LookupCase{"folder_in_the_files_place", nullptr, Xdg::Set, "-dfff", Place::Xdg, true,
                   "Is a directory"},
        LookupCase{"unreadable_named_file", "named.ini", Xdg::Unset, "u----", Place::Named, true,
                   "Permission denied"}),
    tabwell::test::CaseName());

struct DataFolderCase {
    const char* name;
    const char* xdgDataHome; // nullptr: unset
    const char* expectedUnderRoot;
};

void PrintTo(const DataFolderCase& c, std::ostream* os) {
    *os << c.name;
}

class DataFolderTest : public testing::TestWithParam<DataFolderCase> {};

TEST_P(DataFolderTest, FollowsXdgDataHome) {
    TempDir tmp;
    const std::string root = tmp.path().string();
    SettingsEnv env;
    env.Set("HOME", root + "/home");
    const char* x = GetParam().xdgDataHome;
    // Only a value starting with '/' gets the root put before it: "/data" becomes root + "/data".
    // The empty and relative values go in as they are, and both must give the default under HOME.
    env.Set("XDG_DATA_HOME", x ? std::optional<std::string>(*x == '/' ? root + x : x) : std::nullopt);
    EXPECT_EQ(DataFolder(), root + GetParam().expectedUnderRoot);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataFolderTest,
                         testing::Values(DataFolderCase{"unset", nullptr, "/home/.local/share/tabwell"},
                                         DataFolderCase{"set", "/data", "/data/tabwell"},
                                         DataFolderCase{"empty", "", "/home/.local/share/tabwell"},
                                         DataFolderCase{"relative", "data", "/home/.local/share/tabwell"}),
                         tabwell::test::CaseName());

TEST(SettingsConnectTest, ConnectsThroughTheUsersFolderOnceTheFilesArePlacedThere) {
    TempDir tmp;
    const std::string db = tmp.file("user.fdb");
    CreateDatabase(db, "CREATE TABLE T (A INTEGER);");
    SettingsEnv env;
    env.Set("TABWELL_CONNECTION_FILE", std::nullopt);
    env.Set("TABWELL_DRIVER_FILE", std::nullopt);
    env.Set("XDG_CONFIG_HOME", tmp.file("config"));
    const std::string userDir = tmp.file("config") + "/tabwell";
    // With the user's folder still empty, a file in either of these places would be chosen, and
    // the "not found" check below could not hold.
    if (fs::exists(std::string(TABWELL_SYSTEM_CONFIG_DIR) + "/dbxconnections.ini") ||
        fs::exists(ProgramDirectory() + "/dbxconnections.ini"))
        GTEST_SKIP() << "a connections file of this machine would be found first";

    // Constructed after the environment is set and before the files exist, so ConnectionFile must
    // already name the place in the user's folder.
    TSQLConnection c;
    EXPECT_EQ(c.ConnectionFile, userDir + "/dbxconnections.ini");
    EXPECT_EQ(ErrorOf([&] { c.Open(); }),
              "Driver/Connection Registry File '" + userDir + "/dbxconnections.ini' not found");

    fs::create_directories(userDir);
    WriteFile(userDir + "/dbxconnections.ini", "[Larvex]\nDriverName=Interbase\nDatabase=" + db + "\n");
    // The files are written only after the failed Open, and the same object is opened again. This
    // shows that a failed attempt does not stop a later one from finding both files.
    WriteFile(userDir + "/dbxdrivers.ini", ReadFile(BuildDriverFile()));
    c.Open();
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(c.DriverFile, userDir + "/dbxdrivers.ini");
}

} // namespace
