// A keyed run looks up the keys of many snapshot rows in one statement. Each
// row must still find what a lookup of its own, made when the run reaches
// it, would find: rows written earlier in the run (a key met twice, as the
// column compares: collation, CHAR padding, nulls), typed keys, one to three
// keys, and a key the column cannot hold refused alone.
#include <gtest/gtest.h>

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

struct LookAheadCase {
    const char* name;
    const char* ddl; // table T, its rows before the run
    std::vector<FieldDef> defs;
    std::vector<std::vector<Variant>> rows;
    std::vector<std::string> keys;
    const char* select; // the table after the run
    const char* after;  // QueryRows of `select`
    int written, refused;
    std::vector<int> refusedRows; // 1-based
};

std::vector<std::vector<Variant>> ManyRows() {
    // 450 rows over 300 keys: a key's later rows fall in the same lookup
    // statement as its first and in later ones; the table has the even keys.
    std::vector<std::vector<Variant>> rows;
    for (int i = 0; i < 450; ++i)
        rows.push_back({I(i % 300), I(i)});
    return rows;
}

const LookAheadCase kLookAheadCases[] = {
    {"collation_met_twice",
     "CREATE TABLE T (K VARCHAR(10) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, V INTEGER);"
     "INSERT INTO T VALUES ('Déf', 0);",
     {Def("K", FieldType::String, 10), Def("V", FieldType::Integer)},
     {{S("abc"), I(1)}, {S("ABC"), I(2)}, {S("def"), I(3)}, {S("x"), I(4)}, {S("DEF"), I(5)}},
     {"K"},
     "SELECT K, V FROM T ORDER BY V",
     "ABC,2;x,4;DEF,5;",
     5,
     0,
     {}},
    {"char_padding",
     "CREATE TABLE T (K CHAR(5), V INTEGER);",
     {Def("K", FieldType::String, 5), Def("V", FieldType::Integer)},
     {{S("a"), I(1)}, {S("a  "), I(2)}, {S("b"), I(3)}},
     {"K"},
     "SELECT TRIM(K), V FROM T ORDER BY V",
     "a,2;b,3;",
     3,
     0,
     {}},
    // Keys that differ only by trailing blanks are one key to a VARCHAR too
    // (the second row's key is written as it has it).
    {"varchar_trailing_blanks",
     "CREATE TABLE T (K VARCHAR(5), V INTEGER);",
     {Def("K", FieldType::String, 5), Def("V", FieldType::Integer)},
     {{S("a"), I(1)}, {S("a "), I(2)}, {S("b"), I(3)}},
     {"K"},
     "SELECT K, V FROM T ORDER BY V",
     "a ,2;b,3;",
     3,
     0,
     {}},
    // A column without a collation of its own takes the one its set had as
    // its default when it was made: here one that ignores case.
    {"default_collation_of_the_set",
     "ALTER CHARACTER SET UTF8 SET DEFAULT COLLATION UNICODE_CI;"
     "CREATE TABLE T (K VARCHAR(10) CHARACTER SET UTF8, V INTEGER);",
     {Def("K", FieldType::String, 10), Def("V", FieldType::Integer)},
     {{S("abc"), I(1)}, {S("x"), I(2)}, {S("ABC"), I(3)}},
     {"K"},
     "SELECT K, V FROM T ORDER BY V",
     "x,2;ABC,3;",
     3,
     0,
     {}},
    // A spreadsheet's numbers (floats) as keys of an integer column: 0 and -0 are one key.
    {"float_keys_of_integers",
     "CREATE TABLE T (K INTEGER, V INTEGER);",
     {Def("K", FieldType::Float), Def("V", FieldType::Integer)},
     {{Variant::FromFloat(2.0), I(1)},
      {Variant::FromFloat(-0.0), I(2)},
      {Variant::FromFloat(3.0), I(3)},
      {Variant::FromFloat(2.0), I(4)},
      {Variant::FromFloat(0.0), I(5)}},
     {"K"},
     "SELECT K, V FROM T ORDER BY V",
     "3,3;2,4;0,5;",
     5,
     0,
     {}},
    {"null_keys_two",
     "CREATE TABLE T (K1 INTEGER, K2 VARCHAR(5), V VARCHAR(5));"
     "INSERT INTO T VALUES (1, NULL, 'old');",
     {Def("K1", FieldType::Integer), Def("K2", FieldType::String, 5), Def("V", FieldType::String, 5)},
     {{I(1), N(), S("new")}, {N(), N(), S("n1")}, {I(1), S("x"), S("x1")}, {N(), N(), S("n2")}},
     {"K1", "K2"},
     "SELECT K1, K2, V FROM T ORDER BY V",
     ",,n2;1,,new;1,x,x1;",
     4,
     0,
     {}},
    {"typed_three_keys",
     "CREATE TABLE T (D DATE, N NUMERIC(9,2), C CHAR(3), V INTEGER);"
     "INSERT INTO T VALUES ('2060-05-01', 1.5, 'a', 0);"
     "INSERT INTO T VALUES ('1960-05-01', 1.5, 'a', 0);",
     {Def("D", FieldType::Date), Def("N", FieldType::Fixed, 0, 2), Def("C", FieldType::String, 3),
      Def("V", FieldType::Integer)},
     {{Variant::FromDate(EncodeDate(1960, 5, 1)), Variant::FromCurrency(15000), S("a"), I(1)},
      {Variant::FromDate(EncodeDate(1960, 5, 1)), Variant::FromCurrency(15100), S("a"), I(2)},
      {Variant::FromDate(EncodeDate(2060, 5, 1)), Variant::FromCurrency(15000), S("a  "), I(3)},
      {Variant::FromDate(EncodeDate(1960, 5, 1)), Variant::FromCurrency(15100), S("a"), I(4)}},
     {"D", "N", "C"},
     "SELECT CAST(D AS VARCHAR(10)), CAST(N * 100 AS INTEGER), V FROM T ORDER BY V",
     "1960-05-01,150,1;2060-05-01,150,3;1960-05-01,151,4;",
     4,
     0,
     {}},
    {"key_too_long_refused_alone",
     "CREATE TABLE T (K VARCHAR(3), V INTEGER);",
     {Def("K", FieldType::String, 10), Def("V", FieldType::Integer)},
     {{S("a"), I(1)}, {S("abcdef"), I(2)}, {S("b"), I(3)}},
     {"K"},
     "SELECT K, V FROM T ORDER BY V",
     "a,1;b,3;",
     2,
     1,
     {2}},
    {"many_rows_over_statements",
     "CREATE TABLE T (K INTEGER NOT NULL PRIMARY KEY, V INTEGER);"
     "SET TERM ^ ;EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 300) DO BEGIN "
     "INSERT INTO T VALUES (:I, -1); I = I + 2; END END^ SET TERM ; ^",
     {Def("K", FieldType::Integer), Def("V", FieldType::Integer)},
     ManyRows(),
     {"K"},
     "SELECT COUNT(*), SUM(V), MIN(V), SUM(IIF(V >= 300, 1, 0)) FROM T",
     // Keys 0..149 were written last by rows 300..449, keys 150..299 by rows 150..299.
     "300,89850,150,150;",
     450,
     0,
     {}},
    // A key the table holds twice (no key of its own) finds both rows, the
    // rows of the keys around it their own: its update would change two
    // rows and is refused; the others are written.
    {"key_found_twice",
     "CREATE TABLE T (K INTEGER, V INTEGER);"
     "INSERT INTO T VALUES (1, 0); INSERT INTO T VALUES (2, 0); INSERT INTO T VALUES (2, 0);"
     "INSERT INTO T VALUES (3, 0);",
     {Def("K", FieldType::Integer), Def("V", FieldType::Integer)},
     {{I(1), I(10)}, {I(2), I(20)}, {I(3), I(30)}, {I(4), I(40)}},
     {"K"},
     "SELECT K, V FROM T ORDER BY K, V",
     "1,10;2,0;2,0;3,30;4,40;",
     3,
     1,
     {2}},
};

