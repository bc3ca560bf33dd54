// Client tables: the open through the provider, field types, text forms,
// operations and their errors, on the embedded engine.
#include <gtest/gtest.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/Components.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Row 1 holds values that are easily damaged on the way to text: 9007199254740993 is 2^53 + 1,
// which a double cannot hold, and the numerics carry trailing zeros that the text form drops. Row
// 2 sets only the key, so its other columns are null. ITEMS has no primary key, and the tests
// below rely on exactly these three rows.
const char* kDataSetDdl = R"(
CREATE TABLE ALLTYPES (
  ID INTEGER NOT NULL PRIMARY KEY, C5 CHAR(5), VC VARCHAR(20), SI SMALLINT, BI BIGINT, FL FLOAT,
  DP DOUBLE PRECISION, N92 NUMERIC(9,2), N184 NUMERIC(18,4), N186 NUMERIC(18,6), D DATE, T TIME, TS TIMESTAMP,
  MEMO BLOB SUB_TYPE TEXT, BIN BLOB SUB_TYPE BINARY, BOOL BOOLEAN);
INSERT INTO ALLTYPES VALUES (1, 'AB', '中文', -7, 9007199254740993, 0.5, 0.1, 2.50, 3.0000, 1.234500,
  '2026-12-15', '13:05:09.1234', '2024-02-29 00:00:00', 'memo text', x'00FF10', TRUE);
INSERT INTO ALLTYPES (ID) VALUES (2);
CREATE TABLE ITEMS (ID INTEGER NOT NULL, NAME VARCHAR(10), QTY INTEGER);
INSERT INTO ITEMS VALUES (1, 'one', 10);
INSERT INTO ITEMS VALUES (2, 'two', 20);
INSERT INTO ITEMS VALUES (3, 'three', 30);
)";

class ClientDataSetTest : public testing::Test {
protected:
    // The database is created once and shared by all tests of the suite. Edits posted to a client
    // table stay in its change log, but a statement run through Open is committed, so a test that
    // adds rows this way must delete them again.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("cds.fdb");
        CreateDatabase(db_, kDataSetDdl);
    }
    static void TearDownTestSuite() { delete dir_; }
    // Takes a copy of the process-wide format settings before changing them through the reference.
    // The expected texts below depend on these three values, for example the date 2026-12-15 and
    // the time 13:05:09. The connection file has to be in place before the components are created.
    void SetUp() override {
        WriteConnectionFile(*dir_, db_, {"ServerCharSet=UTF8"});
        FormatSettings& fs = CurrentFormatSettings();
        saved_ = fs;
        fs.DecimalSeparator = '.';
        fs.ShortDateFormat = "%Y-%m-%d";
        fs.LongTimeFormat = "%H:%M:%S";
        // Components settle the settings file's name when they are created.
        c_ = std::make_unique<TabwellComponents>();
    }
    // The format settings are shared by the whole process, so without this step the formats set
    // here would leak into later tests.
    void TearDown() override { CurrentFormatSettings() = saved_; }

    void Open(const std::string& sql) { OpenCommand(*c_, sql); }

    static TempDir* dir_;
    static std::string db_;
    FormatSettings saved_;
    std::unique_ptr<TabwellComponents> c_;
    TClientDataSet& ds() { return c_->ClientDataSet1; }
    /// A second connection of this process, as another user of the database.
    static int Count(const std::string& where) {
        TabwellComponents other;
        OpenCommand(other, "SELECT COUNT(*) AS N FROM ITEMS WHERE " + where);
        return std::stoi(other.ClientDataSet1.FieldByName("N").AsString());
    }
};
TempDir* ClientDataSetTest::dir_;
std::string ClientDataSetTest::db_;

// One expected column: its name, the field type the open must give it, and its text under the
// formats chosen in SetUp.
struct TypeCase {
    const char* field;
    FieldType type;
    const char* text;
};

