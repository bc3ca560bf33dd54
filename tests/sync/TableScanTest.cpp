// A keyed run reads the rows its keys find, never the whole table: the
// engine's count of records read in table order (a scan), taken around the
// run by another attachment, stays far below the table's size. Learning the
// table's columns with a false WHERE once read every row of it.
#include <gtest/gtest.h>

#include "firebird/Components.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

constexpr int kScanTableRows = 5000;

struct ScanCase {
    const char* name;
    bool dryRun;
    int commitEvery;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class TableScanTest : public testing::TestWithParam<ScanCase> {};

// Records the database's attachments have read in table order so far.
long long ScanReads() {
    const std::string v = QueryRows("SELECT CAST(r.MON$RECORD_SEQ_READS AS BIGINT) FROM MON$DATABASE d"
                                    " JOIN MON$RECORD_STATS r ON r.MON$STAT_ID = d.MON$STAT_ID");
    return std::stoll(v);
}

TEST_P(TableScanTest, KeyedRunReadsFoundRowsNotTheTable) {
    TempDir dir;
    const std::string db = dir.file("scan.fdb");
    CreateDatabase(db, "CREATE TABLE T (ID VARCHAR(10) NOT NULL PRIMARY KEY, QTY INTEGER);\n"
                       "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
                           std::to_string(kScanTableRows) +
                           ") DO BEGIN INSERT INTO T VALUES ('S' || LPAD(:I, 5, '0'), :I); I = I + 1; END "
                           "END^\nSET TERM ; ^\n");
    WriteConnectionFile(dir, db);
    // Keeps the database open, so that its counters run on between attachments.
    TabwellComponents keep;
    keep.SQLConnection1.Open();
    // Ten keys the table has, spread over it, and ten it lacks.
    std::vector<std::vector<Variant>> rows;
    for (int i = 0; i < 20; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "S%05d", i < 10 ? i * 499 : kScanTableRows + i);
        rows.push_back({S(key), I(-i - 1)});
    }
    TabwellComponents c;
    FillTable(c.ClientDataSet2, {Def("ID", FieldType::String, 10), Def("QTY", FieldType::Integer)}, rows);
    SyncOptions o;
    o.Table = "T";
    o.Key1 = "ID";
    o.DryRun = GetParam().dryRun;
    o.CommitEvery = GetParam().commitEvery;
    RecordingUi ui;
    const long long before = ScanReads();
    SyncResult r = RunSync(c, o, ui);
    const long long scanned = ScanReads() - before;
    if (o.DryRun) {
        EXPECT_EQ(r.ToUpdate, 10);
        EXPECT_EQ(r.ToInsert, 10);
    } else {
        EXPECT_EQ(r.Written, 20);
        EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T WHERE QTY < 0"), "20;");
    }
    // The lookups read one row of RDB$DATABASE a key, the counters' own queries a few more.
    EXPECT_LT(scanned, kScanTableRows / 10) << "records read in table order during the run";
}

INSTANTIATE_TEST_SUITE_P(Runs, TableScanTest,
                         testing::Values(ScanCase{"dry_run", true, 1}, ScanCase{"commit_every", false, 1000},
                                         ScanCase{"row_by_row", false, 1}),
                         tabwell::test::CaseName());

} // namespace
