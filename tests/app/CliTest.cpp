// The command line: output, exit statuses and messages, on the embedded engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "app/core/Cli.h"
#include "base/TabwellConfig.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Each test passes arguments to Run, which calls RunCommandLine in this process and leaves the
// exit status, the output and the messages to compare. The tests of a suite share one database, so
// they only read it or write files beside it, and SetUp rewrites the connections file before each
// of them.
class CliTest : public testing::Test {
protected:
    // GoogleTest calls this once for each suite, and the parameterized fixtures below inherit it,
    // so each of those suites builds its own directory and database.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("cli.fdb");
        // P1 holds a comma and double quotes, which force CSV quoting; P2 has a null in a text
        // field and in a number field.
        CreateDatabase(db_, "CREATE TABLE PRODUCT (PROD_ID VARCHAR(10), NAME VARCHAR(20), QTY INTEGER);"
                            "INSERT INTO PRODUCT VALUES ('P1', '白百合, \"大\"', 3);"
                            "INSERT INTO PRODUCT VALUES ('P2', NULL, NULL);");
    }
    // Runs after the suite's last test. The next suite's SetUpTestSuite assigns dir_ anew, so the
    // stale pointer is not used in between.
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override { WriteConnectionFile(*dir_, db_, {"Password=NeverShown9"}); }
    // Both streams are emptied first, so they hold the text of the latest command alone. A test
    // that needs an earlier result must copy it before the next call.
    int Run(std::vector<std::string> args) {
        out_.str("");
        err_.str("");
        return RunCommandLine(args, out_, err_);
    }
    static TempDir* dir_;
    static std::string db_;
    std::ostringstream out_, err_;
};
TempDir* CliTest::dir_;
std::string CliTest::db_;

TEST_F(CliTest, QueryPrintsRfc4180Csv) {
    EXPECT_EQ(Run({"query", "SELECT * FROM PRODUCT ORDER BY PROD_ID"}), 0);
    // Quoted only where needed; a null is nothing, an empty text "".
    EXPECT_EQ(out_.str(), "PROD_ID,NAME,QTY\r\n"
                          "P1,\"白百合, \"\"大\"\"\",3\r\n"
                          "P2,,\r\n");
    EXPECT_EQ(err_.str(), "");
}

// OCTETS are bytes: CSV carries them as the server's own tools show them.
TEST_F(CliTest, QueryPrintsOctetsAsHexadecimal) {
    // CHAR(4) pads the three bytes with a zero byte, so 00FF41 prints as 00FF4100, while VARCHAR
    // keeps its two bytes. Those two are a carriage return and a line feed, which would appear as
    // a line break if written raw.
    EXPECT_EQ(Run({"query", "SELECT CAST(x'00FF41' AS CHAR(4) CHARACTER SET OCTETS) AS U, "
                            "CAST(x'0D0A' AS VARCHAR(4) CHARACTER SET OCTETS) AS V FROM RDB$DATABASE"}),
              0);
    EXPECT_EQ(out_.str(), "U,V\r\n00FF4100,0D0A\r\n");
}

TEST_F(CliTest, WhatQueryPrintsImportsBackUnchanged) {
    // The five rows cover what CSV could lose: quotes and a comma, nulls, an empty text, a line
    // break inside a field, and a row of nulls alone.
    const std::string sql = "SELECT PROD_ID, NAME, QTY FROM PRODUCT UNION ALL "
                            "SELECT 'P3', '', 0 FROM RDB$DATABASE UNION ALL "
                            "SELECT 'P4', ASCII_CHAR(13) || ASCII_CHAR(10) || 'x\"', NULL FROM RDB$DATABASE "
                            "UNION ALL SELECT NULL, NULL, NULL FROM RDB$DATABASE ORDER BY 1";
    ASSERT_EQ(Run({"query", sql}), 0) << err_.str();
    // A copy, because the import below empties out_.
    const std::string printed = out_.str();
    // Checked apart from the round trip: if null and empty text were both printed as nothing, the
    // two outputs would still be equal.
    EXPECT_NE(printed.find("P3,\"\",0\r\n"), std::string::npos) << printed;
    const std::string csv = dir_->file("printed.csv");
    WriteFile(csv, printed);
    ASSERT_EQ(Run({"import", csv}), 0) << err_.str();
    // import prints the records it read as CSV, so equal text means that no value changed; the
    // record count goes to the error stream.
    EXPECT_EQ(out_.str(), printed);
    EXPECT_EQ(err_.str(), "5筆資料\n");
    // A one-field table whose row is null prints an empty line, and loads back.
    ASSERT_EQ(Run({"query", "SELECT CAST(NULL AS INTEGER) AS N FROM RDB$DATABASE"}), 0);
    const std::string single = out_.str();
    EXPECT_EQ(single, "N\r\n\r\n");
    WriteFile(csv, single);
    ASSERT_EQ(Run({"import", csv}), 0) << err_.str();
    EXPECT_EQ(out_.str(), single);
}