TEST_F(ClientDataSetTest, EveryColumnTypeGivesItsFieldTypeAndTextForm) {
    Open("SELECT * FROM ALLTYPES ORDER BY ID");
    // CHAR keeps its padding, so 'AB' in a CHAR(5) gives five characters. NUMERIC(9,2) becomes
    // Fixed while both NUMERIC(18,x) columns become Decimal, and 2.50 reads 2.5 and 3.0000 reads
    // 3. The time loses its fraction, and a timestamp at midnight shows the date alone.
    const TypeCase cases[] = {
        {"ID", FieldType::Integer, "1"},
        {"C5", FieldType::String, "AB   "},
        {"VC", FieldType::String, "中文"},
        {"SI", FieldType::Smallint, "-7"},
        {"BI", FieldType::LargeInt, "9007199254740993"},
        {"FL", FieldType::Float, "0.5"},
        {"DP", FieldType::Float, "0.1"},
        {"N92", FieldType::Fixed, "2.5"},
        {"N184", FieldType::Decimal, "3"},
        {"N186", FieldType::Decimal, "1.2345"},
        {"D", FieldType::Date, "2026-12-15"},
        {"T", FieldType::Time, "13:05:09"},
        {"TS", FieldType::TimeStamp, "2024-02-29"},
        {"MEMO", FieldType::Memo, "memo text"},
        {"BIN", FieldType::Binary, std::string("\x00\xFF\x10", 3).c_str()},
        {"BOOL", FieldType::Boolean, "True"},
    };
    ASSERT_EQ(ds().FieldCount(), 16);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.field);
        TField& f = ds().FieldByName(tc.field);
        EXPECT_EQ(f.DataType(), tc.type);
        // The binary value starts with a zero byte. A comparison with a C string would end there,
        // so the expected value is built with its length of 3.
        if (tc.type == FieldType::Binary)
            EXPECT_EQ(f.AsString(), std::string("\x00\xFF\x10", 3));
        else
            EXPECT_EQ(f.AsString(), tc.text);
    }
    EXPECT_EQ(ds().FieldByName("C5").Def().Size, 5);
    EXPECT_TRUE(ds().FieldByName("ID").Def().Required);
    EXPECT_FALSE(ds().FieldByName("VC").Def().Required);
    // The second row is null everywhere but its key; memo and binary values are still strings.
    ds().Next();
    // Starts at 1 because field 0 is the key, the one column that has a value in this row.
    for (int i = 1; i < ds().FieldCount(); ++i) {
        SCOPED_TRACE(ds().Fields(i).FieldName());
        EXPECT_TRUE(ds().Fields(i).IsNull());
        EXPECT_EQ(ds().Fields(i).AsString(), "");
    }
    // IsNull and the variant disagree for a null memo: the field reports null, yet its variant is
    // an empty string. An ordinary string column gives a null variant, so code that tests the
    // variant cannot detect a null memo.
    EXPECT_EQ(ds().FieldByName("MEMO").AsVariant(), Variant::FromString(""));
    EXPECT_TRUE(ds().FieldByName("VC").AsVariant().isNull());
}

// Uses its own directory, connection file and components, because the fixture's components were
// created before this option was written. The same stored value gives five characters in the type
// test above and two here.
TEST_F(ClientDataSetTest, TrimCharStripsTrailingBlanksOfChar) {
    TempDir d;
    WriteConnectionFile(d, db_, {"Trim Char=true"});
    TabwellComponents c;
    OpenCommand(c, "SELECT C5 FROM ALLTYPES WHERE ID = 1");
    EXPECT_EQ(c.ClientDataSet1.FieldByName("C5").AsString(), "AB");
}

TEST_F(ClientDataSetTest, RepeatedNamesGetACountAndExpressionsAreReadOnly) {
    // The suffix counts repeats of the same name: the first ID keeps its name, the second becomes
    // ID_1 and the fourth column ID_2. The alias ID_1X is a different name, so it is neither
    // changed nor counted. The last column is an expression with no table column behind it, hence
    // read-only.
    Open("SELECT ID, ID, ID AS ID_1X, ID, 1 + 1 FROM ITEMS");
    std::vector<std::string> names;
    for (int i = 0; i < ds().FieldCount(); ++i)
        names.push_back(ds().Fields(i).FieldName());
    EXPECT_EQ(names[0], "ID");
    EXPECT_EQ(names[1], "ID_1");
    EXPECT_EQ(names[2], "ID_1X");
    EXPECT_EQ(names[3], "ID_2");
    EXPECT_TRUE(ds().Fields(4).Def().ReadOnly);
    EXPECT_FALSE(ds().Fields(0).Def().ReadOnly);
}

