// Three keyed runs at once through the Firebird server into one table with
// overlapping keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

using QuietUi = tabwell::test::RecordingUi;

constexpr int kKeys = 1500;
constexpr int kRuns = 3;

std::string Key(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "K%05d", i);
    return b;
}

struct SideBySideCase {
    const char* name;
    bool waitOnLocks;
};

class SideBySideTest : public testing::TestWithParam<SideBySideCase> {
protected:
    void SetUp() override {
        password_ = SysdbaPassword();
        if (password_.empty()) GTEST_SKIP() << "the Firebird server is not installed";
    }
    std::string password_;
};

TEST_P(SideBySideTest, EveryRowIsWrittenWholeOrReported) {
    TempDir dir;
    std::string db = dir.file("side.fdb");
    std::string ddl =
        "CREATE TABLE T (ID VARCHAR(10) NOT NULL PRIMARY KEY, RUN_NO INTEGER, QTY INTEGER, NOTE "
        "VARCHAR(20));\n"
        "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
        std::to_string(kKeys / 2) +
        ") DO BEGIN INSERT INTO T VALUES ('K' || LPAD(:I, 5, '0'), -1, -1, 'before'); I = I + 1; END END^\n"
        "SET TERM ; ^\n";
    CreateDatabase(db, ddl);
    std::filesystem::permissions(db, std::filesystem::perms::all);
    WriteConnectionFile(
        dir, "localhost:" + db,
        {"Password=" + password_, std::string("WaitOnLocks=") + (GetParam().waitOnLocks ? "True" : "False")});

    // Every run writes every key, in the same order, with values of its own.
    std::vector<SyncResult> results(kRuns);
    std::vector<std::string> errors(kRuns);
    std::vector<std::thread> threads;
    for (int r = 0; r < kRuns; ++r) {
        threads.emplace_back([&, r] {
            try {
                TabwellComponents c;
                std::vector<std::vector<Variant>> rows;
                for (int n = 0; n < kKeys; ++n) {
                    int i = n;
                    rows.push_back({S(Key(i)), I(r), I(r * 100000 + i), S("run " + std::to_string(r))});
                }
                FillTable(c.ClientDataSet2,
                          {Def("ID", FieldType::String, 10), Def("RUN_NO", FieldType::Integer),
                           Def("QTY", FieldType::Integer), Def("NOTE", FieldType::String, 20)},
                          rows);
                QuietUi ui;
                SyncOptions o;
                o.Table = "T";
                o.Key1 = "ID";
                results[r] = RunSync(c, o, ui);
            } catch (const std::exception& e) {
                errors[r] = e.what();
            }
        });
    }
    for (auto& t : threads)
        t.join();

    int refused = 0;
    for (int r = 0; r < kRuns; ++r) {
        SCOPED_TRACE("run " + std::to_string(r));
        EXPECT_EQ(errors[r], "");
        EXPECT_TRUE(results[r].Reached);
        EXPECT_EQ(results[r].Written + results[r].Refused, kKeys);
        for (const auto& f : results[r].Refusals)
            EXPECT_FALSE(f.Text.empty()) << "row " << f.Row;
        refused += results[r].Refused;
    }
    if (GetParam().waitOnLocks) EXPECT_EQ(refused, 0) << "rows refused for the moment are written again";
    // Every key once, every row as one run wrote it (no mixture of two runs' values).
    EXPECT_EQ(QueryRows("SELECT COUNT(*), COUNT(DISTINCT ID) FROM T"),
              std::to_string(kKeys) + "," + std::to_string(kKeys) + ";");
    EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T WHERE RUN_NO < 0 OR QTY <> RUN_NO * 100000 + "
                        "CAST(SUBSTRING(ID FROM 2) AS INTEGER) "
                        "OR NOTE <> 'run ' || RUN_NO"),
              GetParam().waitOnLocks ? "0;" : QueryRows("SELECT COUNT(*) FROM T WHERE RUN_NO < 0"));
    std::printf("[ side by side ] WaitOnLocks=%s: refused %d/%d/%d, retried %d/%d/%d\n",
                GetParam().waitOnLocks ? "True" : "False", results[0].Refused, results[1].Refused,
                results[2].Refused, results[0].Retried, results[1].Retried, results[2].Retried);
}

INSTANTIATE_TEST_SUITE_P(Locks, SideBySideTest,
                         testing::Values(SideBySideCase{"wait", true}, SideBySideCase{"no_wait", false}),
                         tabwell::test::CaseName());

} // namespace
