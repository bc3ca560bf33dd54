// Columns whose description alone does not say how to show or write them:
// ARRAY columns (filled through the client's array calls), COMPUTED BY
// columns and single-precision FLOAT, through open, snapshots and XLS.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "app/core/Commands.h"
#include "firebird/Components.h"
#include "firebird/FbSession.h"
#include "firebird/SQLConnection.h"
#include "support/FbArrays.h"
#include "support/TestSupport.h"
#include "xls/XLSGridExport.h"
#include "xls/XlsTestSupport.h"

using namespace tabwell;
using namespace tabwell::test;
using namespace Firebird;

namespace {

// Row 1 leaves its arrays null here; SetUpTestSuite fills them. A has subscripts 1 to 4, while M
// has two dimensions, the first starting at 0. TOTAL is 2.50 * 4 = 10 for row 1. U and C name no
// character set and take the database's default.
const char* kColumnsDdl = R"(
CREATE TABLE ARR (ID INTEGER NOT NULL PRIMARY KEY, A INTEGER[4], L VARCHAR(15)[1:3],
  M NUMERIC(9,2)[0:1, 1:2], PRICE NUMERIC(9,2), QTY INTEGER, TOTAL COMPUTED BY (PRICE * QTY),
  F FLOAT, D DOUBLE PRECISION);
INSERT INTO ARR (ID, PRICE, QTY, F, D) VALUES (1, 2.50, 4, 0.1, 0.1);
INSERT INTO ARR (ID) VALUES (2);
CREATE TABLE ARRCS (ID INTEGER NOT NULL PRIMARY KEY, U VARCHAR(4)[1:2], C CHAR(3)[1:2],
  W VARCHAR(5)[1:2] CHARACTER SET WIN1252, N VARCHAR(6)[1:2] CHARACTER SET NONE);
INSERT INTO ARRCS (ID) VALUES (1);
)";

// Text elements of ARRCS: the column, its set's id and bytes per element,
// and the elements' bytes in that set.
struct TextArray {
    const char* column;
    int charSet;
    size_t bytes;
    std::vector<std::string> elements;
};
// The bytes per element are the declared length times the longest character of the set: VARCHAR(4)
// in UTF-8 takes 4 * 4 = 16, CHAR(3) takes 12, and WIN1252 takes one byte per character. The
// literal for äb is split because the compiler would otherwise read the b as another hexadecimal
// digit of the escape.
const TextArray kTextArrays[] = {
    {"U", 4, 16, {"Gr\xC3\xBC\xC3\x9F", "\xE2\x82\xACuro"}}, // Grüß, €uro
    {"C",
     4,
     12,
     {"\xC3\xA4"
      "b",
      "\xC3\xB1"}},                        // äb, ñ: CHAR pads to 3 characters
    {"W", 53, 5, {"caf\xE9", "na\xEFve"}}, // café, naïve in WIN1252
    {"N", 0, 6, {"plain", "x"}},
};

class ColumnsTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("columns.fdb");
        CreateDatabase(db_, kColumnsDdl);
        WriteConnectionFile(*dir_, db_, {"ServerCharSet=UTF8"});
        TabwellComponents c;
        // The rows are not used. Opening a query makes the connection, whose session the array
        // calls below need.
        OpenCommand(c, "SELECT ID FROM ARR");
        FbSession& s = c.SQLConnection1.Session();
        std::vector<unsigned char> a;
        for (int32_t v : {1, 2, 3, 4})
            AppendElement(a, v);
        PutArray(s, "UPDATE ARR SET A = ? WHERE ID = 1", ArraySdl(blr_long, {0}, "ARR", "A", {{1, 4}}), a);
        std::vector<unsigned char> l;
        // Each element occupies exactly 15 bytes, the length given in the array description, so
        // the next one starts at a fixed offset. The quotes in the third element test how the text
        // form escapes them.
        for (const char* t : {"English", "Japanese", "say \"hi\""})
            AppendTextElement(l, t, 15);
        PutArray(s, "UPDATE ARR SET L = ? WHERE ID = 1", ArraySdl(blr_text, {15, 0}, "ARR", "L", {{1, 3}}),
                 l);
        std::vector<unsigned char> m;
        // The elements are integers scaled by two decimals, as the scale byte -2 says: 150 is 1.50
        // and -25 is -0.25. The last subscript runs fastest, so the order is M[0,1], M[0,2],
        // M[1,1], M[1,2].
        for (int32_t v : {150, 200, -25, 0})
            AppendElement(m, v);
        PutArray(s, "UPDATE ARR SET M = ? WHERE ID = 1",
                 ArraySdl(blr_long, {static_cast<unsigned char>(-2)}, "ARR", "M", {{0, 1}, {1, 2}}), m);
        for (const TextArray& t : kTextArrays) {
            std::vector<unsigned char> slice;
            for (const std::string& e : t.elements)
                AppendTextElement(slice, e, t.bytes);
            // The description takes the set's id and the element length as two bytes each, low
            // byte first: 53 becomes 53, 0. Unlike the columns of ARR, these name their set, so
            // the stored bytes are read in it.
            auto lo = [](size_t v) { return static_cast<unsigned char>(v & 0xFF); };
            auto hi = [](size_t v) { return static_cast<unsigned char>(v >> 8); };
            PutArray(s, std::string("UPDATE ARRCS SET ") + t.column + " = ? WHERE ID = 1",
                     ArraySdl(blr_text2,
                              {lo(static_cast<size_t>(t.charSet)), hi(static_cast<size_t>(t.charSet)),
                               lo(t.bytes), hi(t.bytes)},
                              "ARRCS", t.column, {{1, 2}}),
                     slice);
        }
    }
    static void TearDownTestSuite() { delete dir_; }
    // Writes the connection file again for every test, because the character set tests replace it
    // in the same directory. Default format settings keep the decimal point in the expected texts
    // independent of earlier tests.
    void SetUp() override {
        WriteConnectionFile(*dir_, db_, {"ServerCharSet=UTF8"});
        saved_ = CurrentFormatSettings();
        CurrentFormatSettings() = FormatSettings{};
        c_ = std::make_unique<TabwellComponents>();
        OpenCommand(*c_, "SELECT * FROM ARR ORDER BY ID");
    }
    void TearDown() override { CurrentFormatSettings() = saved_; }
    TClientDataSet& ds() { return c_->ClientDataSet1; }
    // Returns a fixed text when nothing is thrown, so an operation that was wrongly accepted shows
    // up as a failed comparison.
    static std::string ErrorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    // Field values of the table in text form, row by row.
    static std::vector<std::string> Texts(TClientDataSet& t) {
        std::vector<std::string> out;
        for (t.First(); !t.Eof(); t.Next())
            for (int i = 0; i < t.FieldCount(); ++i)
                out.push_back(t.Fields(i).FieldName() + "=" + t.Fields(i).AsString());
        return out;
    }

    static TempDir* dir_;
    static std::string db_;
    FormatSettings saved_;
    std::unique_ptr<TabwellComponents> c_;
};
TempDir* ColumnsTest::dir_;
std::string ColumnsTest::db_;