// One command line with its expected result. In the cases below, status 2 goes with arguments
// refused as wrong usage, and 1 with a command that failed on its file or its SQL.
struct StatusCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Only the start of the messages is compared, so "" accepts whatever is there.
    const char* errStart;
};

// Joins the database fixture to the parameter, so a case can run real queries.
class CliStatusTest : public CliTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(CliStatusTest, ExitsWithItsStatus) {
    EXPECT_EQ(Run(GetParam().args), GetParam().status);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(err_.str().rfind(GetParam().errStart, 0), 0u) << err_.str();
    // The marker is the password that SetUp writes, and some cases also use it in the name of
    // their output file. Neither may turn up in what the user sees.
    EXPECT_EQ(err_.str().find("NeverShown9"), std::string::npos);
    EXPECT_EQ(out_.str().find("NeverShown9"), std::string::npos);
}

// The option cases name files such as x.csv that no test here creates, and expect the complaint
// about the option, not about the file. The UPDATE in the last case matches no row, so the shared
// table stays as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliStatusTest,
    testing::Values(
        StatusCase{"help", {"--help"}, 0, ""},
        StatusCase{"no_arguments_given_to_the_runner", {}, 2, "usage: tabwell"},
        StatusCase{"unknown_command", {"frobnicate"}, 2, "tabwell: unknown command 'frobnicate'"},
        StatusCase{"missing_argument", {"query"}, 2, "tabwell: wrong number of arguments for query"},
        StatusCase{"sync_without_table", {"sync", "x.cds"}, 2, "tabwell: sync needs --table"},
        // A device has no end: refused before a byte is read.
        StatusCase{"import_device",
                   {"import", "/dev/zero"},
                   1,
                   "Cannot open file \"/dev/zero\". Not a regular file"},
        StatusCase{"discount_device",
                   {"discount", "/dev/zero"},
                   1,
                   "Cannot open file \"/dev/zero\". Not a regular file"},
        StatusCase{"xls_snapshot_device",
                   {"xls", "--snapshot", "/dev/zero", "NeverShown9.xls"},
                   1,
                   "Cannot open file \"/dev/zero\". Not a regular file"},
        StatusCase{"sync_device",
                   {"sync", "/dev/zero", "--table", "PRODUCT", "--key", "ID"},
                   1,
                   "Cannot open file \"/dev/zero\". Not a regular file"},
        StatusCase{"encoding_where_no_file_is_read",
                   {"query", "SELECT 1 FROM RDB$DATABASE", "--encoding", "BIG5"},
                   2,
                   "tabwell: --encoding applies to the CSV file of import"},
        StatusCase{"encoding_without_a_name",
                   {"import", "x.csv", "--encoding"},
                   2,
                   "tabwell: --encoding needs a character set name"},
        StatusCase{"separator_where_no_file_is_read",
                   {"export", "SELECT 1 FROM RDB$DATABASE", "NeverShown9.cds", "--separator", ";"},
                   2,
                   "tabwell: --separator applies to the CSV file of import"},
        StatusCase{"separator_of_two_characters",
                   {"import", "x.csv", "--separator", ";;"},
                   2,
                   "tabwell: --separator needs one character"},
        StatusCase{"separator_a_quote",
                   {"sync", "x.csv", "--table", "T", "--key", "K", "--separator", "\""},
                   2,
                   "tabwell: --separator needs one character"},
        StatusCase{"separator_without_one",
                   {"discount", "x.csv", "--separator"},
                   2,
                   "tabwell: --separator needs one character"},
        StatusCase{"server_error", {"query", "SELECT * FROM NOPE"}, 1, "SQL Server Error: "},
        StatusCase{"no_cursor",
                   {"query", "UPDATE PRODUCT SET QTY = QTY WHERE 1 = 0"},
                   1,
                   "SQLDataSet1: Cursor not returned from Query.\n"}),
    tabwell::test::CaseName());

