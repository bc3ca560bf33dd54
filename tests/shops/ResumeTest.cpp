// A push killed (SIGKILL) at each point of a shop's run, then resumed:
// every shop holds the snapshot once, nothing lost and nothing doubled, also
// for a push without comparison into a table without a key; then the
// report's revert puts every shop back as it was.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "shops/PushReport.h"
#include "shops/ShopFixture.h"
#include "support/CaseName.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

struct KillCase {
    const char* name;
    const char* killAt; // TABWELL_TEST_KILL_AT: the point, and its n-th time in the process
    bool noCompare;
    int commitEvery;
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

/// Shops pushed to by the program itself, in a process of its own.
class CliShopsFixture : public ShopsFixture {
protected:
    /// Runs the program in the test's folder; gives its wait status.
    int Tabwell(const std::string& arguments, const std::string& env = "") {
        int status = -1;
        CommandOutput("cd " + dir_.path().string() + " && XDG_DATA_HOME=" + dir_.file("data") + " " + env +
                          " " + TABWELL_BINARY_DIR + "/tabwell " + arguments + " >>" + dir_.file("out.txt") +
                          " 2>&1",
                      &status);
        return status;
    }
    std::string Said() { return ReadFile(dir_.file("out.txt")); }
};

class PushResumeTest : public CliShopsFixture, public testing::WithParamInterface<KillCase> {};

TEST_P(PushResumeTest, KilledThenResumedEveryShopHoldsTheSnapshotOnce) {
    const KillCase& c = GetParam();
    const std::string table = c.noCompare ? "LOG_ITEMS" : "ITEMS";
    if (c.noCompare) Exec("north1", "INSERT INTO LOG_ITEMS VALUES ('X1', 'theirs', 5);");
    snapshot_.SaveToFile(dir_.file("items.cds"));
    const std::string push =
        "push items.cds --shops shops.ini --shop north1 --shop north2 --jobs 1 --table " + table +
        (c.noCompare ? " --no-compare --yes" : " --key ID") + " --commit-every " +
        std::to_string(c.commitEvery) + " --report r.json";
    int status = Tabwell(push, std::string("TABWELL_TEST_KILL_AT=") + c.killAt);
    // Killed itself, or the shell that ran it says so (128 + the signal).
    const bool killedSelf = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                            (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    ASSERT_TRUE(killedSelf) << "not killed at " << c.killAt << "\n" << Said();
    PushReport killed = ReadReport(dir_.file("r.json"));
    ASSERT_EQ(killed.Shops.size(), 2u);
    EXPECT_NE(killed.Shops[1].State, ShopState::Done) << "the report said done before the shop ended";

    status = Tabwell("push --resume r.json --yes");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << Said();
    PushReport resumed = ReadReport(dir_.file("r.json"));
    for (const ShopOutcome& s : resumed.Shops)
        EXPECT_EQ(s.State, ShopState::Done) << s.Shop << ": " << s.Message;
    // Inside each engine: every snapshot row as the snapshot has it, and no row twice.
    const int north1Before = c.noCompare ? 1 : 0; // K001, K002 are snapshot keys: updated, not added
    EXPECT_EQ(SnapshotRowsIn("north1", kRows, table),
              std::to_string(kRows) + "," + std::to_string(kRows + north1Before) + ";");
    EXPECT_EQ(SnapshotRowsIn("north2", kRows, table),
              std::to_string(kRows) + "," + std::to_string(kRows) + ";");
    EXPECT_EQ(ShopRows("north1", "SELECT COUNT(DISTINCT ID) FROM " + table),
              std::to_string(kRows + north1Before) + ";");

    // Every run of the push undone, the last first.
    status = Tabwell("revert r.json");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << Said();
    if (c.noCompare) {
        EXPECT_EQ(ShopRows("north1", "SELECT ID, NAME, PRICE FROM LOG_ITEMS"), "X1,theirs,5;");
    } else {
        EXPECT_EQ(ShopRows("north1", "SELECT ID, NAME, PRICE FROM ITEMS ORDER BY ID"),
                  "K001,old,1;K002,n2,20;");
    }
    EXPECT_EQ(ShopRows("north2", "SELECT COUNT(*) FROM " + table), "0;");
}

// With --jobs 1 the shops run one after the other in file order: north1's
// 50 rows first, then north2's. A keyed run writes all 50 of north1's (one
// as it was).
INSTANTIATE_TEST_SUITE_P(Points, PushResumeTest,
                         testing::Values(KillCase{"keyed_mid_first_shop", "write:10", false, 1},
                                         KillCase{"keyed_between_shops", "write:51", false, 1},
                                         KillCase{"keyed_after_commit_before_mark", "commit:60", false, 1},
                                         KillCase{"keyed_mid_batch", "flush:3", false, 7},
                                         KillCase{"no_compare_mid_first_shop", "write:20", true, 1},
                                         KillCase{"no_compare_after_commit_before_mark", "commit:30", true,
                                                  1},
                                         KillCase{"no_compare_on_record_not_committed", "flush:55", true, 1},
                                         KillCase{"no_compare_mid_batch", "write:23", true, 4}),
                         CaseName());

using ForcedResumeTest = CliShopsFixture;

// A forced push killed before it reached a row the shop changed since the
// last push: its resume writes that row over as the push was told to,
// rather than leaving it as a conflict.
TEST_F(ForcedResumeTest, AResumedForcedPushWritesItsConflictsOver) {
    snapshot_.SaveToFile(dir_.file("items.cds"));
    const std::string push = "push items.cds --shops shops.ini --shop north1 --table ITEMS --key ID";
    ASSERT_EQ(Tabwell(push + " --report first.json"), 0) << Said();
    Exec("north1", "UPDATE ITEMS SET PRICE = 999 WHERE ID = 'K040';");
    // Every price raised by one: each row is written, K040 among the last.
    std::vector<std::vector<Variant>> raised;
    for (int i = 1; i <= kRows; ++i) {
        raised.push_back(ItemRow(i));
        raised.back()[2] = Variant::FromInteger(i * 10 + 1);
    }
    FillTable(snapshot_, ItemDefs(), raised);
    snapshot_.SaveToFile(dir_.file("items.cds"));

    int status = Tabwell(push + " --force --report r.json", "TABWELL_TEST_KILL_AT=write:10");
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL))
        << Said();
    EXPECT_NE(ReadFile(dir_.file("r.json")).find("\"force\": true"), std::string::npos)
        << ReadFile(dir_.file("r.json"));
    EXPECT_EQ(ShopRows("north1", "SELECT PRICE FROM ITEMS WHERE ID = 'K040'"), "999;");