TEST_F(ColumnsTest, ArraysShowTheirElementsAsReadOnlyText) {
    // Text elements stand in quotes with inner quotes doubled, numbers stand bare without trailing
    // zeros, and each dimension adds a level of braces.
    struct Case {
        const char* field;
        const char* text;
    } cases[] = {
        {"A", "{1, 2, 3, 4}"},
        {"L", "{\"English\", \"Japanese\", \"say \"\"hi\"\"\"}"},
        {"M", "{{1.5, 2}, {-0.25, 0}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        TField& f = ds().FieldByName(c.field);
        EXPECT_EQ(f.DataType(), FieldType::Memo);
        EXPECT_TRUE(f.Def().ReadOnly);
        EXPECT_TRUE(f.Def().Array);
        EXPECT_EQ(f.AsString(), c.text);
    }
    ds().Next();
    // A null array gives an empty text and not a pair of empty braces, so it can be told from an
    // array that has elements.
    EXPECT_TRUE(ds().FieldByName("A").IsNull());
    EXPECT_EQ(ds().FieldByName("A").AsString(), "");
}

class ArrayCharSetTest : public ColumnsTest, public testing::WithParamInterface<const char*> {};

// Text elements read in their own set under any connection set: each shows
// as the engine gives the same element selected alone (X[1]), as a column.
TEST_P(ArrayCharSetTest, TextElementsReadAsTheirColumnDeclaresThem) {
    std::vector<std::string> extra;
    // An empty parameter leaves the ServerCharSet line out altogether, which tests the default and
    // not an empty setting.
    if (*GetParam()) extra.push_back(std::string("ServerCharSet=") + GetParam());
    WriteConnectionFile(*dir_, db_, extra);
    for (const TextArray& t : kTextArrays) {
        SCOPED_TRACE(t.column);
        TabwellComponents c;
        const std::string col = t.column;
        // A VARCHAR element shows without the blanks that pad it in the slice.
        auto element = [&](int k) {
            std::string e = col + "[" + std::to_string(k) + "]";
            return col == "C" ? e : "TRIM(TRAILING FROM " + e + ")";
        };
        OpenCommand(c, "SELECT " + col + ", " + element(1) + ", " + element(2) + " FROM ARRCS");
        auto& d = c.ClientDataSet1;
        // The expected text is built from the single elements read in the same query. Both sides
        // therefore pass through the same connection set, and no table of expected bytes per set
        // is needed.
        const std::string want = "{\"" + d.Fields(1).AsString() + "\", \"" + d.Fields(2).AsString() + "\"}";
        EXPECT_EQ(d.Fields(0).AsString(), want);
        // Not empty or cut: the elements' own text is there.
        EXPECT_GE(d.Fields(1).AsString().size(), t.elements[0].size());
    }
}

// A test name may not be empty, so the empty parameter is called "unset".
INSTANTIATE_TEST_SUITE_P(ServerCharSets, ArrayCharSetTest, testing::Values("", "UTF8", "WIN1252", "NONE"),
                         [](const auto& info) { return *info.param ? std::string(info.param) : "unset"; });

// An array has its own refusal text, distinct from that of other read-only fields. A refused value
// does not end the edit, so QTY can still be set and posted afterwards.
TEST_F(ColumnsTest, ComputedAndArrayFieldsRefuseValues) {
    ds().Edit();
    EXPECT_EQ(ErrorOf([&] { ds().FieldByName("TOTAL").SetAsString("1"); }),
              "Field 'TOTAL' cannot be modified");
    EXPECT_EQ(ErrorOf([&] { ds().FieldByName("A").SetAsString("{9}"); }),
              "Field 'A' is an array: arrays are shown as text and cannot be modified");
    EXPECT_TRUE(ds().FieldByName("TOTAL").Def().ReadOnly);
    EXPECT_EQ(ds().FieldByName("TOTAL").AsString(), "10");
    // The other fields still write back, the computed and array ones left out.
    ds().FieldByName("QTY").SetAsString("6");
    ds().Post();
    // The update is really written: TOTAL becomes 2.50 * 6 = 15 on another connection. Row 1 keeps
    // QTY 6 for the rest of the suite, so other tests should not expect fixed values of QTY or
    // TOTAL.
    EXPECT_EQ(ds().ApplyUpdates(0), 0) << ds().LastApplyError();
    TabwellComponents other;
    OpenCommand(other, "SELECT TOTAL, A FROM ARR WHERE ID = 1");
    EXPECT_EQ(other.ClientDataSet1.FieldByName("TOTAL").AsString(), "15");
    EXPECT_EQ(other.ClientDataSet1.FieldByName("A").AsString(), "{1, 2, 3, 4}");
}

// As a double, the single-precision 0.1 is about 0.10000000149. The flag tells the text form to
// use the shortest digits for a float, so both columns read 0.1.
TEST_F(ColumnsTest, SingleFloatShowsItsShortestText) {
    EXPECT_TRUE(ds().FieldByName("F").Def().SinglePrecision);
    EXPECT_FALSE(ds().FieldByName("D").Def().SinglePrecision);
    EXPECT_EQ(ds().FieldByName("F").AsString(), "0.1");
    EXPECT_EQ(ds().FieldByName("D").AsString(), "0.1");
}

TEST_F(ColumnsTest, SnapshotsKeepTheTextAndTheFlags) {
    const auto before = Texts(ds());
    for (const char* name : {"cols.cds", "cols.xml"}) {
        SCOPED_TRACE(name);
        std::string file = dir_->file(name);
        ds().SaveToFile(file);
        TClientDataSet& snap = c_->ClientDataSet2;
        snap.LoadFromFile(file);
        EXPECT_EQ(Texts(snap), before);
        for (const char* f : {"A", "L", "M"}) {
            EXPECT_TRUE(snap.FieldByName(f).Def().Array) << f;
            EXPECT_TRUE(snap.FieldByName(f).Def().ReadOnly) << f;
        }
        EXPECT_TRUE(snap.FieldByName("F").Def().SinglePrecision);
        // Texts left the snapshot at its end, and the last row has no F. Both tables go back to
        // row 1 before the values are compared.
        snap.First();
        ds().First();
        // The float itself comes back, not the double nearest its text.
        EXPECT_TRUE(snap.FieldByName("F").AsVariant() == Variant::FromFloat(static_cast<double>(0.1f)));
        EXPECT_TRUE(ds().FieldByName("F").AsVariant() == Variant::FromFloat(static_cast<double>(0.1f)));
        EXPECT_FALSE(snap.FieldByName("D").Def().SinglePrecision);
        snap.First();
        snap.Edit();
        EXPECT_EQ(ErrorOf([&] { snap.FieldByName("A").SetAsString("{}"); }),
                  "Field 'A' is an array: arrays are shown as text and cannot be modified");
        // Ends the edit, so that the second file is loaded into a table with no edit pending.
        snap.Cancel();
    }
}

TEST_F(ColumnsTest, XlsWritesTheElementsText) {
    std::string file = dir_->file("cols.xls");
    SaveGridToXLS(GridColumns(&ds()), &ds(), file);
    xlstest::ReadBack back = xlstest::ReadWithXlrd(file);
    // The sizes are asserted before indexing. Row 1 is the first record, below the header row, and
    // columns count from 0 in table order: A is 1, M is 3 and F is 7, so eight cells are needed.
    ASSERT_GE(back.text.size(), 2u);
    ASSERT_GE(back.text[1].size(), 8u);
    EXPECT_EQ(back.text[1][1], "{1, 2, 3, 4}");
    EXPECT_EQ(back.text[1][3], "{{1.5, 2}, {-0.25, 0}}");
    EXPECT_EQ(back.text[1][7], "0.1");
}

} // namespace

