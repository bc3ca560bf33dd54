// The synchronisation run against real embedded databases.
#include <gtest/gtest.h>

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

class SyncRunTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("sync.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL, SHOP VARCHAR(10) NOT NULL, DAY_NO INTEGER NOT NULL,
  NAME VARCHAR(20), QTY INTEGER, EXTRA VARCHAR(10) DEFAULT 'dflt', CONSTRAINT DEST_UK UNIQUE (ID, SHOP, DAY_NO));
INSERT INTO DEST VALUES ('A', 'S1', 1, 'old a', 1, 'keep');
INSERT INTO DEST VALUES ('A', 'S2', 1, 'old a2', 2, 'keep');
INSERT INTO DEST VALUES ('B', 'S1', 1, 'old b', 3, 'keep');
CREATE TABLE EMPTY_DEST (ID VARCHAR(10) NOT NULL UNIQUE, NAME VARCHAR(20));
CREATE TABLE TWIN (ID VARCHAR(10), NAME VARCHAR(20));
INSERT INTO TWIN VALUES ('T', 'x');
INSERT INTO TWIN VALUES ('T', 'x');
CREATE TABLE "Mixed Case" ("Key" VARCHAR(10) NOT NULL, "Na me" VARCHAR(20));
CREATE EXCEPTION NO_BOOM 'boom refused';
SET TERM ^ ;
CREATE TRIGGER DEST_BOOM FOR DEST BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.NAME = 'boom') THEN EXCEPTION NO_BOOM; END^
SET TERM ; ^
)");
        WriteConnectionFile(dir_, db_);
        c_ = std::make_unique<TabwellComponents>();
    }
    void Snapshot(const std::vector<std::vector<Variant>>& rows) {
        FillTable(c_->ClientDataSet2,
                  {Def("ID", FieldType::String, 10), Def("SHOP", FieldType::String, 10),
                   Def("DAY_NO", FieldType::Integer), Def("NAME", FieldType::String, 20),
                   Def("QTY", FieldType::Integer)},
                  rows);
    }
    static std::string Rows(const std::string& sql) { return QueryRows(sql); }
    SyncResult Run(SyncOptions o) { return RunSync(*c_, o, ui_); }
    static SyncOptions Keys(std::vector<std::string> k) {
        SyncOptions o;
        o.Table = "DEST";
        o.Key1 = k.size() > 0 ? k[0] : "";
        o.Key2 = k.size() > 1 ? k[1] : "";
        o.Key3 = k.size() > 2 ? k[2] : "";
        o.DoubleKey = k.size() == 2;
        o.ThreeKey = k.size() == 3;
        return o;
    }
    TempDir dir_;
    std::string db_;
    std::unique_ptr<TabwellComponents> c_;
    RecordingUi ui_;
};

struct KeyCase {
    const char* name;
    std::vector<std::string> keys;
    const char* mode;
    const char* expected;                     // DEST after the run
    std::vector<std::vector<Variant>> rows{}; // the snapshot's two rows; empty: kKeyRows
};

// A2 matches one row by every key; C matches none.
const std::vector<std::vector<Variant>> kKeyRows = {{S("A"), S("S2"), I(1), S("new a2"), I(20)},
                                                    {S("C"), S("S1"), I(1), S("new c"), N()}};

class KeyedRunTest : public SyncRunTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyedRunTest, UpdatesTheFirstMatchOrInserts) {
    Snapshot(GetParam().rows.empty() ? kKeyRows : GetParam().rows);
    SyncResult r = Run(Keys(GetParam().keys));
    EXPECT_TRUE(r.Reached);
    EXPECT_EQ(r.Written, 2);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{"update success..!"});
    EXPECT_EQ(ui_.pos, 2);
    EXPECT_EQ(ui_.memo, std::string("2\n") + GetParam().mode);
    EXPECT_EQ(Rows("SELECT ID, SHOP, NAME, QTY, EXTRA FROM DEST ORDER BY ID, SHOP, NAME"),
              GetParam().expected);
    EXPECT_EQ(c_->ClientDataSet2.DisableCount(), 0) << "displays are resumed at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyedRunTest,
    testing::Values(
        // One key: ID A matches two rows; the first one the server returns is updated.
        KeyCase{"two_keys",
                {"ID", "SHOP"},
                "二",
                "A,S1,old a,1,keep;A,S2,new a2,20,keep;B,S1,old b,3,keep;C,S1,new c,,dflt;"},
        KeyCase{"three_keys",
                {"ID", "SHOP", "DAY_NO"},
                "三",
                "A,S1,old a,1,keep;A,S2,new a2,20,keep;B,S1,old b,3,keep;C,S1,new c,,dflt;"},
        // A,S1 on another day differs from a row of DEST in the third key only: a new row.
        KeyCase{
            "three_keys_third_differs",
            {"ID", "SHOP", "DAY_NO"},
            "三",
            "A,S1,new a day 2,5,dflt;A,S1,old a,1,keep;A,S2,new a2,20,keep;B,S1,old b,3,keep;",
            {{S("A"), S("S1"), I(2), S("new a day 2"), I(5)}, {S("A"), S("S2"), I(1), S("new a2"), I(20)}}}),
    tabwell::test::CaseName());

