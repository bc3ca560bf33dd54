// The command line's file names: the ".cds" / ".XLS" rules applied to the
// full path of a relative name, ".xlsx" for a workbook, what export and xls
// print, and an empty name refused as a usage error.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "app/core/Cli.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Runs the command line in-process through Run and checks the exit code, the error stream and the
// file left on disk. SetUpTestSuite builds one small database for a suite, and SetUp writes a
// connection file for it and notes the current folder. A test then makes a fresh folder current,
// so that relative names resolve there, and TearDown goes back. The current folder and the statics
// belong to the process, so these tests cannot run side by side on threads.
class CliFiles : public testing::Test {
protected:
    // The queries here leave PRODUCT as it is, so one database does for a suite. A suite of a
    // derived class, such as CliNames, runs this again and gets its own in the same statics.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("cli.fdb");
        CreateDatabase(db_, "CREATE TABLE PRODUCT (PROD_ID VARCHAR(10), QTY INTEGER);"
                            "INSERT INTO PRODUCT VALUES ('P1', 3);"
                            "INSERT INTO PRODUCT VALUES ('P2', NULL);");
    }
    static void TearDownTestSuite() { delete dir_; }
    void SetUp() override {
        WriteConnectionFile(*dir_, db_);
        // Taken before the test body moves the process to its own folder; TearDown needs it even
        // when an ASSERT ends the body early.
        saved_ = std::filesystem::current_path();
    }
    void TearDown() override { std::filesystem::current_path(saved_); }
    // Empties both streams first, so that a comparison of the whole error text sees this run
    // alone.
    int Run(std::vector<std::string> args) {
        out_.str("");
        err_.str("");
        return RunCommandLine(args, out_, err_);
    }
    static TempDir* dir_;
    static std::string db_;
    std::filesystem::path saved_;
    std::ostringstream out_, err_;
};
TempDir* CliFiles::dir_;
std::string CliFiles::db_;

const std::string Sql = "SELECT * FROM PRODUCT ORDER BY PROD_ID";

struct CliNameCase {
    const char* name;
    const char* folder; // the current folder, under a fresh one
    std::vector<std::string> args;
    const char* written; // relative to the fresh folder
    const char* magic;   // the file's first bytes
};
void PrintTo(const CliNameCase& c, std::ostream* os) {
    *os << c.name;
}

// CliFiles is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class CliNames : public CliFiles, public testing::WithParamInterface<CliNameCase> {};

TEST_P(CliNames, WriteTheNameTheRuleGivesAndSayWhere) {
    const CliNameCase& c = GetParam();
    TempDir work;
    const std::filesystem::path cwd = work.path() / c.folder;
    std::filesystem::create_directories(cwd);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(Run(c.args), 0) << err_.str();
    const std::string written = (work.path() / c.written).lexically_normal().string();
    ASSERT_TRUE(std::filesystem::is_regular_file(written)) << err_.str();
    // An empty magic compares two empty strings, so the cases that have one check the name and not
    // the contents.
    EXPECT_EQ(ReadFile(written).substr(0, std::string(c.magic).size()), c.magic);
    EXPECT_EQ(err_.str(), "Wrote 2 rows to " + written + "\n");
}

// Letter case counts for ".XLS": "x.xls" becomes "x.xls.XLS", while "book.XlsX" is kept. Nothing
// creates the folder "sub", so "sub/../week.cds.xml" has to be reduced to "week.cds.xml" before
// the file is opened.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliNames,
    testing::Values(
        CliNameCase{"ExportGetsCds", ".", {"export", Sql, "week"}, "week.cds", ""},
        // The folder's ".cds" counts for a relative name as for a full path.
        CliNameCase{"ExportInACdsFolderKeepsTheName", "old.cds", {"export", Sql, "week"}, "old.cds/week", ""},
        CliNameCase{"ExportXmlForm", ".", {"export", Sql, "sub/../week.cds.xml"}, "week.cds.xml", "<?xml"},
        CliNameCase{"XlsGetsXls", ".", {"xls", "--sql", Sql, "report"}, "report.XLS", "\x09\x08"},
        CliNameCase{"LowerCaseXlsIsNotTheRule", ".", {"xls", "--sql", Sql, "x.xls"}, "x.xls.XLS", "\x09\x08"},
        CliNameCase{
            "XlsInAnXlsFolderKeepsTheName", "old.XLS", {"xls", "--sql", Sql, "r"}, "old.XLS/r", "\x09\x08"},
        CliNameCase{"XlsxTakenAsItIs", ".", {"xls", "--sql", Sql, "book.XlsX"}, "book.XlsX", "PK"}),
    tabwell::test::CaseName());

struct EmptyCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;
};
void PrintTo(const EmptyCase& c, std::ostream* os) {
    *os << c.name;
}

class CliEmptyName : public CliFiles, public testing::WithParamInterface<EmptyCase> {};

TEST_P(CliEmptyName, IsAUsageError) {
    TempDir work;
    std::filesystem::current_path(work.path());
    EXPECT_EQ(Run(GetParam().args), 2);
    // rfind from position 0 is a starts-with test, so the rest of the usage text may change
    // without breaking this.
    EXPECT_EQ(err_.str().rfind(std::string("tabwell: ") + GetParam().message + "\nusage: tabwell", 0), 0u)
        << err_.str();
    EXPECT_TRUE(std::filesystem::is_empty(work.path())); // no hidden ".cds" or ".XLS"
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliEmptyName,
    testing::Values(EmptyCase{"Export", {"export", Sql, ""}, "FILE must not be empty"},
                    EmptyCase{"Import", {"import", ""}, "FILE must not be empty"},
                    EmptyCase{"Discount", {"discount", ""}, "FILE must not be empty"},
                    EmptyCase{"XlsOut", {"xls", "--sql", Sql, ""}, "OUT must not be empty"},
                    EmptyCase{"XlsSnapshot", {"xls", "--snapshot", "", "out"}, "FILE must not be empty"}),
    tabwell::test::CaseName());

// RDB$DATABASE holds one row, hence the singular "1 row". The column left empty is reported ahead
// of the count, and the exit code is still 0.
TEST_F(CliFiles, XlsSaysWhichCellsItCouldNotHold) {
    TempDir work;
    std::filesystem::current_path(work.path());
    ASSERT_EQ(
        Run({"xls", "--sql", "SELECT CAST('x' AS BLOB SUB_TYPE 0) AS PHOTO FROM RDB$DATABASE", "b.xlsx"}), 0)
        << err_.str();
    EXPECT_EQ(err_.str(), "Binary columns left empty: PHOTO\nWrote 1 row to " + work.file("b.xlsx") + "\n");
}

} // namespace