struct LookAheadRun {
    const char* name;
    int commitEvery;
};

void PrintTo(const LookAheadCase& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(const LookAheadRun& r, std::ostream* os) {
    *os << r.name;
}

class LookAheadTest : public testing::TestWithParam<std::tuple<LookAheadCase, LookAheadRun>> {};

TEST_P(LookAheadTest, EachRowFindsWhatItsOwnLookupWould) {
    const LookAheadCase& tc = std::get<0>(GetParam());
    TempDir dir;
    std::string db = dir.file("ahead.fdb");
    CreateDatabase(db, tc.ddl);
    WriteConnectionFile(dir, db);
    SyncResult r;
    {
        TabwellComponents c;
        FillTable(c.ClientDataSet2, tc.defs, tc.rows);
        RecordingUi ui;
        SyncOptions o;
        o.Table = "T";
        o.Key1 = tc.keys[0];
        if (tc.keys.size() > 1) {
            o.Key2 = tc.keys[1];
            o.DoubleKey = true;
        }
        if (tc.keys.size() > 2) {
            o.Key3 = tc.keys[2];
            o.ThreeKey = true;
        }
        o.CommitEvery = std::get<1>(GetParam()).commitEvery;
        r = RunSync(c, o, ui);
    }
    EXPECT_EQ(r.Written, tc.written);
    EXPECT_EQ(r.Refused, tc.refused);
    std::vector<int> refusedRows;
    for (const auto& f : r.Refusals) {
        refusedRows.push_back(f.Row);
        EXPECT_FALSE(f.Text.empty());
    }
    EXPECT_EQ(refusedRows, tc.refusedRows);
    EXPECT_EQ(QueryRows(tc.select), tc.after);
}

std::string LookAheadName(const testing::TestParamInfo<std::tuple<LookAheadCase, LookAheadRun>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Rows, LookAheadTest,
                         testing::Combine(testing::ValuesIn(kLookAheadCases),
                                          testing::Values(LookAheadRun{"row_by_row", 1},
                                                          LookAheadRun{"commit_every", 1000})),
                         LookAheadName);

// The dry run reads the same way and counts each row as a lookup of its own
// would, writing nothing: a key met twice is counted twice.
TEST(LookAheadDryRunTest, CountsAsRowByRow) {
    TempDir dir;
    std::string db = dir.file("dry.fdb");
    CreateDatabase(db, "CREATE TABLE T (K VARCHAR(10) CHARACTER SET UTF8 COLLATE UNICODE_CI_AI, V INTEGER);"
                       "INSERT INTO T VALUES ('Déf', 3);");
    WriteConnectionFile(dir, db);
    TabwellComponents c;
    FillTable(c.ClientDataSet2, {Def("K", FieldType::String, 10), Def("V", FieldType::Integer)},
              {{S("abc"), I(1)},
               {S("ABC"), I(2)},
               {S("def"), I(3)},
               {S("DEF"), I(4)},
               {N(), I(5)},
               {S("Déf"), I(3)}});
    RecordingUi ui;
    SyncOptions o;
    o.Table = "T";
    o.Key1 = "K";
    o.DryRun = true;
    SyncResult r = RunSync(c, o, ui);
    EXPECT_EQ(r.ToInsert, 3);
    EXPECT_EQ(r.ToUpdate, 2);
    EXPECT_EQ(r.Unchanged, 1);
    EXPECT_EQ(QueryRows("SELECT COUNT(*) FROM T"), "1;");
}

// Without a journal rows' writes travel many to a statement, in batches and
// in a transaction a row (each row committed by itself inside the
// statement); with one, a row at a time. A row the server refuses (a
// trigger's exception, an update that would change two rows) is refused
// alone with the server's reason, in row order, and its neighbours are
// written; the journal records exactly what was written, so revert puts the
// table back.
struct BlockWriteCase {
    const char* name;
    int commitEvery;
    bool undo;
};

void PrintTo(const BlockWriteCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockWriteTest : public testing::TestWithParam<BlockWriteCase> {};

TEST_P(BlockWriteTest, RefusedRowsAmongManyAndRevert) {
    TempDir dir;
    std::string db = dir.file("blocks.fdb");
    CreateDatabase(db, R"(
CREATE TABLE W (K VARCHAR(10), V INTEGER, NOTE VARCHAR(10));
INSERT INTO W VALUES ('d', 1, 'x');
INSERT INTO W VALUES ('d', 1, 'x');
CREATE EXCEPTION NO_BOOM 'boom refused';
SET TERM ^ ;
CREATE TRIGGER W_BOOM FOR W BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.NOTE = 'boom') THEN EXCEPTION NO_BOOM; END^
SET TERM ; ^
)");
    WriteConnectionFile(dir, db);
    const std::string undo = dir.file("blocks-undo.cds");
    std::vector<std::vector<Variant>> rows;
    for (int i = 1; i <= 200; ++i) {
        if (i == 120)
            rows.push_back({S("d"), I(2), S("x")});
        else
            rows.push_back({S("k" + std::to_string(i)), I(i), S(i == 50 ? "boom" : "n")});
    }
    {
        TabwellComponents c;
        FillTable(c.ClientDataSet2,
                  {Def("K", FieldType::String, 10), Def("V", FieldType::Integer),
                   Def("NOTE", FieldType::String, 10)},
                  rows);
        RecordingUi ui;
        SyncOptions o;
        o.Table = "W";
        o.Key1 = "K";
        o.CommitEvery = GetParam().commitEvery;
        if (GetParam().undo) o.UndoFile = undo;
        SyncResult r = RunSync(c, o, ui);
        EXPECT_EQ(r.Written, 198);
        ASSERT_EQ(r.Refused, 2);
        EXPECT_EQ(r.Refusals[0].Row, 50);
        EXPECT_NE(r.Refusals[0].Text.find("boom refused"), std::string::npos) << r.Refusals[0].Text;
        EXPECT_EQ(r.Refusals[1].Row, 120);
        EXPECT_EQ(r.Refusals[1].Text, "Update affected more than 1 record.");
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0].rfind("update finished: 198 rows written, 2 rows refused.", 0), 0u);
    }
    EXPECT_EQ(QueryRows("SELECT COUNT(*), SUM(V), SUM(IIF(K = 'd', V, 0)) FROM W"), "200,19932,2;");
    if (!GetParam().undo) return;
    TabwellComponents c;
    RevertResult rv = RevertSync(c, undo);
    EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
    EXPECT_EQ(rv.Deleted, 198);
    EXPECT_EQ(QueryRows("SELECT K, V, NOTE FROM W"), "d,1,x;d,1,x;");
}

