// The sync and revert commands of the command line, on the embedded engine.
#include <gtest/gtest.h>

#include <sstream>

#include "app/core/Cli.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

class SyncCliTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("cli.fdb");
        CreateDatabase(db_, "CREATE TABLE T (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20));"
                            "INSERT INTO T VALUES ('A', 'old a');"
                            "INSERT INTO T VALUES ('B', 'old b');");
        WriteConnectionFile(dir_, db_);
        snap_ = dir_.file("week.cds");
        TClientDataSet ds("ClientDataSet2");
        FillTable(ds, {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
                  {{S("A"), S("new a")}, {S("C"), S("new c")}});
        ds.SaveToFile(snap_);
    }
    int Run(std::vector<std::string> args) {
        out_.str("");
        err_.str("");
        return RunCommandLine(args, out_, err_);
    }
    TempDir dir_;
    std::string db_, snap_;
    std::ostringstream out_, err_;
};

TEST_F(SyncCliTest, NoComparisonNotConfirmedSaysNothingWasWritten) {
    EXPECT_EQ(Run({"sync", snap_, "--table", "T", "--no-compare"}), 1);
    EXPECT_NE(err_.str().find("nothing written"), std::string::npos) << err_.str();
    EXPECT_NE(err_.str().find("--yes"), std::string::npos) << err_.str();
    EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T"), "2;");
}

TEST_F(SyncCliTest, DryRunPrintsCountsAndDifferences) {
    EXPECT_EQ(Run({"sync", snap_, "--table", "T", "--key", "ID", "--dry-run"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "1 to insert, 1 to update, 0 unchanged\nA: NAME old a → new a\n");
    EXPECT_EQ(Run({"sync", snap_, "--table", "T", "--no-compare", "--dry-run"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "2 to insert\n");
    EXPECT_EQ(QueryRows("SELECT ID, NAME FROM T ORDER BY ID"), "A,old a;B,old b;");
}

TEST_F(SyncCliTest, UndoFileAndRevert) {
    std::string undo = dir_.file("undo.cds");
    EXPECT_EQ(Run({"sync", snap_, "--table", "T", "--key", "ID", "--undo", undo, "--commit-every", "10"}), 0)
        << err_.str();
    EXPECT_EQ(QueryRows("SELECT ID, NAME FROM T ORDER BY ID"), "A,new a;B,old b;C,new c;");
    EXPECT_EQ(Run({"revert", undo}), 0) << err_.str();
    EXPECT_EQ(err_.str(), "revert finished: 1 row restored, 1 row deleted, 0 rows left.\n");
    EXPECT_EQ(QueryRows("SELECT ID, NAME FROM T ORDER BY ID"), "A,old a;B,old b;");
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* err;
};

class SyncUsageTest : public SyncCliTest, public testing::WithParamInterface<UsageCase> {};

TEST_P(SyncUsageTest, IsAUsageError) {
    std::vector<std::string> args = GetParam().args;
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err_.str().rfind(GetParam().err, 0), 0u) << err_.str();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncUsageTest,
    testing::Values(
        UsageCase{"commit_every_zero",
                  {"sync", "x.cds", "--table", "T", "--key", "ID", "--commit-every", "0"},
                  "tabwell: --commit-every needs"},
        UsageCase{"commit_every_text",
                  {"sync", "x.cds", "--table", "T", "--key", "ID", "--commit-every", "x"},
                  "tabwell: --commit-every needs"},
        UsageCase{"empty_rejects",
                  {"sync", "x.cds", "--table", "T", "--key", "ID", "--rejects", ""},
                  "tabwell: --rejects needs a file name"},
        UsageCase{"empty_table",
                  {"sync", "x.cds", "--table", "", "--key", "ID"},
                  "tabwell: --table must not be empty"},
        UsageCase{"empty_first_key",
                  {"sync", "x.cds", "--table", "T", "--key", "", "--key", "ID"},
                  "tabwell: --key must not be empty"},
        UsageCase{"empty_second_key",
                  {"sync", "x.cds", "--table", "T", "--key", "ID", "--key", ""},
                  "tabwell: --key must not be empty"},
        UsageCase{
            "empty_file", {"sync", "", "--table", "T", "--key", "ID"}, "tabwell: FILE must not be empty"},
        UsageCase{"revert_without_file", {"revert"}, "tabwell: wrong number of arguments for revert"}),
    tabwell::test::CaseName());

} // namespace
