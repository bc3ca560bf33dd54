// What a database error carries besides its message: the statement that
// failed, and whether the connection is gone, on the embedded engine.
#include <gtest/gtest.h>

#include <functional>

#include "base/Errors.h"
#include "firebird/Components.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Provokes database errors and checks what the exception object holds beyond its text. The
// parameterised suite runs statements that are refused at different stages and compares the
// statement kept in the error with the one expected, while the message shows only the server's
// words. The other two tests cover a connect that fails before any statement exists and an
// attachment that is ended from a second connection. The statements against PRODUCT either fail or
// only read, so the shared database stays as built and the tests do not depend on their order.
class DatabaseErrorTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("errors.fdb");
        CreateDatabase(db_,
                       "CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20));"
                       "INSERT INTO PRODUCT VALUES ('A1', 'apple');");
    }
    static void TearDownTestSuite() { delete dir_; }
    // Needed before each test, because AFailedConnectBelongsToNoStatement uses the same helper and
    // directory to name a database that does not exist.
    void SetUp() override { WriteConnectionFile(*dir_, db_); }

    static TempDir* dir_;
    static std::string db_;
};
TempDir* DatabaseErrorTest::dir_;
std::string DatabaseErrorTest::db_;

struct StatementCase {
    const char* name;
    std::function<void(TabwellComponents&)> run;
    // Texts built with SQLAdd end in a line break, which the expected statement must include; a
    // text given to SetCommandText has none.
    const char* statement; // as it went to the server: parameter markers are "?"
};

// gtest finds this overload through the argument's namespace and prints the case's name; without
// it a failure would show the struct's raw bytes, as a std::function has no printable form.
void PrintTo(const StatementCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedStatementTest : public DatabaseErrorTest, public testing::WithParamInterface<StatementCase> {};

TEST_P(FailedStatementTest, ErrorCarriesTheStatementButShowsTheServersWordsOnly) {
    TabwellComponents c;
    try {
        GetParam().run(c);
        // FAIL records the failure and returns from the test. An exception of another type is not
        // caught below, so gtest reports it as a failure too.
        FAIL() << "the statement did not fail";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.Statement(), GetParam().statement);
        const std::string m = e.what();
        EXPECT_EQ(m, "SQL Server Error: " + e.serverText());
        EXPECT_EQ(m.find(GetParam().statement), std::string::npos) << m;
        // A dynamic_cast of a pointer gives nullptr when the object is of another type, so this
        // checks that an ordinary refusal is not reported as a lost connection.
        EXPECT_EQ(dynamic_cast<const ConnectionLostError*>(&e), nullptr) << m;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, FailedStatementTest,
    testing::Values(
        // Refused when prepared.
        StatementCase{"unknown_table",
                      [](TabwellComponents& c) {
                          c.SQLQuery1.SQLAdd("UPDATE NO_SUCH_TABLE SET A = 1");
                          c.SQLQuery1.ExecSQL();
                      },
                      "UPDATE NO_SUCH_TABLE SET A = 1\n"},
        StatementCase{"unknown_column_of_an_open",
                      [](TabwellComponents& c) {
                          c.ClientDataSet1.SetCommandText(
                              "SELECT NO_SUCH_COLUMN FROM PRODUCT WHERE PROD_ID = :ID");
                          // The named parameter :ID reaches the server as "?", and the expected
                          // statement shows that form, not the text as typed.
                          c.ClientDataSet1.Params().ParamByName("ID").SetAsString("A1");
                          c.ClientDataSet1.Open();
                      },
                      "SELECT NO_SUCH_COLUMN FROM PRODUCT WHERE PROD_ID = ?"},
        // Refused when executed.
        StatementCase{"duplicate_key",
                      [](TabwellComponents& c) {
                          // Key A1 is inserted when the suite is set up, so the statement is well
                          // formed and fails only on the primary key.
                          c.SQLQuery1.SQLAdd("INSERT INTO PRODUCT (PROD_ID) VALUES ('A1')");
                          c.SQLQuery1.ExecSQL();
                      },
                      "INSERT INTO PRODUCT (PROD_ID) VALUES ('A1')\n"},
        // Refused before it is sent: a text longer than its column.
        StatementCase{"text_too_long",
                      [](TabwellComponents& c) {
                          c.SQLQuery1.SQLAdd("UPDATE PRODUCT SET NAME = :NAME WHERE PROD_ID = 'A1'");
                          // NAME holds 20 characters, so 21 is the shortest text that is too long.
                          c.SQLQuery1.ParamByName("NAME").SetAsString(std::string(21, 'x'));
                          c.SQLQuery1.ExecSQL();
                      },
                      "UPDATE PRODUCT SET NAME = ? WHERE PROD_ID = 'A1'\n"}),
    tabwell::test::CaseName());

TEST_F(DatabaseErrorTest, AFailedConnectBelongsToNoStatement) {
    WriteConnectionFile(*dir_, dir_->file("missing.fdb"));
    TabwellComponents c;
    try {
        c.SQLConnection1.Open();
        FAIL() << "connected to a database that is not there";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SQL Server Error: ", 0), 0u) << e.what();
        EXPECT_EQ(e.Statement(), "");
    }
}

/// The first row of `sql`'s first column, as text.
std::string First(TabwellComponents& c, const std::string& sql) {
    // The helper is called repeatedly on the same components, so the previous result is closed
    // before the text changes. The connection is not closed, which lets the test below meet its
    // ended attachment.
    c.ClientDataSet1.Close();
    c.ClientDataSet1.SetCommandText(sql);
    c.ClientDataSet1.Open();
    return c.ClientDataSet1.Fields(0).AsString();
}

TEST_F(DatabaseErrorTest, AnEndedAttachmentIsALostConnectionAndTheNextUseConnectsAgain) {
    TabwellComponents c;
    // RDB$DATABASE has exactly one row, so this yields the number of this connection's attachment
    // once.
    const std::string id = First(c, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    // Another user ends the attachment, as the server does when it shuts the database down.
    TabwellComponents other;
    other.SQLQuery1.SQLAdd("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + id);
    // Stops here unless exactly one attachment was ended; otherwise the next query would run on a
    // live connection and test nothing.
    ASSERT_EQ(other.SQLQuery1.ExecSQL(), 1);

    const char* kQuery = "SELECT NAME FROM PRODUCT";
    try {
        // The first use after the loss only reports it; the statement is not retried silently.
        First(c, kQuery);
        FAIL() << "the ended attachment still answered";
    } catch (const ConnectionLostError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SQL Server Error: ", 0), 0u) << e.what();
    }
    // The same components connect again at their next use.
    EXPECT_EQ(First(c, kQuery), "apple");
    // A different attachment number proves that a new connection was made, not that the old one
    // came back.
    EXPECT_NE(First(c, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE"), id);
}

} // namespace
