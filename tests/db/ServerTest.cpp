// Connecting through the Firebird server: a login with a user of the tests'
// own, and a refused login.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/Components.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// The suite's database is built once and shared by the tests, which reach it through the server at
// localhost and not by its plain path. An empty SYSDBA password stands for a missing server: the
// suite setup then returns early and SetUp skips each test, so no test body runs without the
// database and the user it needs.
class ServerTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        password_ = SysdbaPassword();
        if (password_.empty()) return;
        dir_ = new TempDir;
        db_ = dir_->file("server.fdb");
        CreateDatabase(db_, "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (42);");
        std::filesystem::permissions(db_, std::filesystem::perms::all);
        // Creating the user and granting on T need SYSDBA and a finished database file, so this
        // comes last. CREATE OR ALTER lets the suite run again on a server that still has the user
        // from an earlier run.
        RunIsql("CONNECT 'localhost:" + db_ + "' USER 'SYSDBA' PASSWORD '" + password_ +
                "'; CREATE OR ALTER USER TABWELL_TEST PASSWORD 'Tw_test1' USING PLUGIN Srp;"
                " GRANT SELECT ON T TO TABWELL_TEST; COMMIT;");
    }
    // After an early return from the setup dir_ is still null, and deleting null does nothing.
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override {
        if (password_.empty()) GTEST_SKIP() << "the Firebird server is not installed";
    }
    static TempDir* dir_;
    static std::string db_, password_;
};
TempDir* ServerTest::dir_;
std::string ServerTest::db_, ServerTest::password_;

TEST_F(ServerTest, ConnectsThroughLocalhost) {
    TempDir d;
    WriteConnectionFile(d, "localhost:" + db_, {"Password=Tw_test1"});
    // The user line of the helper is SYSDBA; the test user replaces it.
    std::string conn = ReadFile(d.file("dbxconnections.ini"));
    // The file must be rewritten before OpenCommand, which connects with what it says.
    conn = std::regex_replace(conn, std::regex("User_Name=SYSDBA"), "User_Name=TABWELL_TEST");
    WriteFile(d.file("dbxconnections.ini"), conn);
    TabwellComponents c;
    OpenCommand(c, "SELECT A FROM T");
    EXPECT_EQ(c.ClientDataSet1.FieldByName("A").AsString(), "42");
    EXPECT_EQ(CaptionAfterConnect(c), "localhost:" + db_);
}

TEST_F(ServerTest, RefusedLoginIsADatabaseErrorWithoutThePassword) {
    TempDir d;
    WriteConnectionFile(d, "localhost:" + db_, {"Password=WrongPw_99"});
    TabwellComponents c;
    std::string m = ErrorOf<DatabaseError>([&] { OpenCommand(c, "SELECT A FROM T"); });
    // rfind with position 0 matches only at the start, so the result is 0 just when the message
    // begins with this prefix.
    EXPECT_EQ(m.rfind("SQL Server Error: ", 0), 0u) << m;
    EXPECT_EQ(m.find("WrongPw_99"), std::string::npos);
    EXPECT_FALSE(c.SQLConnection1.Connected());
}

} // namespace