// The one-key case cannot name its expected table up front: which of the two
// A rows comes first is the server's choice. Exactly one of them changes.
TEST_F(SyncRunTest, OneKeyMatchingSeveralRowsUpdatesOnlyOne) {
    Snapshot({{S("A"), S("S9"), I(1), S("new"), I(9)}});
    Run(Keys({"ID"}));
    EXPECT_EQ(ui_.memo, "1\n單一") << "with one key the mode line follows the query";
    std::string rows = Rows("SELECT SHOP, NAME FROM DEST WHERE ID = 'A' ORDER BY SHOP");
    EXPECT_TRUE(rows == "S1,old a;S9,new;" || rows == "S2,old a2;S9,new;") << rows;
}

// A null key finds the rows whose key is null, not those of the empty text,
// in a dry run, a keyed run and the revert of that run alike.
TEST_F(SyncRunTest, NullKeyMatchesNullKeysOnly) {
    TabwellComponents other;
    other.SQLQuery1.SQLAdd("INSERT INTO DEST VALUES ('Y', 'S7', 7, '', 0, 'keep')");
    other.SQLQuery1.ExecSQL();
    other.SQLQuery1.SQLClear();
    other.SQLQuery1.SQLAdd("INSERT INTO DEST VALUES ('Y', 'S8', 8, NULL, 0, 'keep')");
    other.SQLQuery1.ExecSQL();
    const std::string rows =
        "SELECT SHOP, COALESCE(NAME, '(null)'), QTY FROM DEST WHERE ID = 'Y' ORDER BY SHOP";
    const std::string before = Rows(rows);
    ASSERT_EQ(before, "S7,,0;S8,(null),0;");
    Snapshot({{S("Y"), S("S9"), I(9), N(), I(77)}, {S("Z"), S("S1"), I(1), N(), I(5)}});
    SyncOptions o = Keys({"ID", "NAME"});
    o.DryRun = true;
    SyncResult dry = Run(o);
    EXPECT_EQ(dry.ToUpdate, 1);
    EXPECT_EQ(dry.ToInsert, 1);
    EXPECT_EQ(Rows(rows), before);

    o.DryRun = false;
    o.UndoFile = dir_.file("undo.cds");
    SyncResult r = Run(o);
    EXPECT_EQ(r.Written, 2);
    EXPECT_EQ(r.Refused, 0);
    EXPECT_EQ(Rows(rows), "S7,,0;S9,(null),77;");
    EXPECT_EQ(Rows("SELECT SHOP, COALESCE(NAME, '(null)'), QTY FROM DEST WHERE ID = 'Z'"), "S1,(null),5;");

    RevertResult back = RevertSync(*c_, o.UndoFile);
    EXPECT_EQ(back.Restored, 1);
    EXPECT_EQ(back.Deleted, 1);
    EXPECT_EQ(Rows(rows), before);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DEST WHERE ID = 'Z'"), "0;");
}

