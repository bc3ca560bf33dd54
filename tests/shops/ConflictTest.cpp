// Rows a shop changed since the last push to it: found from that push's
// journal, left and listed as conflicts in the preview and the run, written
// over only with --force.
#include <gtest/gtest.h>

#include "shops/ShopFixture.h"
#include "support/CaseName.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

class PushConflictTest : public ShopsFixture {
protected:
    PushReport Push(const std::vector<std::string>& names, bool dryRun, bool force) {
        ShopsFile file = LoadShopsFile(shopsFile_);
        std::vector<Shop> shops = SelectShops(file, names, {});
        PushOptions o = Keyed();
        o.ReportFile = dir_.file("report-" + std::to_string(++pushes_) + ".json");
        o.DryRun = dryRun;
        o.Force = force;
        PushEvents quiet;
        return RunPush(NewPushReport(shops, Snap(), o, shopsFile_), shops, Snap(), o, quiet);
    }
    static const ShopOutcome& Of(const PushReport& r, const std::string& shop) {
        for (const ShopOutcome& s : r.Shops)
            if (s.Shop == shop) return s;
        throw std::runtime_error("no shop " + shop);
    }
    /// The snapshot again with every price raised by one.
    void RaisePrices() {
        std::vector<std::vector<Variant>> rows;
        for (int i = 1; i <= kRows; ++i) {
            auto row = ItemRow(i);
            row[2] = Variant::FromInteger(i * 10 + 1);
            rows.push_back(row);
        }
        FillTable(snapshot_, ItemDefs(), rows);
    }
    int pushes_ = 0;
};

TEST_F(PushConflictTest, ARowTheShopChangedSinceTheLastPushIsLeftUnlessForced) {
    PushReport first = Push({"north1", "north2"}, false, false);
    ASSERT_TRUE(AllClean(first)) << Of(first, "north1").Message;
    // The shop's own edits after the push: one row changed, one deleted, one
    // changed to what the next push brings anyway.
    Exec("north1", "UPDATE ITEMS SET PRICE = 999 WHERE ID = 'K005'; DELETE FROM ITEMS WHERE ID = 'K006'; "
                   "UPDATE ITEMS SET PRICE = 71 WHERE ID = 'K007';");
    RaisePrices();

    PushReport preview = Push({"north1", "north2"}, true, false);
    const ShopOutcome& p1 = Of(preview, "north1");
    EXPECT_EQ(p1.Conflicts, 2) << p1.Message;
    EXPECT_EQ(p1.ConflictKeys, (std::vector<std::string>{"K005", "K006"}));
    EXPECT_NE(p1.Message.find("conflict K005: PRICE pushed 50, now 999"), std::string::npos) << p1.Message;
    EXPECT_NE(p1.Message.find("conflict K006: deleted at the shop"), std::string::npos) << p1.Message;
    EXPECT_EQ(p1.Updated, kRows - 3) << "the conflicts are not counted as updates; K007 holds the new price";
    EXPECT_EQ(p1.Unchanged, 1);
    EXPECT_EQ(Of(preview, "north2").Conflicts, 0);
    EXPECT_FALSE(AllClean(preview));
    EXPECT_EQ(ShopRows("north1", "SELECT PRICE FROM ITEMS WHERE ID = 'K001'"), "10;")
        << "a preview writes nothing";

    PushReport run = Push({"north1", "north2"}, false, false);
    EXPECT_EQ(Of(run, "north1").Conflicts, 2);
    EXPECT_EQ(Of(run, "north1").ConflictKeys, (std::vector<std::string>{"K005", "K006"}));
    EXPECT_EQ(
        ShopRows("north1", "SELECT ID, PRICE FROM ITEMS WHERE ID IN ('K004', 'K005', 'K006') ORDER BY ID"),
        "K004,41;K005,999;")
        << "kept as the shop left them";
    EXPECT_EQ(ShopRows("north2", "SELECT COUNT(*) FROM ITEMS WHERE PRICE = 10 * CAST(SUBSTRING(ID FROM 2) AS "
                                 "INTEGER) + 1"),
              std::to_string(kRows) + ";");
    EXPECT_FALSE(AllClean(run));

    // Against the run just made, the shop's rows are as pushed again but for the
    // two it kept: a push of the same snapshot finds them still conflicting.
    PushReport again = Push({"north1"}, true, false);
    EXPECT_EQ(Of(again, "north1").Conflicts, 0)
        << "the last push wrote neither row: nothing is known of them\n"
        << Of(again, "north1").Message;

    // A later edit of a row the last push wrote: a conflict, written over with --force.
    Exec("north1", "UPDATE ITEMS SET PRICE = 1234 WHERE ID = 'K008';");
    PushReport blocked = Push({"north1"}, true, false);
    EXPECT_EQ(Of(blocked, "north1").ConflictKeys, (std::vector<std::string>{"K008"}))
        << Of(blocked, "north1").Message;
    PushReport forced = Push({"north1"}, false, true);
    EXPECT_EQ(Of(forced, "north1").Conflicts, 0);
    EXPECT_NE(Of(forced, "north1").Message.find("1 rows the shop changed"), std::string::npos)
        << Of(forced, "north1").Message;
    EXPECT_EQ(ShopRows("north1", "SELECT PRICE FROM ITEMS WHERE ID = 'K008'"), "81;");
}

} // namespace
