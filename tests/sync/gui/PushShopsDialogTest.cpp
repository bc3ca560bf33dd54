// "Push to shops…" offscreen over the shops of a shops file: the shops with
// their check boxes and groups, Preview's counts, Begin with its question,
// each shop's state as it comes, Stop, and one shop's Undo.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdlib>

#include "shops/ShopFixture.h"
#include "support/GuiWait.h"
#include "support/ScriptedPrompts.h"
#include "sync/gui/FrmPushShops.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Drives the push dialog offscreen through its own buttons, reads back what the shop tree shows,
// and compares that with the shops' databases and the report file. TABWELL_SHOPS_FILE carries the
// shops file's path, so it is set before a dialog is built. A click only starts a preview, push or
// undo; the tests wait until Running() is false before they read results. Answers to the dialog's
// questions are put into ScriptedQuestions ahead of the click that asks.
class PushShopsDialogTest : public ShopsFixture {
protected:
    void SetUp() override {
        ShopsFixture::SetUp();
        ::setenv("TABWELL_SHOPS_FILE", shopsFile_.c_str(), 1);
    }
    // The environment outlives the fixture, so a path left in it would reach the tests that run
    // later in this process.
    void TearDown() override { ::unsetenv("TABWELL_SHOPS_FILE"); }

    static QTreeWidgetItem* Row(TFormPushShops& d, const char* shop) {
        for (int i = 0; i < d.Shops->topLevelItemCount(); ++i)
            if (d.Shops->topLevelItem(i)->text(0) == QString::fromUtf8(shop)) return d.Shops->topLevelItem(i);
        // The failure is recorded but does not stop the test; the first row is returned so that
        // callers can go on dereferencing. Checks that follow then look at the wrong shop. With an
        // empty tree the result is null.
        ADD_FAILURE() << "no row for " << shop;
        return d.Shops->topLevelItem(0);
    }
    /// State, inserted, updated, unchanged, refused, conflicts of a shop's row.
    static std::string Counts(TFormPushShops& d, const char* shop) {
        QTreeWidgetItem* r = Row(d, shop);
        std::string s;
        // Columns 0 and 1 hold the name and the group. The rest are joined by single blanks: "done
        // 48 1 1 0 0" is a finished shop with 48 inserted, 1 updated and 1 unchanged.
        for (int c = 2; c <= 7; ++c)
            s += (c > 2 ? " " : "") + r->text(c).toStdString();
        return s;
    }
    static void Shot(TFormPushShops& d, const char* name) {
        // Under Xvfb, for a person to look at: TABWELL_SCREENSHOTS names a folder.
        if (const char* dir = std::getenv("TABWELL_SCREENSHOTS"))
            d.grab().save(QString::fromUtf8(dir) + "/" + QString::fromUtf8(name) + ".png");
    }
    PushOptions Options() const {
        PushOptions o;
        o.Table = "ITEMS";
        o.Keys = {"ID"};
        return o;
    }
};

