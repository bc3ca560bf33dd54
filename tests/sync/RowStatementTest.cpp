// A run that commits each row writes it with one statement that commits it
// by itself (an autonomous transaction inside a block): what it reports of a
// refused row must be what the same write sent alone gets from the server,
// and a BLOB made outside the row's own transaction must stay with the row.
#include <gtest/gtest.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/FbSession.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/Revert.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

const char* kRowStatementDdl = R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20) NOT NULL,
  QTY INTEGER CONSTRAINT QTY_SMALL CHECK (QTY < 1000));
INSERT INTO DEST VALUES ('A', 'old a', 1);
CREATE TABLE NOTES (ID INTEGER NOT NULL PRIMARY KEY, BODY BLOB SUB_TYPE TEXT);
CREATE EXCEPTION NO_BOOM 'boom refused';
SET TERM ^ ;
CREATE TRIGGER DEST_BOOM FOR DEST BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.NAME = 'boom') THEN EXCEPTION NO_BOOM; END^
SET TERM ; ^
)";

struct RowRefusalCase {
    const char* name;
    bool noCompare;
    std::vector<Variant> row; // ID, NAME, QTY
    const char* alone;        // the same write as a statement of its own
};

void PrintTo(const RowRefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RowStatementTest : public testing::TestWithParam<RowRefusalCase> {
protected:
    void SetUp() override {
        CreateDatabase(dir_.file("rows.fdb"), kRowStatementDdl);
        WriteConnectionFile(dir_, dir_.file("rows.fdb"));
    }
    TempDir dir_;
};

TEST_P(RowStatementTest, RefusalIsTheServersOwnWordsForTheWriteAlone) {
    const RowRefusalCase& rc = GetParam();
    // What the server says to the write sent alone (rolled back: it fails).
    std::string expected = "(the write alone was taken)";
    {
        TabwellComponents alone;
        alone.SQLQuery1.SQLClear();
        alone.SQLQuery1.SQLAdd(rc.alone);
        try {
            alone.SQLQuery1.ExecSQL();
        } catch (const DatabaseError& e) {
            expected = e.serverText();
        }
    }
    TabwellComponents c;
    FillTable(c.ClientDataSet2,
              {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
               Def("QTY", FieldType::Integer)},
              {rc.row, {S("Z"), S("fine"), I(7)}});
    SyncOptions o;
    o.Table = "DEST";
    o.NoCompare = rc.noCompare;
    if (!rc.noCompare) o.Key1 = "ID";
    RecordingUi ui;
    SyncResult r = RunSync(c, o, ui);
    EXPECT_EQ(r.Written, 1);
    ASSERT_EQ(r.Refused, 1);
    EXPECT_EQ(r.Refusals[0].Row, 1);
    EXPECT_EQ(r.Refusals[0].Text, expected);
    EXPECT_EQ(r.Refusals[0].Text.find("At block"), std::string::npos) << r.Refusals[0].Text;
    // The refused row left nothing; the row after it is written.
    EXPECT_EQ(QueryRows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"), "A,old a,1;Z,fine,7;");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RowStatementTest,
    testing::Values(RowRefusalCase{"trigger_on_insert",
                                   false,
                                   {S("N"), S("boom"), I(2)},
                                   "INSERT INTO DEST (ID, NAME, QTY) VALUES ('N', 'boom', 2)"},
                    RowRefusalCase{"trigger_on_update",
                                   false,
                                   {S("A"), S("boom"), I(2)},
                                   "UPDATE DEST SET NAME = 'boom', QTY = 2 WHERE ID = 'A'"},
                    RowRefusalCase{"check_on_update",
                                   false,
                                   {S("A"), S("big"), I(5000)},
                                   "UPDATE DEST SET NAME = 'big', QTY = 5000 WHERE ID = 'A'"},
                    RowRefusalCase{"check_on_insert",
                                   false,
                                   {S("N"), S("big"), I(5000)},
                                   "INSERT INTO DEST (ID, NAME, QTY) VALUES ('N', 'big', 5000)"},
                    RowRefusalCase{"duplicate_key",
                                   true,
                                   {S("A"), S("again"), I(2)},
                                   "INSERT INTO DEST (ID, NAME, QTY) VALUES ('A', 'again', 2)"}),
    tabwell::test::CaseName());

// Another user changes a row after the run looked it up and before it writes
// it: the write finds its row changed, and the row is read again and
// written, once, whatever the transactions' isolation; a journal notes what
// the other user left, which revert puts back.
struct ChangedCase {
    const char* name;
    const char* isolation;
    bool undo;
};

void PrintTo(const ChangedCase& c, std::ostream* os) {
    *os << c.name;
}

class RowChangedTest : public testing::TestWithParam<ChangedCase> {};

TEST_P(RowChangedTest, RowChangedAfterItsLookupIsReadAgainAndWritten) {
    TempDir dir;
    CreateDatabase(dir.file("rows.fdb"),
                   std::string(kRowStatementDdl) + "INSERT INTO DEST VALUES ('B', 'old b', 2);\n");
    WriteConnectionFile(dir, dir.file("rows.fdb"),
                        {std::string("Interbase TransIsolation=") + GetParam().isolation});
    TabwellComponents c;
    FillTable(c.ClientDataSet2,
              {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
               Def("QTY", FieldType::Integer)},
              {{S("A"), S("new a"), I(10)}, {S("B"), S("new b"), I(20)}, {S("N"), S("new n"), I(30)}});
    SyncOptions o;
    o.Table = "DEST";
    o.Key1 = "ID";
    if (GetParam().undo) o.UndoFile = dir.file("run.undo");
    RecordingUi ui;
    // The keys of all three rows were looked up together before row 1.
    ui.onRow = [](int row) {
        if (row != 2) return;
        TabwellComponents other;
        other.SQLQuery1.SQLAdd("UPDATE DEST SET QTY = 99 WHERE ID = 'B'");
        other.SQLQuery1.ExecSQL();
    };
    SyncResult r = RunSync(c, o, ui);
    // The run ended every transaction it started (its rows' own, and the one
    // they ran in), though its connection stays (the engine's own attachments
    // aside: its garbage collector).
    EXPECT_EQ(
        QueryRows("SELECT COUNT(*) FROM MON$TRANSACTIONS T JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID "
                  "= T.MON$ATTACHMENT_ID WHERE A.MON$SYSTEM_FLAG = 0 AND A.MON$ATTACHMENT_ID <> "
                  "CURRENT_CONNECTION"),
        "0;");
    EXPECT_EQ(r.Written, 3);
    EXPECT_EQ(r.Refused, 0) << RefusalMessage(r);
    EXPECT_EQ(r.Retried, 1);
    EXPECT_EQ(QueryRows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"), "A,new a,10;B,new b,20;N,new n,30;");
    if (!GetParam().undo) return;
    TabwellComponents back;
    RevertResult rv = RevertSync(back, o.UndoFile);
    EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
    EXPECT_EQ(QueryRows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"), "A,old a,1;B,old b,99;");
}

INSTANTIATE_TEST_SUITE_P(Isolations, RowChangedTest,
                         testing::Values(ChangedCase{"read_committed", "ReadCommited", false},
                                         ChangedCase{"read_committed_undo", "ReadCommited", true},
                                         ChangedCase{"repeatable_read", "RepeatableRead", false},
                                         ChangedCase{"repeatable_read_undo", "RepeatableRead", true}),
                         tabwell::test::CaseName());

// The row's BLOB is made in the statement's outer transaction and stored by
// the autonomous one: the row keeps it when the outer transaction is rolled
// back (as the server does when the connection is lost after the row).
TEST(RowStatementBlobTest, BlobOfTheOuterTransactionStaysWithTheCommittedRow) {
    TempDir dir;
    CreateDatabase(dir.file("rows.fdb"), kRowStatementDdl);
    WriteConnectionFile(dir, dir.file("rows.fdb"));
    std::string body;
    for (int i = 0; i < 10000; ++i)
        body += "0123456789";
    {
        TabwellComponents c;
        FbSession& s = c.SQLConnection1.Session();
        FbTransaction outer = s.StartTransaction();
        FbStatement stmt(
            s, outer.get(),
            "EXECUTE BLOCK (P1 TYPE OF COLUMN NOTES.BODY = ?) RETURNS (R INTEGER) AS BEGIN IN "
            "AUTONOMOUS TRANSACTION DO BEGIN INSERT INTO NOTES VALUES (1, :P1); R = ROW_COUNT; END "
            "SUSPEND; END");
        TParam p;
        p.SetValue(S(body));
        stmt.Bind({&p}, outer.get());
        stmt.Execute(outer.get(), false);
        EXPECT_EQ(stmt.OutputInteger(0), 1);
        outer.rollback();
    }
    EXPECT_EQ(
        QueryRows("SELECT ID, CHAR_LENGTH(BODY), SUBSTRING(BODY FROM 1 FOR 4), SUBSTRING(BODY FROM 99997) "
                  "FROM NOTES"),
        "1,100000,0123,6789;");
}

} // namespace
