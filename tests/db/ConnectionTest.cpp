// Connecting: the settings files, each step's message, the settings flag,
// the name lists and the parameterised command, on the embedded engine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/Errors.h"
#include "firebird/Components.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Opens TSQLConnection objects against a database built once per suite and checks what each
// outcome leaves behind. Each test starts from the settings that SetUp writes or points the
// environment variables at a file of its own, and does so before the connection opens.
// ConnectError turns an Open into a plain string, so success and each failing step can be compared
// in the same way. The later tests call methods on components that were never opened explicitly
// and rely on those calls to connect. One test changes the quantity in the shared PRODUCT row,
// which no other test here reads.
const char* kConnectionDdl = R"(
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER);
CREATE TABLE ZETA (Z2 INTEGER, Z1 INTEGER, Z3 INTEGER);
CREATE VIEW PRODUCT_VIEW AS SELECT PROD_ID, NAME FROM PRODUCT;
INSERT INTO PRODUCT VALUES ('A1', 'apple', 3);
)";

// The directory and database path are static, so the tests of a suite share one database.
// ConnectStepTest derives from this class and is a suite of its own to gtest, so the suite set-up
// runs again for it and assigns both fields anew before any of its tests use them.
class ConnectionTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("conn.fdb");
        CreateDatabase(db_, kConnectionDdl);
    }
    static void TearDownTestSuite() { delete dir_; }
    // Done before each test, because TearDown drops the variables and the previous test may have
    // pointed them at its own files.
    void SetUp() override { WriteConnectionFile(*dir_, db_); }
    void TearDown() override {
        // The environment belongs to the whole process, so a path left here would carry over into
        // the next test. Unsetting a variable that was not set does no harm.
        unsetenv("TABWELL_CONNECTION_FILE");
        unsetenv("TABWELL_DRIVER_FILE");
    }

    // Gives the exception's text, or "(connected)" when Open returns. The connection is taken by
    // reference and keeps its state, so a second call on the same object tests a retry and the
    // caller can still ask Connected() or ParamsLoaded().
    static std::string ConnectError(TSQLConnection& c) {
        try {
            c.Open();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(connected)";
    }

    static TempDir* dir_;
    static std::string db_;
};
TempDir* ConnectionTest::dir_;
std::string ConnectionTest::db_;

// One failing connect. When connections is nullptr the variable is still set, but to a path where
// no file was written.
struct StepCase {
    const char* name;
    const char* connections; // nullptr: no file
    const char* drivers;     // nullptr: the build's drivers file
    const char* expected;    // "%s" stands for the connections file's path
};

// WithParamInterface adds the parameter to the existing fixture, so the cases run with the same
// set-up and clean-up as the plain tests.
class ConnectStepTest : public ConnectionTest, public testing::WithParamInterface<StepCase> {};

TEST_P(ConnectStepTest, FailsWithTheStepsMessage) {
    TempDir d;
    std::string conn = d.file("dbxconnections.ini");
    if (GetParam().connections) WriteFile(conn, GetParam().connections);
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    // Without a drivers text the variable is left as SetUp left it, so the case meets working
    // driver settings and fails for its connections text alone.
    if (GetParam().drivers) {
        WriteFile(d.file("dbxdrivers.ini"), GetParam().drivers);
        setenv("TABWELL_DRIVER_FILE", d.file("dbxdrivers.ini").c_str(), 1);
    }
    TSQLConnection c;
    // The path lies in a temporary directory and is known only now, so it is put in place of "%s"
    // here; expectations without "%s" are compared as they stand.
    std::string expected = Fmt(GetParam().expected, conn);
    EXPECT_EQ(ConnectError(c), expected);
    EXPECT_FALSE(c.Connected());
}

const char* kGoodDrivers = "[Interbase]\nLibraryName=libfbclient.so.2\nVendorLib=libfbclient.so.2\n"
                           "GetDriverFunc=fb_get_master_interface\n";