TEST_F(PushShopsDialogTest, PreviewBeginAndUndoShowEachShopAsItGoes) {
    ScriptedQuestions prompts;
    TFormPushShops d(snapshot_, Options(), prompts);
    d.ReportFile = dir_.file("r.json");
    d.show();
    ASSERT_EQ(d.Shops->topLevelItemCount(), 4);
    EXPECT_EQ(Row(d, "north1")->text(1), QStringLiteral("north"));
    EXPECT_EQ(Row(d, "gone")->text(1), QStringLiteral("south"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(d.Shops->topLevelItem(i)->checkState(0), Qt::Checked);
    EXPECT_FALSE(d.StopButton->isEnabled());
    EXPECT_FALSE(d.UndoButton->isEnabled());

    d.PreviewButton->click();
    EXPECT_TRUE(d.Running());
    ASSERT_TRUE(WaitUntil([&] { return !d.Running(); }));
    // The counts add up to the 50 snapshot rows: 48 + 1 + 1 here, 50 new ones at north2.
    EXPECT_EQ(Counts(d, "north1"), "done 48 1 1 0 0");
    EXPECT_EQ(Counts(d, "north2"), "done 50 0 0 0 0");
    EXPECT_EQ(Row(d, "south1")->text(2), QStringLiteral("failed"));
    EXPECT_EQ(Row(d, "south1")->toolTip(2).toStdString(),
              "table ITEMS has no column PRICE; nothing was written");
    EXPECT_EQ(Row(d, "gone")->text(2), QStringLiteral("unreachable"));
    EXPECT_EQ(ShopRows("north2", "SELECT COUNT(*) FROM ITEMS"), "0;") << "a preview writes nothing";
    EXPECT_NE(d.Status->text().indexOf(QStringLiteral("2 of 4 shops")), -1) << d.Status->text().toStdString();
    Shot(d, "preview");

    // Begin asks first; No writes nothing.
    prompts.answers = {false};
    // With No answered, no run may start. The counts after the real push below would also betray a
    // write here: north2 would show 50 unchanged instead of 50 inserted.
    d.BeginButton->click();
    EXPECT_FALSE(d.Running());
    prompts.answers = {true};
    Row(d, "gone")->setCheckState(0, Qt::Unchecked);
    d.BeginButton->click();
    // Questions pile up: [0] is the one answered No, [1] is this one. south1 still counts among
    // the 3 shops, though its preview failed.
    ASSERT_EQ(prompts.questions.size(), 2u);
    EXPECT_EQ(prompts.questions[1], "Push 50 rows into ITEMS at 3 shops?");
    ASSERT_TRUE(WaitUntil([&] { return !d.Running(); }));
    EXPECT_EQ(Counts(d, "north2"), "done 50 0 0 0 0");
    EXPECT_EQ(Counts(d, "north1"), "done 48 1 1 0 0");
    EXPECT_EQ(SnapshotRowsIn("north2", kRows), "50,50;");
    EXPECT_EQ(ReadReport(dir_.file("r.json")).Shops.size(), 3u) << "the unchecked shop is not in the push";
    EXPECT_EQ(Row(d, "gone")->text(2), QString()) << "left out: nothing of the preview stays";
    Shot(d, "begin");
    // Every text fits its column.
    QFontMetrics fm(d.Shops->font());
    for (int i = 0; i < d.Shops->topLevelItemCount(); ++i)
        for (int c = 0; c < d.Shops->columnCount(); ++c)
            EXPECT_LE(fm.horizontalAdvance(d.Shops->topLevelItem(i)->text(c)),
                      d.Shops->header()->sectionSize(c))
                << "row " << i << " column " << c;

    // Undo one shop's push.
    d.Shops->setCurrentItem(Row(d, "north2"));
    // Undo follows the current row, so north2 is selected first. click() does nothing on a
    // disabled button, and the wait would then pass at once, hence ASSERT.
    ASSERT_TRUE(d.UndoButton->isEnabled());
    prompts.answers = {true};
    d.UndoButton->click();
    ASSERT_TRUE(WaitUntil([&] { return !d.Running(); }));
    EXPECT_EQ(Row(d, "north2")->text(2), QStringLiteral("undone"));
    EXPECT_EQ(ShopRows("north2", "SELECT COUNT(*) FROM ITEMS"), "0;");
    EXPECT_EQ(SnapshotRowsIn("north1", kRows), "50,50;") << "the other shops keep the push";
    EXPECT_FALSE(d.UndoButton->isEnabled()) << "nothing left to undo there";
}

TEST_F(PushShopsDialogTest, StopEndsTheShopsRunsAndStartsNoMore) {
    ScriptedQuestions prompts;
    PushOptions o = Options();
    // One job at a time puts north2 behind north1, and 400 rows give the first run some length, so
    // Stop comes while north2 still waits.
    o.Jobs = 1;
    FillSnapshot(400);
    TFormPushShops d(snapshot_, o, prompts);
    d.ReportFile = dir_.file("r.json");
    Row(d, "south1")->setCheckState(0, Qt::Unchecked);
    Row(d, "gone")->setCheckState(0, Qt::Unchecked);
    prompts.answers = {true};
    d.BeginButton->click();
    ASSERT_TRUE(d.Running());
    EXPECT_TRUE(d.StopButton->isEnabled());
    d.StopButton->click();
    ASSERT_TRUE(WaitUntil([&] { return !d.Running(); }));
    EXPECT_EQ(Row(d, "north2")->text(2), QStringLiteral("stopped")) << "not started once stopped";
    const QString first = Row(d, "north1")->text(2);
    // north1 may finish before it notices the stop, so both ends are right; north2 has no such
    // choice.
    EXPECT_TRUE(first == QStringLiteral("stopped") || first == QStringLiteral("done")) << first.toStdString();
    EXPECT_EQ(ShopRows("north2", "SELECT COUNT(*) FROM ITEMS"), "0;");
}

TEST_F(PushShopsDialogTest, ShopNamesAndGroupsInChineseFitTheirColumns) {
    // Replaces the shops file before the dialog is built, since the constructor fills the tree:
    // the Stop test uses rows without ever calling show().
    WriteFile(shopsFile_,
              "[台北忠孝東路四段旗艦店]\nDatabase=127.0.0.1/" + std::to_string(ClosedPort()) +
                  ":/x.fdb\nGroup=北區, 旗艦店\n[高雄一店]\nDatabase=/nowhere/k1.fdb\nGroup=南區\n");
    ScriptedQuestions prompts;
    TFormPushShops d(snapshot_, Options(), prompts);
    d.show();
    ASSERT_EQ(d.Shops->topLevelItemCount(), 2);
    EXPECT_EQ(d.Shops->topLevelItem(0)->text(1), QString::fromUtf8("北區, 旗艦店"));
    d.PreviewButton->click();
    ASSERT_TRUE(WaitUntil([&] { return !d.Running(); }));
    // A server address where nothing answers counts as unreachable; a local path with no database
    // behind it counts as failed.
    EXPECT_EQ(Row(d, "台北忠孝東路四段旗艦店")->text(2), QStringLiteral("unreachable"));
    EXPECT_EQ(Row(d, "高雄一店")->text(2), QStringLiteral("failed"));
    Shot(d, "chinese");
    QFontMetrics fm(d.Shops->font());
    for (int i = 0; i < d.Shops->topLevelItemCount(); ++i)
        for (int c = 0; c < d.Shops->columnCount(); ++c)
            EXPECT_LE(fm.horizontalAdvance(d.Shops->topLevelItem(i)->text(c)),
                      d.Shops->header()->sectionSize(c))
                << "row " << i << " column " << c;
}

} // namespace
