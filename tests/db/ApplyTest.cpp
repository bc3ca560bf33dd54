// Writing the change log back: statements, refusals, one transaction per apply.
#include <gtest/gtest.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/Components.h"
#include "firebird/SqlNames.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Unlike a suite-wide setup, this builds a new database for every test, because the tests write to
// it and count its rows.
class ApplyTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("apply.fdb");
        // ID is UNIQUE in T so that a duplicate insert is refused by the server. TWIN holds two
        // equal rows that no condition on their columns can tell apart. WIDE is empty and has room
        // for long texts.
        CreateDatabase(db_, R"(
CREATE TABLE T (ID INTEGER NOT NULL UNIQUE, NAME VARCHAR(10), QTY INTEGER, NOTE BLOB SUB_TYPE TEXT);
INSERT INTO T VALUES (1, 'one', 10, 'n1');
INSERT INTO T VALUES (2, 'two', 20, NULL);
CREATE TABLE TWIN (A INTEGER, B VARCHAR(5));
INSERT INTO TWIN VALUES (1, 'x');
INSERT INTO TWIN VALUES (1, 'x');
CREATE TABLE WIDE (ID INTEGER NOT NULL, TXT VARCHAR(8000), NUM NUMERIC(9,2));
)");
        WriteConnectionFile(dir_, db_);
        c_ = std::make_unique<TabwellComponents>();
    }
    TClientDataSet& ds() { return c_->ClientDataSet1; }
    // Gives the rows as one string: commas between values, a semicolon after each row and nothing
    // for a null, as in "2,two,20,;".
    static std::string Rows(const std::string& sql) { return QueryRows(sql); }
    TempDir dir_;
    std::string db_;
    // Declared last and so destroyed first, while the database folder still exists.
    std::unique_ptr<TabwellComponents> c_;
};

TEST_F(ApplyTest, InsertAndUpdateAreWrittenAndTheLogEmptied) {
    OpenCommand(*c_, "SELECT ID, NAME, QTY, NOTE FROM T ORDER BY ID");
    // The cursor stands on the first row after the open, so this edits ID 1.
    ds().Edit();
    ds().FieldByName("QTY").SetAsString("11");
    // Longer than 65535, the most that a 16-bit length can count and the largest blob segment
    // Firebird takes, so the text cannot go over in one segment.
    ds().FieldByName("NOTE").SetAsString(std::string(70000, 'm'));
    ds().Post();
    ds().Insert();
    ds().FieldByName("ID").SetAsString("3");
    ds().FieldByName("NAME").SetAsString("三");
    ds().Post();
    // The return value is the number of failed rows.
    EXPECT_EQ(ds().ApplyUpdates(0), 0);
    EXPECT_EQ(ds().ChangeCount(), 0);
    // QTY and NOTE of the new row were not set and must arrive as nulls, hence the two empty
    // places after its name.
    EXPECT_EQ(Rows("SELECT ID, NAME, QTY, CHAR_LENGTH(NOTE) FROM T ORDER BY ID"),
              "1,one,11,70000;2,two,20,;3,三,,;");
}

// One apply writes every row through one prepared statement; the message
// layout follows each row's values (texts longer and shorter than the room
// the previous row's text had, nulls between values).
TEST_F(ApplyTest, RowsOfChangingTextLengthsThroughOneStatementAreWrittenWhole) {
    // -1 leaves the field unset, so it is null, while 0 sets an empty text. CHAR_LENGTH tells them
    // apart, giving nothing for the null and 0 for the empty text. The values go up and down on
    // purpose, and 8000 is the full width of the column.
    const int lengths[] = {1, 31, 32, 33, 0, -1, 300, 5000, 8000, 2, 64, -1, 129};
    OpenCommand(*c_, "SELECT ID, TXT, NUM FROM WIDE");
    std::string expected;
    int id = 0;
    for (int len : lengths) {
        ++id;
        ds().Insert();
        ds().FieldByName("ID").SetAsString(std::to_string(id));
        // Every row has its own letter, from 'b' for row 1 on, so text left over from the previous
        // row would show up in the check.
        std::string text = len < 0 ? "" : std::string(static_cast<size_t>(len), static_cast<char>('a' + id));
        if (len >= 0) ds().FieldByName("TXT").SetAsString(text);
        // Rows 3, 6, 9 and 12 leave NUM null. Row 6 has no text either, so only its ID carries a
        // value.
        if (id % 3 != 0) ds().FieldByName("NUM").SetAsString(std::to_string(id) + ".25");
        ds().Post();
        // The first and last letter of the text, as the query below reads them. A text of one
        // character gives its letter twice, because it is both the first and the last.
        const std::string ends = len > 0 ? std::string(2, static_cast<char>('a' + id)) : "";
        // Row 2, with length 31, gives "2,31,cc,2.25;". Row 5, with an empty text, gives
        // "5,0,,5.25;", and row 6 gives "6,,,;".
        expected += std::to_string(id) + "," + (len < 0 ? "" : std::to_string(len)) + "," + ends + "," +
                    (id % 3 != 0 ? std::to_string(id) + ".25" : "") + ";";
    }
    EXPECT_EQ(ds().ApplyUpdates(0), 0) << ds().LastApplyError();
    EXPECT_EQ(Rows("SELECT ID, CHAR_LENGTH(TXT), LEFT(TXT, 1) || RIGHT(TXT, 1), NUM FROM WIDE ORDER BY ID"),
              expected);
}