// The cases follow the order of the steps, and each gets far enough to fail at its own: file,
// section, driver name, driver section, database, library, entry point, vendor library. In the
// last three, Database=/x.fdb only has to be present, since the error comes before any database is
// opened. In vendor_missing the first library and its entry point are good, so the message can
// only be about the vendor library.
INSTANTIATE_TEST_SUITE_P(
    Steps, ConnectStepTest,
    testing::Values(
        StepCase{"no_connections_file", nullptr, nullptr, "Driver/Connection Registry File '%s' not found"},
        StepCase{"no_section", "[Other]\nDriverName=Interbase\n", nullptr, "Missing DriverName property"},
        StepCase{"empty_driver_name", "[Larvex]\nDriverName=\nDatabase=x\n", nullptr,
                 "Missing DriverName property"},
        StepCase{"driver_section_missing", "[Larvex]\nDriverName=Nope\nDatabase=x\n", nullptr,
                 "SQLConnection1: DLL/Shared Library Name not Set"},
        StepCase{"no_database", "[Larvex]\nDriverName=Interbase\n", nullptr, "Missing Database property"},
        StepCase{"library_missing", "[Larvex]\nDriverName=Interbase\nDatabase=/x.fdb\n",
                 "[Interbase]\nLibraryName=libnothere.so\nVendorLib=libfbclient.so.2\nGetDriverFunc=f\n",
                 "Unable to Load libnothere.so"},
        StepCase{"entry_point_missing", "[Larvex]\nDriverName=Interbase\nDatabase=/x.fdb\n",
                 "[Interbase]\nLibraryName=libfbclient.so.2\nVendorLib=libfbclient.so.2\nGetDriverFunc="
                 "nothing_here\n",
                 "Unable to Find Procedure nothing_here"},
        StepCase{"vendor_missing", "[Larvex]\nDriverName=Interbase\nDatabase=/x.fdb\n",
                 "[Interbase]\nLibraryName=libfbclient.so.2\nVendorLib=libvendorgone.so\n"
                 "GetDriverFunc=fb_get_master_interface\n",
                 "Unable to Load libvendorgone.so"}),
    tabwell::test::CaseName());

TEST_F(ConnectionTest, ConnectsRaisesAfterConnectAndKeepsTheSectionInParams) {
    TempDir d;
    std::string conn = d.file("c.ini");
    // The blanks around names and values are deliberate input: the checks below expect
    // "DriverName=Interbase" and the bare database path, so both sides of the equals sign must be
    // trimmed.
    WriteFile(conn, "[Larvex]\n  DriverName = Interbase \nDatabase= " + db_ +
                        " \nUser_Name=SYSDBA\nPassword=s3cret\n");
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    TSQLConnection c;
    int raised = 0;
    // The handler counts its calls, so the second Open below can be shown not to raise the event
    // again.
    c.AfterConnect = [&] { ++raised; };
    c.Open();
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(c.Params.Lines.at(0), "DriverName=Interbase");
    EXPECT_EQ(c.Params.Values("Database"), db_);
    c.Open(); // already open: nothing happens
    EXPECT_EQ(raised, 1);
}

// A missing file must not count as loaded settings: the same object fails first and then connects
// once the file is there. Compare SettingsAreCopiedOncePerConnection, where the file was read and
// a retry keeps the old values.
TEST_F(ConnectionTest, ConnectionsFileAppearingLaterConnectsWithoutRestart) {
    TempDir d;
    std::string conn = d.file("late.ini");
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    TSQLConnection c;
    EXPECT_EQ(ConnectError(c), "Driver/Connection Registry File '" + conn + "' not found");
    WriteFile(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + db_ + "\n");
    EXPECT_EQ(ConnectError(c), "(connected)");
}

TEST_F(ConnectionTest, SettingsAreCopiedOncePerConnection) {
    TempDir d;
    std::string conn = d.file("c.ini");
    // A wrong path fails at the server, after the settings were copied.
    WriteFile(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + d.file("missing.fdb") + "\n");
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    TSQLConnection c;
    std::string first = ConnectError(c);
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // text is the server's and is not pinned.
    EXPECT_EQ(first.rfind("SQL Server Error: ", 0), 0u) << first;
    EXPECT_TRUE(c.ParamsLoaded());
    // Mending the file does not help until the program restarts.
    WriteFile(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + db_ + "\n");
    EXPECT_EQ(ConnectError(c).rfind("SQL Server Error: ", 0), 0u);
    // A new object has no settings copied yet, so it reads the mended file while the old one still
    // holds the wrong path.
    TSQLConnection fresh;
    EXPECT_EQ(ConnectError(fresh), "(connected)");
}