// Eof turns true when Next is called on the last row, not on arrival there, so the loop visits
// rows 1, 2 and 3 once each. The cursor remains on row 3 and its fields can still be read. With no
// rows, First leaves Eof true and such a loop would not run at all.
TEST_F(ClientDataSetTest, CursorWalksEveryRowAndStopsAtTheEnd) {
    Open("SELECT ID FROM ITEMS ORDER BY ID");
    EXPECT_EQ(ds().RecordCount(), 3);
    std::string seen;
    for (ds().First(); !ds().Eof(); ds().Next())
        seen += ds().FieldByName("ID").AsString();
    EXPECT_EQ(seen, "123");
    EXPECT_EQ(ds().FieldByName("ID").AsString(), "3") << "Next on the last row stays there";
    Open("SELECT ID FROM ITEMS WHERE ID < 0");
    ds().First();
    EXPECT_TRUE(ds().Eof());
}

// The error comes after the statement has run and been committed, so a caller must not take it as
// a sign that nothing happened. The DELETE is the second case and also restores ITEMS to its three
// rows for the other tests.
TEST_F(ClientDataSetTest, StatementWithoutRowsRunsThenFails) {
    EXPECT_EQ(ErrorOf([&] { Open("INSERT INTO ITEMS VALUES (99, 'gone', 0)"); }),
              "SQLDataSet1: Cursor not returned from Query");
    EXPECT_EQ(Count("ID = 99"), 1) << "the insert was committed";
    std::string err = ErrorOf([&] { Open("DELETE FROM ITEMS WHERE ID = 99"); });
    EXPECT_EQ(err, "SQLDataSet1: Cursor not returned from Query");
    EXPECT_FALSE(ds().Active());
    EXPECT_EQ(Count("ID = 99"), 0) << "the delete was committed";
}

// With no earlier statement there is nothing to repeat, so the first Open fails. Later the empty
// text leaves the SELECT in force, and it again finds the row with ID 2.
TEST_F(ClientDataSetTest, EmptyCommandTextRunsThePreviousStatement) {
    EXPECT_EQ(ErrorOf([&] { Open(""); }), "Missing query, table name or procedure name");
    Open("SELECT NAME FROM ITEMS WHERE ID = 2");
    Open("");
    EXPECT_EQ(ds().FieldByName("NAME").AsString(), "two");
}

// The table is open with rows when the second open fails, so the test shows that the old rows do
// not survive. Only the start of the message is compared, since what follows the prefix varies
// with the engine's error.
TEST_F(ClientDataSetTest, FailedOpenLeavesTheTableClosed) {
    Open("SELECT * FROM ITEMS");
    std::string err = ErrorOf([&] { Open("SELECT * FROM NOPE"); });
    EXPECT_EQ(err.rfind("SQL Server Error: ", 0), 0u) << err;
    EXPECT_FALSE(ds().Active());
    EXPECT_EQ(ErrorOf([&] { ds().First(); }),
              "ClientDataSet1: Cannot perform this operation on a closed dataset");
}

// The parameter list is ready as soon as the command text is set, so a value can be given before
// Open. The string "3" is accepted for an INTEGER column. A parameter without a value stops the
// open with an error instead of being sent as null, and the value given to ID is not used for
// OTHER.
TEST_F(ClientDataSetTest, ParametersOfTheCommandTextAreBound) {
    ds().SetCommandText("SELECT NAME FROM ITEMS WHERE ID = :ID");
    ds().Params().ParamByName("ID").SetAsString("3");
    ds().Open();
    EXPECT_EQ(ds().FieldByName("NAME").AsString(), "three");
    ds().Close();
    ds().SetCommandText("SELECT NAME FROM ITEMS WHERE ID = :OTHER");
    EXPECT_EQ(ErrorOf([&] { ds().Open(); }), "No value for parameter 'OTHER'");
}

// One refused operation: the label for the trace, the call to make, and the complete error text
// expected from it.
struct ErrorCase {
    const char* name;
    std::function<void(TClientDataSet&)> op;
    const char* expected;
};