TEST_F(ApplyTest, RefusedInsertStaysInTheLogAndBlocksLaterApplies) {
    OpenCommand(*c_, "SELECT ID, NAME FROM T");
    ds().Insert();
    // ID 1 is already in the table, so the UNIQUE constraint refuses the row.
    ds().FieldByName("ID").SetAsString("1");
    ds().Post();
    EXPECT_EQ(ds().ApplyUpdates(0), 1);
    EXPECT_NE(ds().LastApplyError().find("UNIQUE"), std::string::npos) << ds().LastApplyError();
    // A refused row stays in the log, so the next apply tries it again.
    EXPECT_EQ(ds().ChangeCount(), 1);
    ds().Insert();
    ds().FieldByName("ID").SetAsString("5");
    ds().Post();
    // The log now holds the refused row and a valid one. Only the first fails, but the whole apply
    // is rolled back, so ID 5 is not written either.
    EXPECT_EQ(ds().ApplyUpdates(0), 1);
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM T"), "2;") << "the valid row went back with the refused one";
    // Closing drops the log together with the rows, which is the way out after a row that cannot
    // be written.
    ds().Close();
    EXPECT_EQ(ds().ChangeCount(), 0);
}

// One edited row applied: written, or refused with the log's message and the
// table left as it was.
struct EditCase {
    const char* name;
    const char* select;
    const char* otherUserFirst; // a statement another user runs after the open ("" for none)
    const char* field;
    const char* value;
    // The number of failed rows that ApplyUpdates must return.
    int failures;
    const char* error; // the apply's message, nullptr when not checked
    // A query run after the apply, whose result must equal the rows field. It shows that a refused
    // edit left the table as it was.
    const char* check;
    const char* rows;
};

class ApplyEditTest : public ApplyTest, public testing::WithParamInterface<EditCase> {};

TEST_P(ApplyEditTest, IsWrittenOrRefusedWhole) {
    const EditCase& e = GetParam();
    // Opened before the other user's statement runs, so the dataset holds the old values and the
    // update is checked against them.
    OpenCommand(*c_, e.select);
    if (*e.otherUserFirst) {
        // A second set of components with its own connection plays the other user. It is gone
        // before the edit begins.
        TabwellComponents other;
        other.SQLQuery1.SQLAdd(e.otherUserFirst);
        other.SQLQuery1.ExecSQL();
    }
    ds().Edit();
    ds().FieldByName(e.field).SetAsString(e.value);
    ds().Post();
    EXPECT_EQ(ds().ApplyUpdates(0), e.failures);
    if (e.error) EXPECT_EQ(ds().LastApplyError(), e.error);
    EXPECT_EQ(Rows(e.check), e.rows);
}

// In the first case the update looks for QTY 20 while the table already has 21, so no row matches
// and the other user's value stays. In the second the old values 1 and 'x' fit both rows of TWIN,
// so the update is taken back and both keep 'x'.
INSTANTIATE_TEST_SUITE_P(
    Edits, ApplyEditTest,
    testing::Values(EditCase{"row_changed_by_another_user_is_not_found",
                             "SELECT ID, NAME, QTY FROM T WHERE ID = 2", "UPDATE T SET QTY = 21 WHERE ID = 2",
                             "NAME", "deux", 1, "Record not found or changed by another user",
                             "SELECT NAME, QTY FROM T WHERE ID = 2", "two,21;"},
                    EditCase{"update_that_would_hit_two_rows_is_rolled_back", "SELECT A, B FROM TWIN", "",
                             "B", "y", 1, "Update affected more than 1 record.", "SELECT B FROM TWIN",
                             "x;x;"},
                    // NOTE (a BLOB, not compared) is not in the select list; QTY is compared.
                    EditCase{"null_old_values_are_compared_with_is_null",
                             "SELECT ID, NAME, QTY FROM T WHERE ID = 2", "", "NAME", "zwei", 0, nullptr,
                             "SELECT NAME FROM T WHERE ID = 2", "zwei;"}),
    tabwell::test::CaseName());

// The dataset is filled by hand with one column and no rows, so no open has made a connection.
// Applying must see the empty log and return 0 without connecting.
TEST_F(ApplyTest, EmptyLogDoesNotTouchTheDatabase) {
    TClientDataSet& d = ds();
    std::vector<FieldDef> defs(1);
    defs[0].Name = "A";
    defs[0].DataType = FieldType::Integer;
    d.SetData(defs, RowStore());
    EXPECT_EQ(d.ApplyUpdates(0), 0);
    EXPECT_FALSE(c_->SQLConnection1.Connected());
}

