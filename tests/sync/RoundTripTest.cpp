// What each path costs in round trips over a link: runs through the
// server, behind a relay on the loopback that counts the conversation's
// turns. Each path runs over a short and a long snapshot; the turns the
// extra rows add, per row, must stay under the path's bound, so a return to
// a statement per row fails here and not only in a benchmark.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "app/core/Commands.h"
#include "support/CaseName.h"
#include "support/DelayRelay.h"
#include "support/FbServerProcess.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/Journal.h"
#include "sync/core/Revert.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

constexpr int kTableRows = 400; // keys K00000.. K00399 in the table before each run

std::string LinkKey(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "K%05d", i);
    return b;
}

enum class LinkPath {
    DryRun,
    Keyed,
    KeyedBlob,
    KeyedUndo,
    KeyedBatched,
    KeyedBatchedUndo,
    NoCompareBatchedUndo,
    RevertOfBatched,
    NoCompare,
    NoCompareBlob,
    NoCompareUndo,
    NoCompareBatched,
    Discount
};

struct LinkCase {
    const char* name;
    LinkPath path;
    double mostPerRow; // round trips each extra row may add
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class RoundTripTest : public testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override {
        if (!FbServerProcess::Installed()) GTEST_SKIP() << "the Firebird server is not installed";
        server_ = std::make_unique<FbServerProcess>();
        relay_ = std::make_unique<DelayRelay>(server_->Port(), std::chrono::microseconds(0));
    }

    /// A fresh database with the table, a connections file reaching it
    /// through the relay; gives the round trips of the path over `rows`
    /// snapshot rows (half of them keys the table has, half new), the
    /// connect included.
    long RoundTripsOf(int rows) {
        TempDir dir;
        std::string db = dir.file("link.fdb");
        std::string fill =
            "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
            std::to_string(kTableRows) +
            ") DO BEGIN INSERT INTO T VALUES ('K' || LPAD(:I, 5, '0'), :I, 'before'); "
            "INSERT INTO TB VALUES ('K' || LPAD(:I, 5, '0'), :I, 'before'); "
            "INSERT INTO PRODUCT VALUES ('K' || LPAD(:I, 5, '0'), 'N', 0); I = I + 1; END END^\n"
            "SET TERM ; ^\n";
        CreateDatabase(
            db,
            "CREATE TABLE T (ID VARCHAR(10) NOT NULL PRIMARY KEY, QTY INTEGER, NOTE VARCHAR(20));\n"
            "CREATE TABLE TB (ID VARCHAR(10) NOT NULL PRIMARY KEY, QTY INTEGER, NOTE BLOB SUB_TYPE TEXT);\n"
            "CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, ADV_MON_DIS_YN "
            "CHAR(1), ADV_MON_DIS NUMERIC(9,2));\n" +
                fill);
        std::filesystem::permissions(db, std::filesystem::perms::all);
        WriteConnectionFile(dir, "127.0.0.1/" + std::to_string(relay_->Port()) + ":" + db,
                            {std::string("Password=") + FbServerProcess::Password()});
        relay_->ResetCounts();
        TabwellComponents c;
        std::vector<std::vector<Variant>> snapshot;
        const LinkPath path = GetParam().path;
        long trips = 0;
        for (int n = 0; n < rows; ++n) {
            // The first half updates, the second inserts; without keys, every row is new.
            const bool noCompare = path == LinkPath::NoCompare || path == LinkPath::NoCompareBlob ||
                                   path == LinkPath::NoCompareUndo || path == LinkPath::NoCompareBatched ||
                                   path == LinkPath::NoCompareBatchedUndo;
            int key = noCompare ? kTableRows + n : kTableRows - rows / 2 + n;
            if (path == LinkPath::Discount)
                snapshot.push_back({S(LinkKey(n)), S("Y"), Variant::FromCurrency(10000 + n)});
            else
                snapshot.push_back({S(LinkKey(key)), I(n), S("link " + std::to_string(n))});
        }
        if (path == LinkPath::Discount) {
            FieldDef dis = Def("ADV_MON_DIS", FieldType::Fixed);
            dis.Scale = 2;
            FillTable(
                c.ClientDataSet2,
                {Def("PROD_ID", FieldType::String, 10), Def("ADV_MON_DIS_YN", FieldType::String, 1), dis},
                snapshot);
            DiscountCommand(c);
            trips = relay_->RoundTrips();
            EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM PRODUCT WHERE ADV_MON_DIS_YN = 'Y'"),
                      std::to_string(rows) + ";");
        } else {
            // A BLOB travels apart from its row.
            const bool blob = path == LinkPath::KeyedBlob || path == LinkPath::NoCompareBlob;
            FillTable(c.ClientDataSet2,
                      {Def("ID", FieldType::String, 10), Def("QTY", FieldType::Integer),
                       blob ? Def("NOTE", FieldType::Memo) : Def("NOTE", FieldType::String, 20)},
                      snapshot);
            RecordingUi ui;
            SyncOptions o;
            o.Table = blob ? "TB" : "T";
            o.Key1 = "ID";
            o.DryRun = path == LinkPath::DryRun;
            o.NoCompare = path == LinkPath::NoCompare || path == LinkPath::NoCompareBlob ||
                          path == LinkPath::NoCompareUndo || path == LinkPath::NoCompareBatched ||
                          path == LinkPath::NoCompareBatchedUndo;
            const bool batchedUndo = path == LinkPath::KeyedBatchedUndo ||
                                     path == LinkPath::NoCompareBatchedUndo ||
                                     path == LinkPath::RevertOfBatched;
            const bool undo = batchedUndo || path == LinkPath::KeyedUndo || path == LinkPath::NoCompareUndo;
            if (path == LinkPath::KeyedBatched || path == LinkPath::NoCompareBatched || batchedUndo)
                o.CommitEvery = 1000;
            if (undo) o.UndoFile = dir.file("run.undo");
            SyncResult r = RunSync(c, o, ui);
            c.SQLConnection1.Close();
            trips = relay_->RoundTrips();
            EXPECT_EQ(r.Refused, 0);
            if (o.DryRun) {
                EXPECT_EQ(r.ToInsert, rows / 2);
                EXPECT_EQ(r.ToUpdate, rows - rows / 2);
            } else {
                EXPECT_EQ(r.Written, rows);
                EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM " + o.Table + " WHERE NOTE STARTING WITH 'link '"),
                          std::to_string(rows) + ";");
            }
            if (undo) {
                // Every written row is on record, as the table holds it.
                JournalContents j = ReadJournal(o.UndoFile);
                EXPECT_EQ(j.ChangeCount(), rows);
                // Counted for revert alone: the run's journal put back, the connect included.
                relay_->ResetCounts();
                RevertResult back = RevertSync(c, o.UndoFile);
                c.SQLConnection1.Close();
                if (path == LinkPath::RevertOfBatched) trips = relay_->RoundTrips();
                EXPECT_EQ(back.Restored + back.Deleted, rows);
                EXPECT_EQ(back.Refused, 0);
                EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T WHERE NOTE STARTING WITH 'link '"), "0;");
                EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T"), std::to_string(kTableRows) + ";");
            }
        }
        return trips;
    }

    std::unique_ptr<FbServerProcess> server_;
    std::unique_ptr<DelayRelay> relay_;
};

