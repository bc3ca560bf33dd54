// The run's refusals, batches, dry run, rejects file and undo file against
// real embedded databases.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

using Ui = tabwell::test::RecordingUi;

// The memo breaks when the keyed run reaches `row`.
void FailMemoAtRow(Ui& ui, int row) {
    ui.onMemo = [&ui, row](const std::string&) {
        if (ui.pos == row) throw TabwellError("display gone");
    };
}

const char* const kAll = "SELECT ID, NAME, QTY, EXTRA FROM DEST ORDER BY ID";

class SyncOptionsTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("opts.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20) NOT NULL, QTY INTEGER,
  EXTRA VARCHAR(10) DEFAULT 'dflt');
INSERT INTO DEST VALUES ('A', 'old a', 1, 'keep');
INSERT INTO DEST VALUES ('B', 'old b', 2, 'keep');
INSERT INTO DEST VALUES ('C', 'old c', 3, 'keep');
CREATE EXCEPTION NO_BOOM 'boom refused';
SET TERM ^ ;
CREATE TRIGGER DEST_BOOM FOR DEST BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.NAME = 'boom') THEN EXCEPTION NO_BOOM; END^
SET TERM ; ^
)");
        WriteConnectionFile(dir_, db_);
        c_ = std::make_unique<TabwellComponents>();
    }
    // QTY is text in the snapshot, so a value an INTEGER cannot take can be given.
    void Snapshot(const std::vector<std::vector<Variant>>& rows) {
        FillTable(c_->ClientDataSet2,
                  {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
                   Def("QTY", FieldType::String, 10)},
                  rows);
    }
    SyncOptions Keyed() {
        SyncOptions o;
        o.Table = "DEST";
        o.Key1 = "ID";
        return o;
    }
    TempDir dir_;
    std::string db_;
    std::unique_ptr<TabwellComponents> c_;
    Ui ui_;
};

// Refusals: ours (required value, invalid value) and the server's, at every place of a batch.
struct RefusalCase {
    const char* name;
    int commitEvery;
    std::vector<int> refusedRows; // 1-based rows made bad
};

class RefusalTest : public SyncOptionsTest,
                    public testing::WithParamInterface<std::tuple<RefusalCase, bool>> {};

TEST_P(RefusalTest, RefusedRowsAreCountedReportedAndSkipped) {
    const RefusalCase& rc = std::get<0>(GetParam());
    const bool noCompare = std::get<1>(GetParam());
    std::vector<std::vector<Variant>> rows;
    std::string expected;
    const int n = 7;
    for (int i = 1; i <= n; ++i) {
        std::string id = "N" + std::to_string(i);
        bool bad = std::count(rc.refusedRows.begin(), rc.refusedRows.end(), i) > 0;
        // Three kinds of refusal in turn: no NAME, a QTY that is no number, the trigger.
        int kind = i % 3;
        if (!bad)
            rows.push_back({S(id), S("n" + std::to_string(i)), S(std::to_string(i))});
        else if (kind == 0)
            rows.push_back({S(id), N(), S("1")});
        else if (kind == 1)
            rows.push_back({S(id), S("x"), S("abc")});
        else
            rows.push_back({S(id), S("boom"), S("1")});
        if (!bad) expected += id + ",n" + std::to_string(i) + "," + std::to_string(i) + ",dflt;";
    }
    Snapshot(rows);
    SyncOptions o = Keyed();
    o.NoCompare = noCompare;
    o.CommitEvery = rc.commitEvery;
    SyncResult r = RunSync(*c_, o, ui_);
    EXPECT_TRUE(r.Reached);
    EXPECT_EQ(r.Written, n - static_cast<int>(rc.refusedRows.size()));
    ASSERT_EQ(r.Refused, static_cast<int>(rc.refusedRows.size()));
    for (size_t k = 0; k < rc.refusedRows.size(); ++k) {
        EXPECT_EQ(r.Refusals[k].Row, rc.refusedRows[k]);
        int kind = rc.refusedRows[k] % 3;
        const char* want = kind == 0   ? "Field 'NAME' must have a value"
                           : kind == 1 ? "Invalid value for field 'QTY'"
                                       : "boom refused";
        EXPECT_NE(r.Refusals[k].Text.find(want), std::string::npos) << r.Refusals[k].Text;
    }
    ASSERT_EQ(ui_.messages.size(), 1u);
    std::string head =
        "update finished: " + std::to_string(r.Written) + " rows written, " +
        (r.Refused == 1 ? std::string("1 row refused.") : std::to_string(r.Refused) + " rows refused.");
    EXPECT_EQ(ui_.messages[0].rfind(head, 0), 0u) << ui_.messages[0];
    EXPECT_EQ(QueryRows("SELECT ID, NAME, QTY, EXTRA FROM DEST WHERE ID STARTING WITH 'N' ORDER BY ID"),
              expected);
}