TEST_F(CliTest, SeparatorNamedOrRefusedWithAHint) {
    const std::string semi = dir_->file("semi.csv");
    // The quoted field contains the separator itself, P2 has an empty second field, and the blank
    // last line must not become a third record.
    WriteFile(semi, "ID;NAME\r\nP1;\"rose; red\"\r\nP2;\r\n\r\n");
    EXPECT_EQ(Run({"import", semi}), 1);
    EXPECT_EQ(out_.str(), "");
    EXPECT_NE(err_.str().find("looks separated by \";\" rather than commas (read it so with --separator "
                              "\";\")"),
              std::string::npos)
        << err_.str();
    ASSERT_EQ(Run({"import", semi, "--separator", ";"}), 0) << err_.str();
    // Output is separated by commas whatever the input used, so "rose; red" no longer needs its
    // quotes.
    EXPECT_EQ(out_.str(), "ID,NAME\r\nP1,rose; red\r\nP2,\r\n");
    const std::string tabs = dir_->file("tabs.csv");
    WriteFile(tabs, "ID\tNAME\nP1\trose\n");
    EXPECT_EQ(Run({"import", tabs}), 1);
    // A tab would be invisible in the message, so the hint gives the word that the option accepts.
    EXPECT_NE(err_.str().find("(read it so with --separator tab)"), std::string::npos) << err_.str();
    // The option may also stand before the file name.
    ASSERT_EQ(Run({"import", "--separator", "tab", tabs}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "ID,NAME\r\nP1,rose\r\n");
    // The XLS export of a file read so.
    const std::string xls = dir_->file("tabs.XLS");
    EXPECT_EQ(Run({"xls", "--snapshot", tabs, xls, "--separator", "tab"}), 0) << err_.str();
    EXPECT_EQ(err_.str(), "1筆資料\nWrote 1 row to " + xls + "\n");
}

TEST_F(CliTest, XlsLimitPointsToXlsx) {
    std::string csv = "N\r\n";
    // Makes 65536 records, 0 to 65535. A worksheet has 65536 rows and the header takes one, so
    // this is the smallest table that does not fit.
    for (int i = 0; i < 65536; ++i)
        csv += std::to_string(i) + "\r\n";
    const std::string file = dir_->file("big.csv");
    WriteFile(file, csv);
    const std::string xls = dir_->file("big.XLS");
    EXPECT_EQ(Run({"xls", "--snapshot", file, xls}), 1);
    EXPECT_NE(
        err_.str().find("The worksheet format holds at most 65535 records; this table has 65536. Save it "
                        "as an XLSX workbook (a name ending in .xlsx), which holds 1048575"),
        std::string::npos)
        << err_.str();
    // The refusal must not leave an empty or partial workbook behind.
    EXPECT_FALSE(std::filesystem::exists(xls));
    EXPECT_EQ(Run({"xls", "--snapshot", file, dir_->file("big.xlsx")}), 0) << err_.str();
}

TEST_F(CliTest, HelpNamesEveryCommand) {
    Run({"--help"});
    // The strings are looked up one by one, so their order in the help text is free, and a failure
    // prints the missing one.
    for (const char* c :
         {"query SQL", "export SQL FILE", "import FILE", "sync FILE --table T", "xls (--sql SQL",
          "discount FILE", "push FILE --table T", "push --resume R.json", "revert R.json [--shop NAME]"})
        EXPECT_NE(out_.str().find(c), std::string::npos) << c;
}

TEST_F(CliTest, HelpNamesTheConnectionsFileACommandWouldRead) {
    // Written again to learn its path, which SetUp does not keep.
    const std::string file = WriteConnectionFile(*dir_, db_);
    EXPECT_EQ(Run({"--help"}), 0);
    // The line break right after the path rules out a "(not found)" ending.
    EXPECT_NE(out_.str().find("\nconnections file: " + file + "\n"), std::string::npos) << out_.str();
    // shops.ini is never created, so the help must name the path and say that it is missing.
    setenv("TABWELL_SHOPS_FILE", dir_->file("shops.ini").c_str(), 1);
    Run({"--help"});
    // Cleared so that the setting does not reach later tests in this process.
    unsetenv("TABWELL_SHOPS_FILE");
    EXPECT_NE(out_.str().find("\nshops file: " + dir_->file("shops.ini") + " (not found)\n"),
              std::string::npos)
        << out_.str();
    setenv("TABWELL_CONNECTION_FILE", dir_->file("absent.ini").c_str(), 1);
    Run({"--help"});
    EXPECT_NE(out_.str().find("\nconnections file: " + dir_->file("absent.ini") + " (not found)\n"),
              std::string::npos)
        << out_.str();
}

// connections and drivers are the contents of the two files, not their paths.
struct VersionCase {
    const char* name;
    const char* connections; // nullptr: no connections file
    const char* drivers;
    int status;
    const char* clientLine; // a pattern of stdout's second line; "" when there is none
    const char* err;
};

class CliVersionTest : public CliTest, public testing::WithParamInterface<VersionCase> {};

TEST_P(CliVersionTest, PrintsTheVersionAndTheClientLibrarys) {
    const VersionCase& c = GetParam();
    TempDir d;
    // Set after SetUp has run, so this path is the one in force. It is set even when the case
    // writes no file, which makes it name a missing one.
    setenv("TABWELL_CONNECTION_FILE", d.file("conn.ini").c_str(), 1);
    if (c.connections) WriteFile(d.file("conn.ini"), c.connections);
    WriteFile(d.file("drivers.ini"), c.drivers);
    setenv("TABWELL_DRIVER_FILE", d.file("drivers.ini").c_str(), 1);
    EXPECT_EQ(Run({"--version"}), c.status);
    const std::string first = std::string("tabwell ") + TABWELL_VERSION + "\n";
    // Must be an ASSERT: with shorter output, the substr below would throw out_of_range instead of
    // reporting a failure. The program's own version is expected first even in the cases where the
    // client library cannot be loaded.
    ASSERT_EQ(out_.str().substr(0, first.size()), first);
    const std::string rest = out_.str().substr(first.size());
    if (*c.clientLine)
        EXPECT_TRUE(std::regex_match(rest, std::regex(c.clientLine))) << rest;
    else
        EXPECT_EQ(rest, "");
    EXPECT_EQ(err_.str(), c.err);
}

// One section names the real client library, the other a file that does not exist, so the error
// text shows which section was chosen.
const char* const kVersionDrivers = "[Interbase]\nLibraryName=libfbclient.so.2\nVendorLib=libfbclient.so.2\n"
                                    "GetDriverFunc=fb_get_master_interface\n"
                                    "[Gone]\nLibraryName=libnothere.so\nVendorLib=libnothere.so\n"
                                    "GetDriverFunc=fb_get_master_interface\n";

// With no connections file the Interbase section is used. DriverName=Gone leads to the other
// section and its load error, and a drivers file with only [Other] leaves no library name at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliVersionTest,
    testing::Values(
        // A fresh installation: no connections file, the drivers file's Interbase section.
        VersionCase{"without_connections_file", nullptr, kVersionDrivers, 0,
                    "Firebird client [0-9]+\\.[0-9]+ \\(/[^ ]*libfbclient\\.so[^ ]*\\)\n", ""},
        VersionCase{"driver_the_connections_file_names", "[Larvex]\nDriverName=Gone\n", kVersionDrivers, 1,
                    "", "Firebird client: Unable to Load libnothere.so\n"},
        VersionCase{"no_driver_section", nullptr, "[Other]\nLibraryName=x\n", 1, "",
                    "Firebird client: SQLConnection1: DLL/Shared Library Name not Set\n"}),
    tabwell::test::CaseName());

} // namespace