TEST_F(SyncRunTest, NoComparisonIntoAnEmptyTableAsksNothing) {
    FillTable(c_->ClientDataSet2, {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
              {{S("1"), S("one")}, {S("2"), N()}});
    SyncOptions o;
    o.Table = "EMPTY_DEST";
    o.NoCompare = true;
    SyncResult r = Run(o);
    EXPECT_EQ(ui_.confirms, 0);
    EXPECT_EQ(r.Written, 2);
    EXPECT_EQ(ui_.memo, "0") << "the memo shows the position once, before the loop";
    EXPECT_EQ(Rows("SELECT ID, NAME FROM EMPTY_DEST ORDER BY ID"), "1,one;2,;");
    EXPECT_EQ(c_->ClientDataSet1.DisableCount(), 0);
}

TEST_F(SyncRunTest, NoComparisonIntoATableWithRowsAsks) {
    Snapshot({{S("N"), S("S1"), I(5), S("n"), I(5)}});
    SyncOptions o;
    o.Table = "DEST";
    o.NoCompare = true;
    ui_.answer = false;
    SyncResult r = Run(o);
    EXPECT_FALSE(r.Reached);
    EXPECT_EQ(ui_.memo, "Memo1\n不比對");
    EXPECT_TRUE(ui_.messages.empty());
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DEST"), "3;");
    Run(o);
    EXPECT_EQ(ui_.memo, "Memo1\n不比對\n不比對") << "asking again adds another line";
    ui_.answer = true;
    r = Run(o);
    EXPECT_EQ(r.Written, 1);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DEST"), "4;");
}

TEST_F(SyncRunTest, RefusedRowsAreReportedAndTheRestWrittenInBothKinds) {
    for (bool noCompare : {false, true}) {
        SCOPED_TRACE(noCompare ? "no comparison" : "keyed");
        SetUp();
        // Row 1 breaks the unique key (no-comparison) or is refused by a trigger, row 3 by the trigger.
        Snapshot({{S("A"), S("S1"), I(1), S(noCompare ? "dup" : "boom"), I(1)},
                  {S("D"), S("S1"), I(1), S("fine d"), I(4)},
                  {S("E"), S("S1"), I(1), S("boom"), I(5)},
                  {S("F"), S("S1"), I(1), S("fine f"), I(6)}});
        SyncOptions o = Keys({"ID", "SHOP", "DAY_NO"});
        o.NoCompare = noCompare;
        SyncResult r = Run(o);
        EXPECT_TRUE(r.Reached);
        EXPECT_EQ(r.Written, 2);
        EXPECT_EQ(r.Refused, 2);
        ASSERT_EQ(r.Refusals.size(), 2u);
        EXPECT_EQ(r.Refusals[0].Row, 1);
        EXPECT_EQ(r.Refusals[1].Row, 3);
        EXPECT_NE(r.Refusals[1].Text.find("boom refused"), std::string::npos) << r.Refusals[1].Text;
        ASSERT_EQ(ui_.messages.size(), 1u);
        EXPECT_NE(ui_.messages[0].find("2 rows written, 2 rows refused"), std::string::npos)
            << ui_.messages[0];
        // The row named by its key (the first fields without keys), the server's reason on the same line.
        EXPECT_NE(ui_.messages[0].find("\r\nrow 3 (ID E, SHOP S1"), std::string::npos) << ui_.messages[0];
        const size_t line = ui_.messages[0].rfind("\r\nrow 3 ");
        EXPECT_NE(ui_.messages[0].find("boom refused", line), std::string::npos) << ui_.messages[0];
        EXPECT_EQ(Rows("SELECT ID, NAME FROM DEST WHERE ID IN ('D', 'E', 'F') ORDER BY ID"),
                  "D,fine d;F,fine f;");
        ui_ = RecordingUi();
    }
}

TEST_F(SyncRunTest, TwinRowIsRefusedAsHittingTwoRows) {
    FillTable(c_->ClientDataSet2, {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
              {{S("T"), S("y")}});
    SyncOptions o;
    o.Table = "TWIN";
    o.Key1 = "ID";
    SyncResult r = Run(o);
    ASSERT_EQ(r.Refused, 1);
    EXPECT_EQ(r.Refusals[0].Text, "Update affected more than 1 record.");
    EXPECT_EQ(Rows("SELECT NAME FROM TWIN"), "x;x;");
}

TEST_F(SyncRunTest, NamesThatNeedQuotesAreWrittenExactly) {
    FillTable(c_->ClientDataSet2, {Def("Key", FieldType::String, 10), Def("Na me", FieldType::String, 20)},
              {{S("k1"), S("spaced")}});
    SyncOptions o;
    o.Table = "Mixed Case";
    // A key typed as a regular identifier ("Key") is folded by the server like
    // any typed name; a name that needs quotes is written exactly.
    o.Key1 = "Na me";
    SyncResult r = Run(o);
    EXPECT_EQ(r.Written, 1);
    EXPECT_EQ(Rows("SELECT \"Key\", \"Na me\" FROM \"Mixed Case\""), "k1,spaced;");
}

TEST_F(SyncRunTest, FieldNameCannotChangeTheStatement) {
    // A snapshot written elsewhere names a field so as to end the select list early.
    FillTable(c_->ClientDataSet2,
              {Def("ID", FieldType::String, 10), Def("X\" FROM DEST; --", FieldType::String, 20)},
              {{S("A"), S("x")}});
    SyncOptions o = Keys({"ID"});
    std::string error = ErrorOf<DatabaseError>([&] { Run(o); });
    EXPECT_NE(error.find("Column unknown"), std::string::npos) << error;
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM DEST"), "3;");
}

TEST_F(SyncRunTest, SilentEndsAndFailuresBeforeTheLoop) {
    SyncOptions o = Keys({"ID"});
    EXPECT_EQ(ErrorOf<TabwellError>([&] { Run(o); }), "List index out of bounds (0)") << "no snapshot loaded";
    Snapshot({{S("A"), S("S1"), I(1), S("n"), I(1)}});
    o.Key1.clear();
    EXPECT_FALSE(Run(o).Reached);
    o = Keys({"ID", "MISSING"});
    EXPECT_EQ(ErrorOf<TabwellError>([&] { Run(o); }), "ClientDataSet2: Field 'MISSING' not found");
    EXPECT_EQ(ui_.pos, 1);
    EXPECT_EQ(ui_.memo, "1\n二");
    EXPECT_FALSE(c_->ClientDataSet1.Active());
    EXPECT_EQ(c_->ClientDataSet2.DisableCount(), 0) << "displays are resumed after a failure too";
    EXPECT_EQ(Rows("SELECT NAME FROM DEST WHERE ID = 'A' AND SHOP = 'S1'"), "old a;");
}

} // namespace
