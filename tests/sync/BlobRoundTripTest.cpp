// What a BLOB column costs over a link: the same keyed runs (half the rows
// updates, half new) into a table whose note is a text BLOB and into one
// whose note is a VARCHAR, through a relay on the loopback that counts the
// conversation's turns. Each BLOB value read or written travels apart from
// its row; the turns each extra row adds must stay under the path's bound,
// so a BLOB column cannot quietly send its rows' writes or lookups back to
// one statement each.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/CaseName.h"
#include "support/DelayRelay.h"
#include "support/FbServerProcess.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

constexpr int kBlobTableRows = 400; // keys B00000.. B00399 in the table before each run

std::string BlobKey(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "B%05d", i);
    return b;
}

struct BlobCase {
    const char* name;
    bool dryRun;
    double mostPerRow; // round trips each extra row may add with the BLOB column
};

void PrintTo(const BlobCase& c, std::ostream* os) {
    *os << c.name;
}

class BlobRoundTripTest : public testing::TestWithParam<BlobCase> {
protected:
    void SetUp() override {
        if (!FbServerProcess::Installed()) GTEST_SKIP() << "the Firebird server is not installed";
        server_ = std::make_unique<FbServerProcess>();
        relay_ = std::make_unique<DelayRelay>(server_->Port(), std::chrono::microseconds(0));
    }

    /// The round trips of the case's run over `rows` snapshot rows into a
    /// fresh table (the note a BLOB when `blob`), the connect included;
    /// checks what the run found or wrote.
    long RoundTripsOf(int rows, bool blob) {
        TempDir dir;
        std::string db = dir.file("blob.fdb");
        const std::string note = blob ? "BLOB SUB_TYPE TEXT" : "VARCHAR(200)";
        CreateDatabase(db, "CREATE TABLE T (ID VARCHAR(10) NOT NULL PRIMARY KEY, QTY INTEGER, NOTE " + note +
                               ");\nSET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
                               std::to_string(kBlobTableRows) +
                               ") DO BEGIN INSERT INTO T VALUES ('B' || LPAD(:I, 5, '0'), :I, 'before ' || "
                               ":I); I = I + 1; END END^\nSET TERM ; ^\n");
        std::filesystem::permissions(db, std::filesystem::perms::all);
        WriteConnectionFile(dir, "127.0.0.1/" + std::to_string(relay_->Port()) + ":" + db,
                            {std::string("Password=") + FbServerProcess::Password()});
        std::vector<std::vector<Variant>> snapshot;
        for (int n = 0; n < rows; ++n)
            snapshot.push_back(
                {S(BlobKey(kBlobTableRows - rows / 2 + n)), I(n), S("blob note " + std::to_string(n))});
        TabwellComponents c;
        FillTable(c.ClientDataSet2,
                  {Def("ID", FieldType::String, 10), Def("QTY", FieldType::Integer),
                   blob ? Def("NOTE", FieldType::Memo) : Def("NOTE", FieldType::String, 200)},
                  snapshot);
        RecordingUi ui;
        SyncOptions o;
        o.Table = "T";
        o.Key1 = "ID";
        o.DryRun = GetParam().dryRun;
        o.CommitEvery = 1000;
        relay_->ResetCounts();
        SyncResult r = RunSync(c, o, ui);
        c.SQLConnection1.Close();
        const long trips = relay_->RoundTrips();
        EXPECT_EQ(r.Refused, 0);
        if (o.DryRun) {
            EXPECT_EQ(r.ToInsert, rows / 2);
            EXPECT_EQ(r.ToUpdate, rows - rows / 2);
            EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T WHERE NOTE STARTING WITH 'blob note '"), "0;");
        } else {
            EXPECT_EQ(r.Written, rows);
            EXPECT_EQ(QueryRows("SELECT COUNT(*), SUM(QTY) FROM T WHERE NOTE STARTING WITH 'blob note '"),
                      std::to_string(rows) + "," + std::to_string(rows * (rows - 1) / 2) + ";");
        }
        return trips;
    }

    std::unique_ptr<FbServerProcess> server_;
    std::unique_ptr<DelayRelay> relay_;
};

TEST_P(BlobRoundTripTest, ExtraRowsWithABlobCostAtMostTheirShare) {
    constexpr int kFew = 20, kMany = 220;
    double perRow[2];
    for (bool blob : {false, true}) {
        long few = RoundTripsOf(kFew, blob);
        long many = RoundTripsOf(kMany, blob);
        EXPECT_GT(few, 0) << "the run went through the relay";
        perRow[blob] = static_cast<double>(many - few) / (kMany - kFew);
        std::printf("[ round trips ] %s, the note a %s: %d rows %ld, %d rows %ld: %.2f a row\n",
                    GetParam().name, blob ? "BLOB" : "VARCHAR", kFew, few, kMany, many, perRow[blob]);
    }
    std::printf("[ round trips ] %s: the BLOB column adds %.2f a row\n", GetParam().name,
                perRow[1] - perRow[0]);
    std::fflush(stdout); // else the next test's server process, forked, writes these lines again
    EXPECT_LE(perRow[1], GetParam().mostPerRow);
}

INSTANTIATE_TEST_SUITE_P(Paths, BlobRoundTripTest,
                         testing::Values(
                             // A found row's BLOB is read to compare it: opened and its segments fetched.
                             BlobCase{"dry_run", true, 1.2},
                             // Each value written is created, sent and closed; an update also reads the old.
                             BlobCase{"keyed_commit_every", false, 3.5}),
                         tabwell::test::CaseName());

} // namespace