// Another writer changes a row after the lookup read it and before the run
// writes it (here a trigger of the row before it, in a transaction of its
// own): the write finds the row no longer as read, reads it again and writes
// the snapshot's values over what it finds, and the journal notes what it
// replaced, so revert gives the other writer's change back.
TEST_P(BlockWriteTest, RowChangedAfterItsLookupIsReadAgain) {
    TempDir dir;
    std::string db = dir.file("changed.fdb");
    CreateDatabase(db, R"(
CREATE TABLE W (K INTEGER NOT NULL PRIMARY KEY, V INTEGER, X INTEGER);
INSERT INTO W VALUES (7, 0, 0);
SET TERM ^ ;
CREATE TRIGGER W_OTHER FOR W AFTER INSERT AS BEGIN
  IF (NEW.K = 100) THEN IN AUTONOMOUS TRANSACTION DO UPDATE W SET X = 5 WHERE K = 7;
END^
SET TERM ; ^
)");
    WriteConnectionFile(dir, db);
    const std::string undo = dir.file("changed-undo.cds");
    {
        TabwellComponents c;
        FillTable(c.ClientDataSet2,
                  {Def("K", FieldType::Integer), Def("V", FieldType::Integer), Def("X", FieldType::Integer)},
                  {{I(100), I(100), I(0)}, {I(7), I(70), I(0)}});
        RecordingUi ui;
        SyncOptions o;
        o.Table = "W";
        o.Key1 = "K";
        o.CommitEvery = GetParam().commitEvery;
        if (GetParam().undo) o.UndoFile = undo;
        SyncResult r = RunSync(c, o, ui);
        EXPECT_EQ(r.Written, 2);
        EXPECT_EQ(r.Refused, 0);
    }
    EXPECT_EQ(QueryRows("SELECT K, V, X FROM W ORDER BY K"), "7,70,0;100,100,0;");
    if (!GetParam().undo) return;
    TabwellComponents c;
    RevertResult rv = RevertSync(c, undo);
    EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
    EXPECT_EQ(QueryRows("SELECT K, V, X FROM W ORDER BY K"), "7,0,5;");
}

INSTANTIATE_TEST_SUITE_P(Runs, BlockWriteTest,
                         testing::Values(BlockWriteCase{"batches", 1000, false},
                                         BlockWriteCase{"batches_journalled", 1000, true},
                                         BlockWriteCase{"row_transactions", 1, false},
                                         BlockWriteCase{"row_transactions_journalled", 1, true}),
                         tabwell::test::CaseName());

} // namespace