struct NameCase {
    const char* name;
    const char* text;
    const char* table;
    const char* quoted;
};

class TableNameTest : public testing::TestWithParam<NameCase> {};

// Works in two steps: the name is taken from the statement exactly as written, quotes included,
// and is then put into the form the server knows.
TEST_P(TableNameTest, FromTheCommandText) {
    std::string t = TableNameFromCommandText(GetParam().text);
    EXPECT_EQ(t, GetParam().table);
    EXPECT_EQ(QuoteTableName(t), GetParam().quoted);
}

// Each part of a dotted name is treated on its own, so a."b c" becomes A."b c": the bare part is
// folded to upper case and the quoted one is kept. FROM counts only as a whole word outside
// quotes. A statement without a table gives an empty name, which stays empty and does not become a
// pair of quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableNameTest,
    testing::Values(
        NameCase{"plain", "SELECT * FROM PRODUCT WHERE X = 1", "PRODUCT", "PRODUCT"},
        NameCase{"lower_case_is_upper_to_the_server", "select a from product", "product", "PRODUCT"},
        NameCase{"dotted", "SELECT * FROM A.B", "A.B", "A.B"},
        NameCase{"dotted_needing_quotes", "SELECT * FROM a.\"b c\"", "a.\"b c\"", "A.\"b c\""},
        NameCase{"semicolon", "SELECT * FROM T;", "T", "T"},
        NameCase{"from_in_quotes_skipped", "SELECT 'from x', \"FROM\" FROM REAL_T", "REAL_T", "REAL_T"},
        NameCase{"fromage_is_no_keyword", "SELECT FROMAGE FROM CHEESE", "CHEESE", "CHEESE"},
        NameCase{"quoted_kept", "SELECT * FROM \"My \"\"T\"\"\" WHERE 1=1", "\"My \"\"T\"\"\"",
                 "\"My \"\"T\"\"\""},
        NameCase{"none", "SELECT 1", "", ""}),
    tabwell::test::CaseName());

struct QuoteCase {
    const char* name;
    const char* input;
    const char* typed; // QuoteIdentifier: a name as the operator types it
    const char* exact; // QuoteExactName: a name as the server gave it
};

class QuoteNameTest : public testing::TestWithParam<QuoteCase> {};

// Runs both functions on the same input, because they differ in how they read it: quotes around a
// typed name are delimiters, while in a name from the server they are characters of the name.
TEST_P(QuoteNameTest, WritesTheName) {
    EXPECT_EQ(QuoteIdentifier(GetParam().input), GetParam().typed);
    EXPECT_EQ(QuoteExactName(GetParam().input), GetParam().exact);
}

// A reserved word typed in lower case is folded before it is quoted, so order becomes "ORDER",
// while the exact form keeps "order". A typed name counts as delimited only if its inner quotes
// are doubled; otherwise each quote is doubled and the whole is wrapped. Two bare quotes therefore
// become six: four from doubling and two around them.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteNameTest,
    testing::Values(QuoteCase{"upper_regular", "PROD_ID", "PROD_ID", "PROD_ID"},
                    QuoteCase{"dollar_digit", "A$1", "A$1", "A$1"},
                    // Typed in lower or mixed case, the server folds it; given so by the server, it is exact.
                    QuoteCase{"lower_regular", "prod_id", "prod_id", "\"prod_id\""},
                    QuoteCase{"mixed_regular", "Dst", "Dst", "\"Dst\""},
                    QuoteCase{"leading_digit", "1ABC", "\"1ABC\"", "\"1ABC\""},
                    QuoteCase{"blank_inside", "A B", "\"A B\"", "\"A B\""},
                    QuoteCase{"reserved_upper", "ORDER", "\"ORDER\"", "\"ORDER\""},
                    QuoteCase{"reserved_lower", "order", "\"ORDER\"", "\"order\""},
                    QuoteCase{"non_ascii", "品名", "\"品名\"", "\"品名\""},
                    QuoteCase{"delimited_as_written", "\"MixT\"", "\"MixT\"", "\"\"\"MixT\"\"\""},
                    QuoteCase{"delimited_inner_quotes", "\"a\"\"b\"", "\"a\"\"b\"", "\"\"\"a\"\"\"\"b\"\"\""},
                    QuoteCase{"broken_delimited", "\"X\" = 1 OR \"Y\"", "\"\"\"X\"\" = 1 OR \"\"Y\"\"\"",
                              "\"\"\"X\"\" = 1 OR \"\"Y\"\"\""},
                    QuoteCase{"injection", "X\" = 1 OR \"Y", "\"X\"\" = 1 OR \"\"Y\"",
                              "\"X\"\" = 1 OR \"\"Y\""},
                    QuoteCase{"empty_quotes", "\"\"", "\"\"\"\"\"\"", "\"\"\"\"\"\""},
                    QuoteCase{"empty", "", "\"\"", "\"\""}),
    tabwell::test::CaseName());

} // namespace