TEST_F(ClientDataSetTest, OperationsRefuseWithTheirTexts) {
    // On a closed table Fields(0) fails on the index and not on the closed state, because there
    // are no fields to index.
    const ErrorCase closed[] = {
        {"First", [](TClientDataSet& d) { d.First(); },
         "ClientDataSet1: Cannot perform this operation on a closed dataset"},
        {"Next", [](TClientDataSet& d) { d.Next(); },
         "ClientDataSet1: Cannot perform this operation on a closed dataset"},
        {"RecordCount", [](TClientDataSet& d) { d.RecordCount(); },
         "ClientDataSet1: Cannot perform this operation on a closed dataset"},
        {"Insert", [](TClientDataSet& d) { d.Insert(); },
         "ClientDataSet1: Cannot perform this operation on a closed dataset"},
        {"Edit", [](TClientDataSet& d) { d.Edit(); },
         "ClientDataSet1: Cannot perform this operation on a closed dataset"},
        {"ApplyUpdates", [](TClientDataSet& d) { d.ApplyUpdates(0); },
         "ClientDataSet1: Cannot perform this operation on a closed dataset"},
        {"Fields", [](TClientDataSet& d) { d.Fields(0); }, "List index out of bounds (0)"},
    };
    for (const auto& ec : closed) {
        SCOPED_TRACE(ec.name);
        EXPECT_EQ(ErrorOf([&] { ec.op(ds()); }), ec.expected);
    }
    // The constant column ONE supplies a read-only field. It is the fourth, at index 3, which
    // makes 4 the first index out of range.
    Open("SELECT ID, NAME, QTY, 1 AS ONE FROM ITEMS ORDER BY ID");
    // The cases share one open table and run in this order. set_in_browse must come before the
    // cases that call Edit, and required_at_post must be last because the state it leaves is
    // checked after the loop. A bad value is refused when it is set, a missing required one only
    // at Post.
    const ErrorCase open[] = {
        {"field_out_of_bounds", [](TClientDataSet& d) { d.Fields(4); }, "List index out of bounds (4)"},
        {"negative_index", [](TClientDataSet& d) { d.Fields(-1); }, "List index out of bounds (-1)"},
        {"unknown_field", [](TClientDataSet& d) { d.FieldByName("NOPE"); },
         "ClientDataSet1: Field 'NOPE' not found"},
        {"set_in_browse", [](TClientDataSet& d) { d.FieldByName("QTY").SetAsString("1"); },
         "ClientDataSet1: Dataset not in edit or insert mode"},
        {"bad_value",
         [](TClientDataSet& d) {
             d.Edit();
             d.FieldByName("QTY").SetAsString("many");
         },
         "Invalid value for field 'QTY'"},
        {"read_only",
         [](TClientDataSet& d) {
             d.Edit();
             d.FieldByName("ONE").SetAsString("2");
         },
         "Field 'ONE' cannot be modified"},
        {"required_at_post",
         [](TClientDataSet& d) {
             d.Insert();
             d.FieldByName("NAME").SetAsString("x");
             d.Post();
         },
         "Field 'ID' must have a value"},
    };
    for (const auto& ec : open) {
        SCOPED_TRACE(ec.name);
        EXPECT_EQ(ErrorOf([&] { ec.op(ds()); }), ec.expected);
    }
    EXPECT_EQ(ds().State(), DataSetState::Insert) << "a refused post keeps the row in insert state";
}

// Follows the change log through two edits of one row, an insert, an edit without changes and a
// close. Nothing is applied, so ITEMS itself stays as it was.
TEST_F(ClientDataSetTest, EditInsertPostAndTheChangeLog) {
    Open("SELECT ID, NAME, QTY FROM ITEMS ORDER BY ID");
    ds().Next();
    ds().Edit();
    // A string variant is converted to the column's type: "25" reads back as the integer 25 after
    // the post.
    ds().FieldByName("QTY").SetAsVariant(Variant::FromString("25"));
    ds().Post();
    EXPECT_EQ(ds().FieldByName("QTY").AsVariant(), Variant::FromInteger(25));
    ds().Edit();
    ds().FieldByName("NAME").SetAsString("TWO");
    ds().Post();
    ASSERT_EQ(ds().ChangeCount(), 1) << "a row edited twice is one change with its original values";
    // Value 2 is QTY, counted from 0. The second edit began when QTY was already 25, so finding 20
    // shows that the entry kept the row from before the first edit.
    EXPECT_EQ(RowDecoder(ds().FieldDefs(), ds().ChangeLog()[0].oldRow).value(2), Variant::FromInteger(20));
    ds().Insert();
    ds().FieldByName("ID").SetAsString("7");
    ds().Post();
    EXPECT_EQ(ds().RecordCount(), 4);
    EXPECT_EQ(ds().ChangeCount(), 2);
    EXPECT_EQ(ds().ChangeLog()[1].kind, ChangeLogEntry::Kind::Insert);
    // An unchanged edit is dropped by a move; Close discards the log.
    ds().Edit();
    ds().First();
    EXPECT_EQ(ds().ChangeCount(), 2);
    ds().Close();
    EXPECT_EQ(ds().ChangeCount(), 0);
}