INSTANTIATE_TEST_SUITE_P(
    Places, RefusalTest,
    testing::Combine(testing::Values(RefusalCase{"first", 1, {1}}, RefusalCase{"middle", 1, {3, 4}},
                                     RefusalCase{"last", 1, {7}}, RefusalCase{"batch_first", 3, {1}},
                                     RefusalCase{"batch_middle", 3, {2, 5}},
                                     RefusalCase{"batch_edge", 3, {3, 4}}, RefusalCase{"batch_last", 3, {7}},
                                     RefusalCase{"batch_all_kinds", 3, {1, 2, 3, 6, 7}}),
                     testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_nocompare" : "_keyed");
    });

TEST_F(SyncOptionsTest, AnErrorThatEndsTheRunStillReportsTheRefusals) {
    Snapshot({{S("A"), N(), S("1")}, {S("B"), S("new b"), S("2")}, {S("C"), S("new c"), S("3")}});
    FailMemoAtRow(ui_, 3);
    try {
        RunSync(*c_, Keyed(), ui_);
        FAIL() << "the run went on";
    } catch (const TabwellError& e) {
        EXPECT_EQ(std::string(e.what()), "display gone\r\nupdate finished: 1 row written, 1 row "
                                         "refused.\r\nrow 1 (ID A): NAME: must have a value");
    }
    EXPECT_EQ(QueryRows(kAll), "A,old a,1,keep;B,new b,2,keep;C,old c,3,keep;");
}

TEST_F(SyncOptionsTest, KeyTheColumnCannotHoldRefusesThatRowOnly) {
    Snapshot({{S("A"), S("new a"), S("1")},
              {S("KEY-LONGER-THAN-TEN"), S("x"), S("2")},
              {S("B"), S("new b"), S("3")}});
    SyncResult r = RunSync(*c_, Keyed(), ui_);
    EXPECT_EQ(r.Written, 2);
    ASSERT_EQ(r.Refused, 1);
    EXPECT_EQ(r.Refusals[0].Row, 2);
    EXPECT_NE(r.Refusals[0].Text.find("truncation"), std::string::npos) << r.Refusals[0].Text;
    EXPECT_EQ(QueryRows(kAll), "A,new a,1,keep;B,new b,3,keep;C,old c,3,keep;");
}

TEST_F(SyncOptionsTest, DryRunCountsWhatTheRunWouldDoAndWritesNothing) {
    // NULL in the table on both sides of the comparison: C gets a value, D stays NULL.
    for (const char* sql : {"UPDATE DEST SET QTY = NULL WHERE ID = 'C'",
                            "INSERT INTO DEST VALUES ('D', 'old d', NULL, 'keep')"}) {
        TabwellComponents other;
        other.SQLQuery1.SQLAdd(sql);
        other.SQLQuery1.ExecSQL();
    }
    Snapshot({{S("A"), S("old a"), S("1")},
              {S("B"), S("new b"), N()},
              {S("C"), S("old c"), S("3")},
              {S("D"), S("old d"), N()},
              {S("Z"), S("z"), S("9")},
              {S("Y"), S("y"), S("8")}});
    std::string before = QueryRows(kAll);
    SyncOptions o = Keyed();
    o.DryRun = true;
    SyncResult r = RunSync(*c_, o, ui_);
    EXPECT_EQ(DryRunReport(r, false), "2 to insert, 2 to update, 2 unchanged\nB: NAME old b → new b\n"
                                      "B: QTY 2 → (null)\nC: QTY (null) → 3\n");
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_EQ(QueryRows(kAll), before);
    // What the database says afterwards, once the run has written.
    SyncResult w = RunSync(*c_, Keyed(), ui_);
    EXPECT_EQ(w.Written, 6);
    EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM DEST"), std::to_string(4 + r.ToInsert) + ";");
    EXPECT_EQ(QueryRows("SELECT ID, QTY FROM DEST WHERE ID IN ('B', 'C', 'D') ORDER BY ID"), "B,;C,3;D,;");
    o.NoCompare = true;
    EXPECT_EQ(DryRunReport(RunSync(*c_, o, ui_), true), "6 to insert\n");
}

