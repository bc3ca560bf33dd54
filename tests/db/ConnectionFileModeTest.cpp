// The password at rest: a connections file that holds a password and that
// group or others can read draws a warning on stderr; the connect goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "firebird/SQLConnection.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

/// What the process writes to stderr while `run` runs.
template <class F> std::string StderrOf(F run, const TempDir& dir) {
    const std::string path = dir.file("stderr.txt");
    // Sends buffered text to the real stderr first; otherwise it would end up in the file as
    // output of the call.
    std::fflush(stderr);
    // Redirects the descriptor and not a stream object, so output is caught whichever library
    // writes it. The copy keeps the real stderr reachable for the way back.
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    // Restores stderr before passing an exception on. Otherwise the failure report and the output
    // of later tests would go into the file.
    try {
        run();
    } catch (...) {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        throw;
    }
    // Buffered output must reach the file before the descriptor is switched back and the file is
    // read.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return ReadFile(path);
}

struct ModeCase {
    const char* name;
    mode_t mode;
    const char* password; // the Password line's value
    bool warned;
};

// Found by the test framework through the argument's type; failures then show the case's name
// instead of raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class ConnectionFileModeTest : public testing::TestWithParam<ModeCase> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("mode.fdb");
        CreateDatabase(db_, "CREATE TABLE T (A INTEGER);");
    }
    static void TearDownTestSuite() { delete dir_; }
    // Environment variables belong to the whole process, so they are cleared after each case to
    // keep later tests unaffected.
    void TearDown() override {
        unsetenv("TABWELL_CONNECTION_FILE");
        unsetenv("TABWELL_DRIVER_FILE");
    }
    static TempDir* dir_;
    static std::string db_;
};
TempDir* ConnectionFileModeTest::dir_;
std::string ConnectionFileModeTest::db_;

TEST_P(ConnectionFileModeTest, WarnsWhenOthersCanReadThePassword) {
    const ModeCase& c = GetParam();
    // The embedded engine, run as root, checks no password: the connect
    // succeeds whatever the file says.
    const std::string file = WriteConnectionFile(*dir_, db_, {std::string("Password=") + c.password});
    // Sets the mode explicitly after writing, so the process's umask has no influence on the case.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    TSQLConnection conn;
    const std::string said = StderrOf([&] { conn.Open(); }, *dir_);
    EXPECT_TRUE(conn.Connected());
    const std::string warning = "WARNING: connections file \"" + file +
                                "\" has group or world access; permissions should be u=rw (0600) or less\n";
    // A warned case must match the complete output, so a second message would fail it too. The
    // other cases only exclude a warning and tolerate other output.
    if (c.warned)
        EXPECT_EQ(said, warning);
    else
        EXPECT_EQ(said.find("WARNING"), std::string::npos) << said;
}

// Any permission bit for group or others counts, not just reading: 0610 leaves only the group's
// execute bit, 010, and still warns. The mode alone does not decide, as 0644 with an empty
// Password line stays quiet.
INSTANTIATE_TEST_SUITE_P(Modes, ConnectionFileModeTest,
                         testing::Values(ModeCase{"OwnerOnly", 0600, "masterkey", false},
                                         ModeCase{"OwnerReadOnly", 0400, "masterkey", false},
                                         ModeCase{"GroupReadable", 0640, "masterkey", true},
                                         ModeCase{"WorldReadable", 0604, "masterkey", true},
                                         ModeCase{"GroupExecuteOnly", 0610, "masterkey", true},
                                         ModeCase{"WorldReadableNoPassword", 0644, "", false}),
                         tabwell::test::CaseName());

} // namespace