// An empty table has no current row to edit, so Edit acts as Insert here and the state is the one
// Insert would give.
TEST_F(ClientDataSetTest, EditOnAnEmptyTableStartsANewRow) {
    Open("SELECT ID, NAME FROM ITEMS WHERE ID < 0");
    ds().Edit();
    EXPECT_EQ(ds().State(), DataSetState::Insert);
}

// Counts the three kinds of notification separately, so a test can tell opening and closing from
// changes of data and moves of the cursor.
class CountingObserver : public DataSetObserver {
public:
    int active = 0, changed = 0, scrolled = 0;
    void ActiveChanged() override { ++active; }
    void DataSetChanged() override { ++changed; }
    void Scrolled() override { ++scrolled; }
};

TEST_F(ClientDataSetTest, DisabledControlsHearOnlyOpeningAndClosingUntilTheLastEnable) {
    // The observer lives in the test body while the data set belongs to the fixture and outlives
    // it, so it must be removed before the body ends.
    CountingObserver o;
    ds().AddObserver(&o);
    Open("SELECT ID FROM ITEMS");
    EXPECT_EQ(o.active, 1);
    // Disabling nests. After two calls the first EnableControls leaves the controls disabled and
    // the counters at 0; the second lets the held-back change through.
    ds().DisableControls();
    ds().DisableControls();
    ds().Next();
    ds().Edit();
    ds().FieldByName("ID").SetAsString("5");
    ds().Post();
    EXPECT_EQ(o.changed + o.scrolled, 0);
    ds().EnableControls();
    EXPECT_EQ(o.changed + o.scrolled, 0);
    ds().EnableControls();
    // Only the arrival of a change is required, not how many calls report it.
    EXPECT_GT(o.changed, 0);
    ds().Close();
    // One call for the open and one for the close; disabling and enabling in between add none.
    EXPECT_EQ(o.active, 2);
    ds().RemoveObserver(&o);
}

} // namespace

namespace {

// Each of the three rows gets one log entry, at indexes 0, 1 and 2. Dropping entry 1 moves the
// entry for "c" from 2 to 1, and the link between the third row and its entry must follow that
// shift.
TEST_F(ClientDataSetTest, DroppedChangeLeavesTheOthersAndItsRowCanChangeAgain) {
    Open("SELECT ID, NAME FROM ITEMS ORDER BY ID");
    for (const char* n : {"a", "b", "c"}) {
        ds().Edit();
        ds().FieldByName("NAME").SetAsString(n);
        ds().Post();
        ds().Next();
    }
    ASSERT_EQ(ds().ChangeCount(), 3);
    ds().DropChange(1);
    ASSERT_EQ(ds().ChangeCount(), 2);
    EXPECT_EQ(RowDecoder(ds().FieldDefs(), ds().ChangeLog()[1].newRow).value(1), Variant::FromString("c"));
    ds().MoveTo(1);
    ds().Edit();
    ds().FieldByName("NAME").SetAsString("b2");
    ds().Post();
    ASSERT_EQ(ds().ChangeCount(), 3) << "the row whose change was dropped starts a new one";
    // The new entry's old value is "b", not the stored "two": dropping a change removes its log
    // entry but leaves the posted value in the row.
    EXPECT_EQ(RowDecoder(ds().FieldDefs(), ds().ChangeLog()[2].oldRow).value(1), Variant::FromString("b"));
    // With a stale link, the third row would use index 2, now the entry for "b2", or open a fourth
    // entry. The count staying at 3 shows its own entry was reused.
    ds().MoveTo(2);
    ds().Edit();
    ds().FieldByName("NAME").SetAsString("c2");
    ds().Post();
    EXPECT_EQ(ds().ChangeCount(), 3) << "the third row still owns its change";
}

} // namespace