TEST_P(RoundTripTest, ExtraRowsCostAtMostTheirShare) {
    constexpr int kFew = 20, kMany = 220;
    long few = RoundTripsOf(kFew);
    long many = RoundTripsOf(kMany);
    double perRow = static_cast<double>(many - few) / (kMany - kFew);
    std::printf("[ round trips ] %s: %d rows %ld, %d rows %ld: %.2f a row\n", GetParam().name, kFew, few,
                kMany, many, perRow);
    EXPECT_GT(few, 0) << "the run went through the relay";
    EXPECT_LE(perRow, GetParam().mostPerRow);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RoundTripTest,
    testing::Values(LinkCase{"dry_run", LinkPath::DryRun, 0.05},
                    // A transaction a row: one statement writes and commits
                    // each row (keys still looked up many at a time).
                    LinkCase{"keyed", LinkPath::Keyed, 1.1},
                    // With a journal: the write returning the row as stored,
                    // then the commit, after the journal is on disk.
                    LinkCase{"keyed_undo", LinkPath::KeyedUndo, 2.1},
                    // A BLOB value is made on the server before its row's
                    // statement (2 round trips); the lookup reads the BLOB
                    // of each row it finds (2 more, for half the rows).
                    LinkCase{"keyed_blob", LinkPath::KeyedBlob, 4.1},
                    LinkCase{"keyed_commit_every", LinkPath::KeyedBatched, 0.1},
                    LinkCase{"keyed_commit_every_undo", LinkPath::KeyedBatchedUndo, 0.1},
                    LinkCase{"no_compare_commit_every_undo", LinkPath::NoCompareBatchedUndo, 0.1},
                    LinkCase{"revert_of_commit_every_undo", LinkPath::RevertOfBatched, 0.1},
                    LinkCase{"no_compare", LinkPath::NoCompare, 1.1},
                    LinkCase{"no_compare_undo", LinkPath::NoCompareUndo, 2.1},
                    LinkCase{"no_compare_blob", LinkPath::NoCompareBlob, 3.1},
                    LinkCase{"no_compare_commit_every", LinkPath::NoCompareBatched, 0.1},
                    LinkCase{"discount", LinkPath::Discount, 0.1}),
    tabwell::test::CaseName());

} // namespace