namespace {

// CHAR columns filled to their length in sets whose characters differ in
// bytes (GB18030's 2 and 4, SJIS's 1 and 2, UTF8's 1 to 4). The buffer of a
// CHAR(n) holds n of the set's longest characters; the value is its first n
// characters, and must come whole under any connection set.
class FullCharTest : public testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("fullchar.fdb");
        // Each value has exactly as many characters as its column declares but fewer bytes than
        // the buffer. In G, À takes 4 bytes, the two Chinese characters 2 each and a 1, which is 9
        // of 16. Cutting by bytes would leave padding blanks behind or lose characters.
        CreateDatabase(db_, R"(
CREATE TABLE FULLCHAR (G CHAR(4) CHARACTER SET GB18030, B CHAR(4) CHARACTER SET BIG_5,
  S CHAR(4) CHARACTER SET SJIS_0208, U CHAR(3) CHARACTER SET UTF8);
INSERT INTO FULLCHAR VALUES ('À中文a', '中文資料', 'ｱ日本ｲ', '中😀a');
)");
    }
    static void TearDownTestSuite() { delete dir_; }
    static inline TempDir* dir_ = nullptr;
    static inline std::string db_;
};

TEST_P(FullCharTest, EveryCharacterComes) {
    WriteConnectionFile(*dir_, db_, {std::string("ServerCharSet=") + GetParam()});
    // The set is named again for the cast, so that the cast changes CHAR to VARCHAR and nothing
    // else.
    const std::pair<const char*, const char*> columns[] = {
        {"G", "GB18030"}, {"B", "BIG_5"}, {"S", "SJIS_0208"}, {"U", "UTF8"}};
    for (const auto& [col, set] : columns) {
        SCOPED_TRACE(col);
        TabwellComponents c;
        // The same value as a VARCHAR, which the reader never cuts, is the measure.
        const std::string name = col;
        OpenCommand(c, "SELECT " + name + ", CAST(" + name + " AS VARCHAR(4) CHARACTER SET " + set +
                           ") FROM FULLCHAR");
        auto& d = c.ClientDataSet1;
        EXPECT_EQ(d.Fields(0).AsString(), d.Fields(1).AsString());
        // Two empty texts would also be equal, so the measure itself must have content.
        EXPECT_FALSE(d.Fields(1).AsString().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(ServerCharSets, FullCharTest, testing::Values("GB18030", "NONE", "UTF8"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