    status = Tabwell("push --resume r.json");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << Said();
    PushReport resumed = ReadReport(dir_.file("r.json"));
    EXPECT_TRUE(resumed.Force);
    ASSERT_EQ(resumed.Shops.size(), 1u);
    EXPECT_EQ(resumed.Shops[0].State, ShopState::Done) << resumed.Shops[0].Message;
    EXPECT_EQ(resumed.Shops[0].Conflicts, 0) << resumed.Shops[0].Message;
    EXPECT_EQ(ShopRows("north1", "SELECT PRICE FROM ITEMS WHERE ID = 'K040'"), "401;");
    EXPECT_EQ(ShopRows("north1", "SELECT COUNT(*) FROM ITEMS WHERE PRICE = 10 * CAST(SUBSTRING(ID FROM 2) AS "
                                 "INTEGER) + 1"),
              std::to_string(kRows) + ";");
}

// A report of a push made before the report kept --force reads as a push without it.
TEST_F(ForcedResumeTest, AReportWithoutForceReadsAsNotForced) {
    PushReport r;
    r.Run = "x";
    r.Table = "ITEMS";
    r.Force = true;
    WriteReport(dir_.file("r.json"), r);
    std::string text = ReadFile(dir_.file("r.json"));
    EXPECT_TRUE(ReadReport(dir_.file("r.json")).Force);
    const size_t at = text.find("\"force\": true,");
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at, std::string("\"force\": true,").size());
    WriteFile(dir_.file("r.json"), text);
    EXPECT_FALSE(ReadReport(dir_.file("r.json")).Force);
}

using ReportLockTest = ShopsFixture;

TEST_F(ReportLockTest, TwoPushesOfOneReportDoNotRunAtOnce) {
    PushReport r;
    r.Run = "x";
    r.Table = "ITEMS";
    WriteReport(dir_.file("r.json"), r);
    ReportLock first(dir_.file("r.json"));
    std::string error = ErrorOf([&] { ReportLock second(dir_.file("r.json")); });
    EXPECT_NE(error.find("is running"), std::string::npos) << error;
    // Another process: the command refuses and writes nothing.
    int status = -1;
    CommandOutput(std::string(TABWELL_BINARY_DIR) + "/tabwell push --resume " + dir_.file("r.json") + " 2>" +
                      dir_.file("err.txt"),
                  &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadFile(dir_.file("err.txt")).find("is running"), std::string::npos)
        << ReadFile(dir_.file("err.txt"));
}

} // namespace