TEST_F(ConnectionTest, PasswordNeverAppearsInErrors) {
    TempDir d;
    std::string conn = d.file("c.ini");
    // The database does not exist, so the connect fails with the password already among the
    // settings, which is when it could slip into a message.
    WriteFile(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + d.file("none.fdb") +
                        "\nUser_Name=SYSDBA\nPassword=TopSecretPw\n");
    setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
    TSQLConnection c;
    std::string err = ConnectError(c);
    EXPECT_EQ(err.find("TopSecretPw"), std::string::npos) << err;
}

TEST_F(ConnectionTest, TableNamesListTablesAndViewsButNoSystemTables) {
    TSQLConnection c;
    // The old entry shows that the list is replaced and not appended to. Open is not called
    // either: the name list has to connect by itself.
    std::vector<std::string> names{"stale"};
    c.GetTableNames(names);
    EXPECT_TRUE(c.Connected());
    EXPECT_EQ(names, (std::vector<std::string>{"PRODUCT", "PRODUCT_VIEW", "ZETA"}));
}

TEST_F(ConnectionTest, FieldNamesComeInPositionOrderAndUnknownTablesGiveNone) {
    TSQLConnection c;
    std::vector<std::string> names;
    c.GetFieldNames("ZETA", names);
    // The columns were declared as Z2, Z1, Z3, so a list sorted by name would fail here.
    EXPECT_EQ(names, (std::vector<std::string>{"Z2", "Z1", "Z3"}));
    // The vector still holds ZETA's three names, so an empty result proves that it is cleared for
    // an unknown table too.
    c.GetFieldNames("NO_SUCH_TABLE", names);
    EXPECT_TRUE(names.empty());
    // The server stores unquoted names in upper case, so the lower-case spelling matches nothing.
    c.GetFieldNames("zeta", names);
    EXPECT_TRUE(names.empty()) << "names are compared as stored";
}

TEST_F(ConnectionTest, ExecSqlBindsTypedParametersAndCommits) {
    TabwellComponents c;
    c.SQLQuery1.SQLClear();
    c.SQLQuery1.SQLAdd("UPDATE PRODUCT SET QTY = :QTY ");
    c.SQLQuery1.SQLAdd(" WHERE PROD_ID = :PROD_ID ");
    c.SQLQuery1.ParamByName("QTY").SetValue(Variant::FromInteger(9));
    c.SQLQuery1.ParamByName("PROD_ID").SetAsString("A1");
    // The result is the number of rows changed, here the single row with key A1.
    EXPECT_EQ(c.SQLQuery1.ExecSQL(), 1);
    // Visible to another connection: committed.
    TabwellComponents other;
    other.ClientDataSet1.SetCommandText("SELECT QTY FROM PRODUCT WHERE PROD_ID='A1'");
    other.ClientDataSet1.Open();
    EXPECT_EQ(other.ClientDataSet1.FieldByName("QTY").AsString(), "9");

    c.SQLQuery1.SQLClear();
    c.SQLQuery1.SQLAdd("UPDATE PRODUCT SET QTY = :QTY WHERE PROD_ID = 'A1'");
    // A null Variant leaves the parameter without a value, and ExecSQL answers with an error
    // naming the parameter instead of writing NULL.
    c.SQLQuery1.ParamByName("QTY").SetValue(Variant::Null());
    EXPECT_EQ(ErrorOf<TabwellError>([&] { c.SQLQuery1.ExecSQL(); }), "No value for parameter 'QTY'");
}

TEST_F(ConnectionTest, ServerRefusalsCarryTheServersText) {
    TabwellComponents c;
    c.SQLQuery1.SQLClear();
    c.SQLQuery1.SQLAdd("UPDATE NO_SUCH_TABLE SET A = 1");
    std::string m = ErrorOf<DatabaseError>([&] { c.SQLQuery1.ExecSQL(); });
    EXPECT_EQ(m.rfind("SQL Server Error: ", 0), 0u) << m;
    // The table's name shows that the server's own explanation is passed on behind the prefix.
    EXPECT_NE(m.find("NO_SUCH_TABLE"), std::string::npos) << m;
}

} // namespace