TEST_F(SyncOptionsTest, RejectsFileTakesTheRefusedRowsForAnotherRun) {
    std::string rejects = dir_.file("rejects.cds");
    Snapshot({{S("A"), S("a1"), S("1")}, {S("N1"), N(), S("5")}, {S("N2"), S("boom"), S("6")}});
    SyncOptions o = Keyed();
    o.RejectsFile = rejects;
    SyncResult r = RunSync(*c_, o, ui_);
    EXPECT_EQ(r.Refused, 2);
    EXPECT_NE(ui_.messages.at(0).find("refused rows saved to " + rejects), std::string::npos)
        << ui_.messages[0];
    // Fix the rows and sync the file again.
    c_->ClientDataSet2.LoadFromFile(rejects);
    ASSERT_EQ(c_->ClientDataSet2.RecordCount(), 2);
    EXPECT_EQ(c_->ClientDataSet2.FieldByName("ID").AsString(), "N1");
    for (auto& ds = c_->ClientDataSet2; !ds.Eof(); ds.Next()) {
        ds.Edit();
        ds.FieldByName("NAME").SetAsString("fixed");
        ds.Post();
    }
    std::filesystem::remove(rejects);
    SyncResult again = RunSync(*c_, o, ui_);
    EXPECT_EQ(again.Refused, 0);
    EXPECT_FALSE(std::filesystem::exists(rejects)) << "no refusal, no file";
    EXPECT_EQ(QueryRows("SELECT ID, NAME, QTY FROM DEST WHERE ID STARTING WITH 'N' ORDER BY ID"),
              "N1,fixed,5;N2,fixed,6;");
}

// Undo and revert, in a run per row and in batches.
class UndoTest : public SyncOptionsTest, public testing::WithParamInterface<int> {};

TEST_P(UndoTest, RevertPutsTheTableBackValueByValue) {
    std::string undo = dir_.file("undo.cds");
    std::string before = QueryRows(kAll);
    // B is written twice: revert must go back through both.
    Snapshot({{S("A"), S("new a"), N()},
              {S("N1"), S("n1"), S("1")},
              {S("B"), S("b1"), S("5")},
              {S("N2"), S("boom"), S("1")},
              {S("B"), S("b2"), S("6")}});
    SyncOptions o = Keyed();
    o.UndoFile = undo;
    o.CommitEvery = GetParam();
    SyncResult r = RunSync(*c_, o, ui_);
    EXPECT_EQ(r.Written, 4);
    EXPECT_EQ(QueryRows(kAll), "A,new a,,keep;B,b2,6,keep;C,old c,3,keep;N1,n1,1,dflt;");
    TabwellComponents other;
    RevertResult rv = RevertSync(other, undo);
    EXPECT_EQ(rv.Restored, 3);
    EXPECT_EQ(rv.Deleted, 1);
    EXPECT_EQ(rv.Refused, 0);
    EXPECT_EQ(QueryRows(kAll), before);
}

TEST_P(UndoTest, RunStoppedPartWayIsRevertedUpToWhereItGot) {
    std::string undo = dir_.file("undo.cds");
    std::string before = QueryRows(kAll);
    Snapshot({{S("A"), S("new a"), S("7")},
              {S("N1"), S("n1"), S("1")},
              {S("B"), S("new b"), S("8")},
              {S("C"), S("new c"), S("9")}});
    SyncOptions o = Keyed();
    o.UndoFile = undo;
    o.CommitEvery = GetParam();
    FailMemoAtRow(ui_, 4);
    EXPECT_THROW(RunSync(*c_, o, ui_), TabwellError);
    EXPECT_EQ(QueryRows(kAll), "A,new a,7,keep;B,new b,8,keep;C,old c,3,keep;N1,n1,1,dflt;");
    TabwellComponents other;
    RevertResult rv = RevertSync(other, undo);
    EXPECT_EQ(rv.Restored + rv.Deleted, 3);
    EXPECT_EQ(QueryRows(kAll), before);
}

TEST_P(UndoTest, RowChangedByAnotherUserIsLeftAndReported) {
    std::string undo = dir_.file("undo.cds");
    Snapshot({{S("A"), S("new a"), S("7")}, {S("N1"), S("n1"), S("1")}, {S("B"), S("new b"), S("8")}});
    SyncOptions o = Keyed();
    o.UndoFile = undo;
    o.CommitEvery = GetParam();
    RunSync(*c_, o, ui_);
    TabwellComponents other;
    other.SQLQuery1.SQLAdd("UPDATE DEST SET QTY = 99 WHERE ID IN ('A', 'N1')");
    other.SQLQuery1.ExecSQL();
    RevertResult rv = RevertSync(other, undo);
    EXPECT_EQ(rv.Restored, 1);
    EXPECT_EQ(rv.Deleted, 0);
    ASSERT_EQ(rv.Refused, 2);
    EXPECT_EQ(rv.Refusals[0].Row, 2) << "the insert of N1, reported last change first";
    EXPECT_EQ(rv.Refusals[1].Row, 1);
    EXPECT_NE(RevertMessage(rv).find("2 rows left"), std::string::npos) << RevertMessage(rv);
    EXPECT_EQ(QueryRows(kAll), "A,new a,99,keep;B,old b,2,keep;C,old c,3,keep;N1,n1,99,dflt;");
}

INSTANTIATE_TEST_SUITE_P(CommitEvery, UndoTest, testing::Values(1, 2),
                         [](const auto& info) { return "every_" + std::to_string(info.param); });

} // namespace
