// The grid export: what a client table's columns and rows become in a
// worksheet file, the bounds it states, where it leaves the table, and what it
// refuses or reports.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Errors.h"
#include "snapshot/Snapshot.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"
#include "xls/XLSCodePage.h"
#include "xls/XLSGridExport.h"
#include "xls/XlsTestSupport.h"

using namespace tabwell;
using namespace tabwell::xlstest;
using tabwell::test::ReadFile;
using tabwell::test::TempDir;
using tabwell::test::WriteFile;

namespace {

// Fills client tables in memory, exports them with SaveGridToXLS and compares the file byte for
// byte with one put together from Header, LabelRecord and EofRecord. Several cases also read the
// sheet back through ReadWithXlrd, as a second opinion on the bytes. The fixtures build on
// GridExport, which gives a test its own folder and table; the parameterised ones add a struct of
// inputs and expected results. Cases also look at the cursor, the state and the Notice after an
// export, and at what is left on disk when it fails.
FieldDef StringField(const std::string& name, int size = 400) {
    FieldDef d;
    d.Name = name;
    d.DataType = FieldType::String;
    d.Size = size;
    return d;
}

FieldDef IntegerField(const std::string& name) {
    FieldDef d;
    d.Name = name;
    d.DataType = FieldType::Integer;
    return d;
}

/// A cell of a test row: null, a string or an integer.
struct Cell {
    // A null is kept apart from an empty string: Cell() reaches setNull, while Cell("") reaches
    // putBytes with no bytes. The export writes the same empty label for both.
    enum { Null, Text, Int } kind = Null;
    std::string text;
    int32_t value = 0;
    Cell() = default;
    // The constructors are implicit so that a row can be written as {1, "apple", Cell()}.
    Cell(const char* s) : kind(Text), text(s) {}
    Cell(std::string s) : kind(Text), text(std::move(s)) {}
    Cell(int32_t v) : kind(Int), value(v) {}
};

/// Fills a table as the engine would after a load, without a database.
void Fill(TClientDataSet& ds, std::vector<FieldDef> defs, const std::vector<std::vector<Cell>>& rows) {
    RowStore store;
    // The encoder is given the address of defs, so the list has to stay in place until the last
    // finish(); that is why it is moved into the table after the loop and not before.
    RowEncoder enc(&defs);
    for (const auto& row : rows) {
        enc.begin();
        // Runs over the cells and not over the fields, so a caller must give a row one cell per
        // field; a shorter row would leave its last fields unset.
        for (size_t f = 0; f < row.size(); ++f) {
            switch (row[f].kind) {
            case Cell::Null:
                enc.setNull(f);
                break;
            case Cell::Text:
                enc.putBytes(f, row[f].text);
                break;
            case Cell::Int:
                enc.putInt32(f, row[f].value);
                break;
            }
        }
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

/// A table of one string column "N" whose rows hold their own numbers.
void FillNumbered(TClientDataSet& ds, int records) {
    // Ten characters are ample: the largest table built here has 65536 records, five digits.
    std::vector<FieldDef> defs{StringField("N", 10)};
    RowStore store;
    RowEncoder enc(&defs);
    for (int i = 0; i < records; ++i) {
        enc.begin();
        // Record i holds i + 1, which is also its row number in the sheet, since the titles take
        // row 0. A record written to the wrong row therefore shows as a mismatch.
        enc.putBytes(0, std::to_string(i + 1));
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

// The Western code page: what the export chooses in the C locale the tests
// run in, and what every case below passes.
constexpr uint16_t Western = 1252;

// The bytes expected ahead of the first label. The defaults are the bounds the export states for a
// table that stays within them, whatever its real size, so a small table still says 50000 rows and
// 100 columns. The arguments are in another order than ExportHeader's, to let the common cases
// leave them out.
std::string Header(unsigned rows = 50000, unsigned cols = 100, unsigned codePage = Western) {
    return ExportHeader(codePage, rows, cols);
}

class GridExport : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function alone; googletest then leaves out the test body
        // but still calls TearDown.
        if (SystemCodePage() != TextCodePage::Utf8) GTEST_SKIP() << "these cases are written in UTF-8";
    }
    TempDir dir;
    // The name is part of the expected error text in the closed-table case.
    TClientDataSet ds{"ClientDataSet1"};
};

// ---------------------------------------------------------------------------
// What the file holds

TEST_F(GridExport, TitleRowThenOneRowPerRecordWithNullsAsEmptyCells) {
    // One table with the three kinds of cell: integers, texts inside and outside ASCII, and a last
    // record of nulls alone. It is exported in code page 950, so 蘋果 goes in as six bytes of UTF-8
    // and comes out as four of Big5.
    Fill(ds, {IntegerField("PROD_ID"), StringField("NAME"), StringField("NOTE")},
         {{1, "apple", Cell()}, {2, "\xE8\x98\x8B\xE6\x9E\x9C", "red"}, {Cell(), Cell(), Cell()}});
    std::string path = dir.file("small.XLS");
    TExportResult result = SaveGridToXLS(GridColumns(&ds), &ds, path, 950);
    EXPECT_EQ(result.Path, path);
    EXPECT_EQ(result.Records, 3u);
    // An empty Notice means there was nothing to report: no text was cut, no character was missing
    // from the code page and no column was left out.
    EXPECT_EQ(result.Notice, "");

    // The texts in Big5, as the CODEPAGE record says: 蘋果 is C4 AB AA 47.
    std::string expected = Header(50000, 100, 950) + LabelRecord(0, 0, "PROD_ID") +
                           LabelRecord(0, 1, "NAME") + LabelRecord(0, 2, "NOTE") + LabelRecord(1, 0, "1") +
                           LabelRecord(1, 1, "apple") + LabelRecord(1, 2, "") + LabelRecord(2, 0, "2") +
                           LabelRecord(2, 1, "\xC4\xAB\xAA\x47") + LabelRecord(2, 2, "red") +
                           LabelRecord(3, 0, "") + LabelRecord(3, 1, "") + LabelRecord(3, 2, "") +
                           EofRecord();
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));

    // The walk leaves the table at its end, on the last record.
    EXPECT_TRUE(ds.Eof());
    // RecNo counts from 0, so 2 is the last of three records even though Eof is set.
    EXPECT_EQ(ds.RecNo(), 2u);
    EXPECT_EQ(ds.State(), DataSetState::Browse);

    ReadBack r = ReadWithXlrd(path);
    ASSERT_EQ(r.nrows, 4);
    ASSERT_EQ(r.ncols, 3);
    EXPECT_EQ(r.text[0], (std::vector<std::string>{"PROD_ID", "NAME", "NOTE"}));
    // The integer 1 comes back as the text "1", because numbers are written as labels like any
    // text.
    EXPECT_EQ(r.text[1], (std::vector<std::string>{"1", "apple", ""}));
    EXPECT_EQ(r.text[2], (std::vector<std::string>{"2", "\xE8\x98\x8B\xE6\x9E\x9C", "red"}));
    EXPECT_EQ(r.text[3], (std::vector<std::string>{"", "", ""}));
    // In xlrd, 1 is the type of a text cell and 0 that of a cell the file does not have, so the
    // nulls were written as empty texts.
    EXPECT_EQ(r.type[3], (std::vector<int>{1, 1, 1})); // written cells, not gaps
}

// With no records the walk ends at once: the titles are followed directly by the end record, and
// the stated bounds stay at their first values.
TEST_F(GridExport, EmptyTableGivesTitlesOnly) {
    Fill(ds, {IntegerField("A"), StringField("B")}, {});
    std::string path = dir.file("empty.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
    EXPECT_TRUE(
        SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "A") + LabelRecord(0, 1, "B") + EofRecord()));
    EXPECT_TRUE(ds.Eof());
}

TEST_F(GridExport, ClosedTableWritesTheEmptyColumnThenFails) {
    std::vector<TGridColumn> columns = GridColumns(&ds);
    // A closed table has no fields to list, so GridColumns gives a single column with an empty
    // field name and an empty title. That one column is why a title record is found in the file
    // below.
    ASSERT_EQ(columns, (std::vector<TGridColumn>{TGridColumn{"", ""}}));
    std::string path = dir.file("closed.XLS");
    // The header and the title row do not need an open table; the walk over the records does. The
    // error therefore comes after the file has been created and its first records written.
    EXPECT_EQ(test::ErrorOf<TabwellError>([&] { SaveGridToXLS(columns, &ds, path, Western); }),
              "ClientDataSet1: Cannot perform this operation on a closed dataset");
    std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.size(), 62u); // 34 bytes and the 28 of CODEPAGE, FONT and XF
    // No end record follows: a failed export stops where it was and does not close the sheet.
    EXPECT_TRUE(SameBytes(bytes, Header() + LabelRecord(0, 0, "")));
}

// Three ways to meet the limit of 255 bytes, counted in the code page and not in UTF-8. The 200
// characters take 400 bytes in Big5; 127 of them make 254, and half of the next would fill the
// 255th, so that byte stays unused.
TEST_F(GridExport, LongAndMultiByteTextsAreCutOnACharacterBoundaryAndNamed) {
    const std::string zhong = "\xE4\xB8\xAD"; // 中, A4 A4 in Big5
    std::string chinese;                      // 200 characters, 400 bytes in Big5: 127 whole ones fit
    for (int i = 0; i < 200; ++i)
        chinese += zhong;
    std::string big5;
    for (int i = 0; i < 127; ++i)
        big5 += "\xA4\xA4";
    // 254 letters and one two-byte character make 256 bytes. Cutting at 255 would keep the lead
    // byte alone, so the whole character goes and 254 bytes remain.
    std::string straddling = std::string(254, 'a') + zhong; // the cut falls after the lead byte
    // One-byte characters can use the limit to the full: 255 of the 300 are kept.
    std::string longAscii(300, 'q');
    // In UTF-8 the Chinese text is 600 bytes long, which is within the 800 declared for the field.
    Fill(ds, {StringField("T", 800)}, {{chinese}, {straddling}, {longAscii}, {"short"}});
    std::string path = dir.file("long.XLS");
    TExportResult result = SaveGridToXLS(GridColumns(&ds), &ds, path, 950);

    EXPECT_TRUE(SameBytes(ReadFile(path), Header(50000, 100, 950) + LabelRecord(0, 0, "T") +
                                              LabelRecord(1, 0, big5) +
                                              LabelRecord(2, 0, std::string(254, 'a')) +
                                              LabelRecord(3, 0, std::string(255, 'q')) +
                                              LabelRecord(4, 0, "short") + EofRecord()));
    // The cells are named as a spreadsheet shows them, counting rows from 1 with the titles in row
    // 1, so record 0 is A2. The fourth text fits and is not named. Cuts by themselves do not bring
    // the line about .xlsx that other notices end with.
    EXPECT_EQ(result.Notice, "3 cells were cut to the 255 bytes a cell of this form holds: A2, A3, A4");
    // A split character would make the reader's decoding fail.
    ReadBack r = ReadWithXlrd(path);
    ASSERT_EQ(r.nrows, 5);
    std::string kept;
    for (int i = 0; i < 127; ++i)
        kept += zhong;
    EXPECT_EQ(r.text[1][0], kept);
    EXPECT_EQ(r.text[2][0], std::string(254, 'a'));
}

// Two kinds of loss in one export: a character the code page lacks becomes "?", and a binary field
// becomes an empty cell. The first is reported by cell, the second by column.
TEST_F(GridExport, CharactersTheCodePageLacksAndBinaryFieldsAreNamed) {
    FieldDef blob;
    blob.Name = "PHOTO";
    blob.DataType = FieldType::Binary;
    std::vector<FieldDef> defs{StringField("NAME"), blob};
    RowStore store;
    RowEncoder enc(&defs);
    // The literal is split before the "e" because a hexadecimal escape takes every hex digit that
    // follows, and \x9F would swallow the letter. The photo has a zero byte in it, so its length
    // of 6 is given; without it the string would end after "PNG".
    const std::vector<std::pair<std::string, std::string>> rows{
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         std::string("\x89PNG\0\x01", 6)}, // Grüße fits Windows-1252
        {"\xE4\xB8\xAD"
         "x",
         "raw"}, // 中 does not
    };
    for (const auto& [name, photo] : rows) {
        enc.begin();
        enc.putBytes(0, name);
        enc.putBytes(1, photo);
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
    std::string path = dir.file("lacks.XLS");
    TExportResult result = SaveGridToXLS(GridColumns(&ds), &ds, path, Western);

    // In Windows-1252 ü is FC and ß is DF, one byte each. 中 turns into a single "?", one for the
    // character and not one for each of its three UTF-8 bytes, and the "x" after it is kept.
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "NAME") + LabelRecord(0, 1, "PHOTO") +
                                              LabelRecord(1, 0,
                                                          "Gr\xFC\xDF"
                                                          "e") +
                                              LabelRecord(1, 1, "") + LabelRecord(2, 0, "?x") +
                                              LabelRecord(2, 1, "") + EofRecord()));
    // The lines come in a fixed order: characters, then binary columns, then the advice on the
    // other form. A3 is the second record, below the titles and the first.
    EXPECT_EQ(result.Notice, "1 cell holds characters that code page 1252 cannot hold, written as \"?\": A3\n"
                             "Binary columns left empty: PHOTO\n"
                             "A name ending in .xlsx writes a workbook that holds every character and row");
    ReadBack r = ReadWithXlrd(path);
    ASSERT_EQ(r.nrows, 3);
    EXPECT_EQ(r.text[1][0], "Gr\xC3\xBC\xC3\x9F"
                            "e");
}

TEST_F(GridExport, ExistingLongerFileIsReplacedWhole) {
    std::string path = dir.file("again.XLS");
    FillNumbered(ds, 5000);
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
    // Makes sure that the first file really is much longer than the second; otherwise the
    // comparison below could not show a leftover tail.
    ASSERT_GT(std::filesystem::file_size(path), 50000u);

    // The same path again with two records. Bytes of the old sheet left behind the new end record
    // would make the contents differ.
    FillNumbered(ds, 2);
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "N") + LabelRecord(1, 0, "1") +
                                              LabelRecord(2, 0, "2") + EofRecord()));
}

TEST_F(GridExport, EditInProgressIsPostedBeforeTheWalk) {
    Fill(ds, {IntegerField("ID"), StringField("NAME")}, {{1, "old"}, {2, "two"}});
    // The change is left unposted on purpose: the cursor is on the first record and no Post is
    // called before the export. The file must hold "new", and the table must be back in Browse
    // state afterwards.
    ds.Edit();
    ds.FieldByName("NAME").SetAsString("new");
    std::string path = dir.file("edit.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "ID") + LabelRecord(0, 1, "NAME") +
                                              LabelRecord(1, 0, "1") + LabelRecord(1, 1, "new") +
                                              LabelRecord(2, 0, "2") + LabelRecord(2, 1, "two") +
                                              EofRecord()));
    EXPECT_EQ(ds.State(), DataSetState::Browse);
}

// ---------------------------------------------------------------------------
// A large table: the walk and a helper thread write blocks of 256 records in
// turn, each thread what it finds (characters the code page lacks, texts
// cut) listed in the order of the rows.

TEST_F(GridExport, LargeTableIsWrittenInOrderWithItsCellsNamedInOrder) {
    FieldDef blob;
    blob.Name = "BIN";
    blob.DataType = FieldType::Binary;
    FieldDef day;
    day.Name = "DAY";
    day.DataType = FieldType::Date;
    std::vector<FieldDef> defs{IntegerField("QTY"), StringField("NAME"), day, blob};
    // 20000 records make 79 blocks of 256, the last one partly filled, so both threads get many
    // turns.
    const int records = 20000;
    RowStore store;
    RowEncoder enc(&defs);
    std::string expected = Header() + LabelRecord(0, 0, "QTY") + LabelRecord(0, 1, "NAME") +
                           LabelRecord(0, 2, "DAY") + LabelRecord(0, 3, "BIN");
    // What the notice should list, gathered in record order while the table is built. The threads
    // find these cells at different times, so a list in order of discovery would not match.
    std::string unheld, cut;
    int unheldCount = 0, cutCount = 0;
    // Counts each cell but names just the first ten; the rest appear in the notice as a number.
    // The texts are in column B, and record 300 is in row 302: one for the title row and one
    // because records count from 0.
    auto name = [](std::string& names, int& count, int record) {
        if (++count <= 10) names += (names.empty() ? "B" : ", B") + std::to_string(record + 2);
    };
    for (int i = 0; i < records; ++i) {
        const auto row = static_cast<unsigned>(i + 1);
        enc.begin();
        // Nulls recur every 7 records, which does not divide 256, so they fall at different places
        // in different blocks.
        if (i % 7 == 3) {
            enc.setNull(0);
            expected += LabelRecord(row, 0, "");
        } else {
            enc.putInt32(0, i);
            expected += LabelRecord(row, 0, std::to_string(i));
        }
        // A text Windows-1252 holds, one it lacks (東), one longer than a
        // cell holds, in records that fall to both threads.
        std::string text = "n" + std::to_string(i), stored = text;
        // Held by Windows-1252 in another form than in UTF-8: é is two bytes in the table and E9
        // in the file. These cells are converted and must not be named in the notice.
        if (i % 1000 == 7) {
            text = "caf\xC3\xA9 " + std::to_string(i);
            stored = "caf\xE9 " + std::to_string(i);
        } else if (i % 1000 == 300) {
            // Records 300, 1300, 2300 and so on, 20 in all. Record 300 is in block 1 and record
            // 2300 in block 8, so odd and even blocks both have some.
            text = "\xE6\x9D\xB1" + std::to_string(i);
            stored = "?" + std::to_string(i);
            name(unheld, unheldCount, i);
        } else if (i % 5000 == 4000) {
            // Records 4000, 9000, 14000 and 19000, in blocks 15, 35, 54 and 74: again two odd and
            // two even ones.
            text = std::string(300, 'x');
            stored = std::string(255, 'x');
            name(cut, cutCount, i);
        }
        enc.putBytes(1, text);
        expected += LabelRecord(row, 1, stored);
        // A date goes into the row as its day number. The remainder by 365 keeps it within 2026,
        // from 1 January to 31 December.
        enc.putInt32(2, EncodeDate(2026, 1, 1) + i % 365);
        // A date as the table shows it (the field's own text form).
        expected += LabelRecord(
            row, 2,
            VariantToText(Variant::FromDate(EncodeDate(2026, 1, 1) + i % 365), CurrentFormatSettings()));
        enc.putBytes(3, std::string("\0\x01", 2));
        expected += LabelRecord(row, 3, "");
        store.append(enc.finish());
    }
    expected += EofRecord();
    ds.SetData(std::move(defs), std::move(store));
    // Puts the cursor on the second record. The export has to start from the first one wherever
    // the table stands, or row 1 would be missing from the file.
    ds.First();
    ds.Next();
    std::string path = dir.file("large.XLS");
    TExportResult result = SaveGridToXLS(GridColumns(&ds), &ds, path, Western);

    EXPECT_TRUE(SameBytes(ReadFile(path), expected));
    EXPECT_EQ(result.Records, records);
    // The four cut cells are listed in full, while of the 20 others ten are named and ten counted.
    // The 20001 rows are the records and the title row, which is past the 16384 that the named
    // readers take.
    EXPECT_EQ(result.Notice,
              "20 cells hold characters that code page 1252 cannot hold, written as \"?\": " + unheld +
                  " and 10 more\n"
                  "4 cells were cut to the 255 bytes a cell of this form holds: " +
                  cut +
                  "\n"
                  "Binary columns left empty: BIN\n"
                  "20001 rows written: Gnumeric and xlrd read no more than 16384 rows of this form\n"
                  "A name ending in .xlsx writes a workbook that holds every character and row");
    // The cursor ends where a walk ends: past the last record.
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), static_cast<size_t>(records - 1));
}

// ---------------------------------------------------------------------------
// The code page where the locale names no language

/// `records` texts, 蘋果 first, 们 at index `late`, numbers elsewhere.
std::vector<std::string> LargeTableWith(size_t records, size_t late) {
    // The fillers are plain ASCII and fit whichever code page is chosen, so the first text and the
    // one at `late` decide alone. `late` must be below `records`, and must not be 0, or it would
    // overwrite the first text.
    std::vector<std::string> texts;
    for (size_t i = 0; i < records; ++i)
        texts.push_back("t" + std::to_string(i));
    texts.front() = "\xE8\x98\x8B\xE6\x9E\x9C";
    texts[late] = "\xE4\xBB\xAC";
    return texts;
}

// One column of texts, the code page the export should pick for them and the notice it should
// give. An empty notice also asks for the texts to be read back and compared.
struct TextsCodePageCase {
    const char* name;
    std::vector<std::string> texts;
    unsigned codePage;
    const char* notice;
};
// googletest calls this to print a parameter in its messages; without it the struct would be shown
// as raw bytes.
void PrintTo(const TextsCodePageCase& c, std::ostream* os) {
    *os << c.name;
}

class TextsCodePage : public GridExport, public ::testing::WithParamInterface<TextsCodePageCase> {};

TEST_P(TextsCodePage, IsTheFirstThatHoldsEveryText) {
    const TextsCodePageCase& c = GetParam();
    std::vector<std::vector<Cell>> rows;
    for (const std::string& t : c.texts)
        rows.push_back({t});
    Fill(ds, {StringField("NAME")}, rows);
    std::string path = dir.file("texts.XLS");
    // XlsCodePageOfTexts takes the place of a code page number and leaves the choice to the
    // export, which has to look at the texts to make it.
    TExportResult result = SaveGridToXLS(GridColumns(&ds), &ds, path, XlsCodePageOfTexts);
    EXPECT_EQ(result.Notice, c.notice);
    // The start of the file is enough here, because the CODEPAGE record stands in it; the labels
    // are checked by reading them back.
    EXPECT_EQ(ReadFile(path).substr(0, ExportHeader(c.codePage).size()), ExportHeader(c.codePage));
    // A case with a notice has lost characters to "?", so its texts cannot come back as they were.
    if (*c.notice == '\0') { // every text as it was, decoded as the CODEPAGE record says
        ReadBack r = ReadWithXlrd(path);
        // One row more than the texts, for the title. As an ASSERT it also keeps the loop below
        // from reading rows that are not there.
        ASSERT_EQ(r.nrows, static_cast<int>(c.texts.size()) + 1);
        for (size_t i = 0; i < c.texts.size(); ++i)
            EXPECT_EQ(r.text[i + 1][0], c.texts[i]);
    }
}

// The cases show an order of preference: plain ASCII takes 1252, and 蘋果, which 950 and 936 both
// hold, takes 950. A later text can rule a choice out, as 们 does with 950, and then the whole
// sheet goes to a page that holds both.
INSTANTIATE_TEST_SUITE_P(
    Xls, TextsCodePage,
    ::testing::Values(
        TextsCodePageCase{"AsciiOnly", {"plain", "text"}, 1252, ""},
        TextsCodePageCase{"Western",
                          {"Gr\xC3\xBC\xC3\x9F"
                           "e",
                           "caf\xC3\xA9"},
                          1252,
                          ""},
        // 蘋果汁, 許功蓋 (Big5 second bytes of 0x5C), 「」
        TextsCodePageCase{"TraditionalChinese",
                          {"\xE8\x98\x8B\xE6\x9E\x9C\xE6\xB1\x81", "\xE8\xA8\xB1\xE5\x8A\x9F\xE8\x93\x8B",
                           "\xE3\x80\x8C\x4F\xE3\x80\x8D"},
                          950,
                          ""},
        // 们 and 这 are not in Big5
        TextsCodePageCase{"SimplifiedChinese", {"\xE4\xBB\xAC", "\xE8\xBF\x99\xE4\xB8\xAA"}, 936, ""},
        // 蘋果 holds Big5 until 们 comes, which GBK has and Big5 has not; GBK
        // has 蘋果 too, so the sheet is in 936
        TextsCodePageCase{
            "SecondTextChangesTheChoice", {"\xE8\x98\x8B\xE6\x9E\x9C", "a", "\xE4\xBB\xAC"}, 936, ""},
        // The same with 们 past the records the first guess looks at: the
        // sheet, begun in Big5, is begun again in 936
        TextsCodePageCase{"LateTextChangesTheChoice",
                          [] {
                              std::vector<std::string> texts(300, "a");
                              texts.front() = "\xE8\x98\x8B\xE6\x9E\x9C";
                              texts.back() = "\xE4\xBB\xAC";
                              return texts;
                          }(),
                          936, ""},
        // In a table large enough that two threads write it (blocks of 256
        // records in turn), 们 in a block of either thread, and in the last
        TextsCodePageCase{"LateTextInALargeTableSecondBlock", LargeTableWith(9000, 300), 936, ""},
        TextsCodePageCase{"LateTextInALargeTableThirdBlock", LargeTableWith(9000, 600), 936, ""},
        TextsCodePageCase{"LateTextInALargeTableLastRecord", LargeTableWith(9000, 8999), 936, ""},
        // 中文 chooses Big5; no code page holds 😀, which stays "?" and is named
        TextsCodePageCase{"BeyondEveryCodePage",
                          {"\xE4\xB8\xAD\xE6\x96\x87", "ok \xF0\x9F\x98\x80"},
                          950,
                          "1 cell holds characters that code page 950 cannot hold, written as \"?\": A3\n"
                          "A name ending in .xlsx writes a workbook that holds every character and row"},
        // half-width katakana ｶﾅ: Shift JIS alone
        TextsCodePageCase{"HalfWidthKatakana", {"\xEF\xBD\xB6\xEF\xBE\x85"}, 932, ""},
        // 한국어
        TextsCodePageCase{"Korean", {"\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"}, 949, ""},
        // no code page holds 한 and ｶ together: the one holding most (949,
        // which has 한국 but not ｶ) and "?" for the rest
        TextsCodePageCase{"NoneHoldsAll",
                          {"\xED\x95\x9C\xEA\xB5\xAD", "\xEF\xBD\xB6"},
                          949,
                          "1 cell holds characters that code page 949 cannot hold, written as \"?\": A3\n"
                          "A name ending in .xlsx writes a workbook that holds every character and row"}),
    tabwell::test::CaseName());

// The records are given without the title row, which the notice counts as well.
struct ManyRowsCase {
    const char* name;
    int records;
    const char* notice;
};
void PrintTo(const ManyRowsCase& c, std::ostream* os) {
    *os << c.name;
}

class ManyRows : public GridExport, public ::testing::WithParamInterface<ManyRowsCase> {};

TEST_P(ManyRows, PastWhatEveryReaderReadsAreNamedWithTheOtherForm) {
    // The content is of no interest here, just the notice, so the file is not read back.
    FillNumbered(ds, GetParam().records);
    TExportResult result = SaveGridToXLS(GridColumns(&ds), &ds, dir.file("many.XLS"), Western);
    EXPECT_EQ(result.Notice, GetParam().notice);
}

// Both sides of the limit: 16383 records and the titles make 16384 rows, which passes in silence;
// one record more makes 16385 and brings the warning. The advice on .xlsx comes with it, although
// no character was lost.
INSTANTIATE_TEST_SUITE_P(
    Xls, ManyRows,
    ::testing::Values(ManyRowsCase{"Rows16384", 16383, ""},
                      ManyRowsCase{
                          "Rows16385", 16384,
                          "16385 rows written: Gnumeric and xlrd read no more than 16384 rows of this "
                          "form\nA name ending in .xlsx writes a workbook that holds every character "
                          "and row"}),
    tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// An output named by a symbolic link

struct LinkedOutputCase {
    // A writer and the form it produces. The writer is a function, so that snapshots, workbooks
    // and worksheets go through the same steps.
    const char* name;
    const char* extension;
    std::function<void(TClientDataSet&, const std::string&)> write;
    const char* magic; // how the new contents begin
};
void PrintTo(const LinkedOutputCase& c, std::ostream* os) {
    *os << c.name;
}

// An output path that is a symbolic link must be written through. A writer that puts a finished
// file in place by renaming has to do so at the target, because a rename onto the link would
// replace the link itself.
class LinkedOutput : public GridExport, public ::testing::WithParamInterface<LinkedOutputCase> {};

TEST_P(LinkedOutput, StaysALinkAndItsTargetIsReplaced) {
    namespace fs = std::filesystem;
    const LinkedOutputCase& c = GetParam();
    Fill(ds, {IntegerField("ID"), StringField("NAME")}, {{1, "one"}, {2, "two"}});
    fs::create_directory(dir.file("store"));
    // First with an old file behind the link, then with a link that points to nothing, where the
    // writer has to create the target.
    for (bool targetExists : {true, false}) {
        const std::string target = dir.file(std::string("store/target") + c.extension);
        const std::string link = dir.file(std::string("out") + c.extension);
        // Clears what the pass before left; removing a name that does not exist is no error. On
        // the link this takes away the link and not what it points to.
        fs::remove(target);
        fs::remove(link);
        // Longer than the new contents, so that a target overwritten without being shortened would
        // still end in a run of "z".
        if (targetExists) WriteFile(target, std::string(100000, 'z'));
        // A relative target is resolved from the folder the link is in, not from the current
        // folder of the process, so a writer that follows the link by itself has to join the two.
        fs::create_symlink(std::string("store/target") + c.extension, link); // relative, as ln -s makes it
        c.write(ds, link);
        EXPECT_TRUE(fs::is_symlink(link)) << targetExists;
        EXPECT_EQ(fs::read_symlink(link), std::string("store/target") + c.extension);
        const std::string bytes = ReadFile(target);
        // magic is a C string and is compared up to its end, so it can hold only bytes that come
        // before the first zero byte of the form.
        EXPECT_EQ(bytes.substr(0, std::strlen(c.magic)), c.magic) << targetExists;
        EXPECT_EQ(bytes.find(std::string(1000, 'z')), std::string::npos) << "nothing of the old contents";
        // Nothing left beside the link or the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("store")), fs::directory_iterator()), 1);
        // The two entries are the link and the folder "store". A temporary file left in either
        // folder would raise one of these counts.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, LinkedOutput,
                         ::testing::Values(LinkedOutputCase{"Snapshot", ".cds",
                                                            [](TClientDataSet& ds, const std::string& p) {
                                                                SaveSnapshot(p, ds.FieldDefs(), ds.Rows());
                                                            },
                                                            "\x89TBW"},
                                           LinkedOutputCase{"XmlSnapshot", ".xml",
                                                            [](TClientDataSet& ds, const std::string& p) {
                                                                // The same call as for ".cds": the ending of the
                                                                // name alone brings the XML form.
                                                                SaveSnapshot(p, ds.FieldDefs(), ds.Rows());
                                                            },
                                                            "<?xml"},
                                           LinkedOutputCase{"Xlsx", ".xlsx",
                                                            [](TClientDataSet& ds, const std::string& p) {
                                                                SaveGridToXLSX(GridColumns(&ds), &ds, p);
                                                            },
                                                            "PK"},
                                           // The worksheet form is written in place through the link.
                                           LinkedOutputCase{"Xls", ".XLS",
                                                            [](TClientDataSet& ds, const std::string& p) {
                                                                SaveGridToXLS(GridColumns(&ds), &ds, p,
                                                                              Western);
                                                            },
                                                            "\x09\x08"}),
                         tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// Bounds in DIMENSIONS

struct RowBoundCase {
    // rowBound is the number the file should state in DIMENSIONS, which is not always the number
    // of rows it has.
    const char* name;
    int records;
    unsigned rowBound;
};
void PrintTo(const RowBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class RowBound : public GridExport, public ::testing::WithParamInterface<RowBoundCase> {};

// The header goes out before the rows, with a bound of 50000. When more rows follow, the number in
// it has to be put right afterwards, and the rest of the file must stay as it was.
TEST_P(RowBound, IsRewrittenPastFiftyThousandRows) {
    FillNumbered(ds, GetParam().records);
    std::string path = dir.file("rows.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);

    // Built from the record count alone, so a row number that wrapped round at 16 bits would show
    // here.
    std::string expected = Header(GetParam().rowBound) + LabelRecord(0, 0, "N");
    for (int i = 1; i <= GetParam().records; ++i)
        expected += LabelRecord(static_cast<unsigned>(i), 0, std::to_string(i));
    expected += EofRecord();
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), static_cast<size_t>(GetParam().records - 1));

    ReadBack r = ReadWithXlrd(path);
    // dimRows is what the file claims and nrows is what the reader found. They differ for 49999
    // records only by chance not at all, as the titles make exactly 50000 rows; for 65535 records
    // the claim is one short.
    EXPECT_EQ(r.dimRows, static_cast<int>(GetParam().rowBound));
    ASSERT_EQ(r.nrows, GetParam().records + 1);
    EXPECT_EQ(r.text.back()[0], std::to_string(GetParam().records));
}

// 50000 records and the titles are 50001 rows, the first count past the initial bound. 65535
// records make 65536 rows, which a 16-bit field cannot state, so the bound stays at 65535.
INSTANTIATE_TEST_SUITE_P(Xls, RowBound,
                         ::testing::Values(RowBoundCase{"Records49999KeepFirstBound", 49999, 50000},
                                           RowBoundCase{"Records50000", 50000, 50001},
                                           // 65,536 rows: row numbers up to 65,535 are all exact; the
                                           // bound saturates at the largest 16-bit value.
                                           RowBoundCase{"Records65535TheMost", 65535, 65535}),
                         tabwell::test::CaseName());

// colBound is the column number the file should state in DIMENSIONS, beside the number of columns
// it is given.
struct ColumnBoundCase {
    const char* name;
    int columns;
    unsigned colBound;
};
void PrintTo(const ColumnBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class ColumnBound : public GridExport, public ::testing::WithParamInterface<ColumnBoundCase> {};

TEST_P(ColumnBound, IsOnePastTheLastColumnOverAHundred) {
    std::vector<FieldDef> defs;
    std::vector<Cell> row;
    for (int i = 0; i < GetParam().columns; ++i) {
        defs.push_back(IntegerField("C" + std::to_string(i)));
        // The value is ten times the column index, so it differs from the digits of its title and
        // a cell put in the wrong column is noticed: column 5 is titled "C5" and holds 50.
        row.emplace_back(i * 10);
    }
    Fill(ds, defs, {row});
    std::string path = dir.file("cols.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);

    std::string expected = Header(50000, GetParam().colBound);
    for (int i = 0; i < GetParam().columns; ++i)
        expected += LabelRecord(0, static_cast<unsigned>(i), "C" + std::to_string(i));
    for (int i = 0; i < GetParam().columns; ++i)
        expected += LabelRecord(1, static_cast<unsigned>(i), std::to_string(i * 10));
    expected += EofRecord();
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));

    ReadBack r = ReadWithXlrd(path);
    // The stated bound and the columns found are checked apart, since 101 columns are stated as
    // 102 and a small grid still states 100.
    EXPECT_EQ(r.dimCols, static_cast<int>(GetParam().colBound));
    ASSERT_EQ(r.ncols, GetParam().columns);
    EXPECT_EQ(r.text[1].back(), std::to_string((GetParam().columns - 1) * 10));
}

// Up to 100 columns the first bound stands. Past that the file states the number of columns plus
// one, so 101 gives 102.
INSTANTIATE_TEST_SUITE_P(Xls, ColumnBound,
                         ::testing::Values(ColumnBoundCase{"Columns100", 100, 100},
                                           ColumnBoundCase{"Columns101", 101, 102}),
                         tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// Refusals and failures

TEST_F(GridExport, MoreRecordsThanRowNumbersRefusedWithoutTouchingTheFile) {
    // One record too many: with the titles in row 0 the last record would need row number 65536,
    // and 16 bits end at 65535.
    FillNumbered(ds, 65536);
    // A position away from both ends, so that any move of the cursor would be seen afterwards.
    ds.MoveTo(7);
    std::string existing = dir.file("kept.XLS");
    WriteFile(existing, "an earlier export");
    // The time shows a file that was opened and written again even if its contents came out the
    // same.
    auto before = std::filesystem::last_write_time(existing);
    std::string missing = dir.file("never.XLS");

    // A refusal must come before the file is opened: an existing file keeps its contents and its
    // time, and a missing one is not created. The 1048575 in the message is the 1048576 rows of an
    // XLSX sheet less the title row.
    for (const std::string& path : {existing, missing}) {
        EXPECT_EQ(test::ErrorOf<TabwellError>([&] { SaveGridToXLS(GridColumns(&ds), &ds, path, Western); }),
                  "The worksheet format holds at most 65535 records; this table has 65536. Save it as an "
                  "XLSX workbook (a name ending in .xlsx), which holds 1048575");
    }
    EXPECT_EQ(ReadFile(existing), "an earlier export");
    EXPECT_EQ(std::filesystem::last_write_time(existing), before);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(ds.RecNo(), 7u); // the table did not move
    EXPECT_FALSE(ds.Eof());
}

TEST_F(GridExport, MoreColumnsThanTheBoundRefusedWithoutTouchingTheFile) {
    Fill(ds, {IntegerField("A")}, {{1}});
    // The grid is wide but the table is not: the columns all show the same field. The limit is
    // 65534 because the stated bound is one more than the count, and 65535 is the largest 16-bit
    // value.
    std::vector<TGridColumn> columns(65535, TGridColumn{"A", "A"});
    std::string missing = dir.file("never.XLS");
    EXPECT_EQ(test::ErrorOf<TabwellError>([&] { SaveGridToXLS(columns, &ds, missing, Western); }),
              "The worksheet format holds at most 65534 columns; this grid has 65535");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(GridExport, FileThatCannotBeCreatedLeavesTheTableWhereItWas) {
    FillNumbered(ds, 10);
    ds.MoveTo(3);
    // The folder does not exist, so opening the file fails. The last part of the message is the
    // system's own text for that error.
    std::string path = dir.file("no-folder/out.XLS");
    EXPECT_EQ(test::ErrorOf<TabwellError>([&] { SaveGridToXLS(GridColumns(&ds), &ds, path, Western); }),
              "Cannot create file \"" + path + "\". No such file or directory");
    // The file is opened before the walk begins, so a failure to open it leaves the cursor on
    // record 3.
    EXPECT_EQ(ds.RecNo(), 3u);
    EXPECT_FALSE(ds.Eof());
}

TEST_F(GridExport, FailureDuringTheWalkKeepsWhatWasWrittenWithoutEof) {
    FillNumbered(ds, 3);
    // The second column names a field the table lacks. Its title can still be written, as that
    // comes from the column; the field is missed when the first record is reached.
    std::vector<TGridColumn> columns{{"N", "N"}, {"GONE", "Gone"}};
    std::string path = dir.file("walk.XLS");
    EXPECT_THROW(SaveGridToXLS(columns, &ds, path, Western), TabwellError);
    // Titles were written; the first record failed on its missing field.
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "N") + LabelRecord(0, 1, "Gone")));
    // The cursor stays on the record that failed and does not go on to the end.
    EXPECT_EQ(ds.RecNo(), 0u);
    EXPECT_FALSE(ds.Eof());
}

// limit is the size in bytes at which the system stops the file from growing; it has to be below
// the size of the whole export for the case to fail as meant.
struct FullDiskCase {
    const char* name;
    int records;
    size_t limit;
};
void PrintTo(const FullDiskCase& c, std::ostream* os) {
    *os << c.name;
}

class FullDisk : public GridExport, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(FullDisk, IsReportedNotSuccess) {
    FillNumbered(ds, GetParam().records);
    std::string path = dir.file("full.XLS");
    // The callback hands back its outcome as a string: the message of the error, or "success" when
    // the export claims to have worked, which is the result this test guards against.
    std::string report = test::RunUnderFileSizeLimit(GetParam().limit, [&] {
        try {
            SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
        } catch (const TabwellError& e) {
            return std::string(e.what());
        }
        return std::string("success");
    });
    EXPECT_EQ(report, "Cannot write file \"" + path + "\". File too large");
}

// The large table is stopped once near its start and once near its end, at 300000 of about 330000
// bytes, so the error has to be carried out of the shared writing at either point.
INSTANTIATE_TEST_SUITE_P(Xls, FullDisk,
                         // About 14 KB; and about 330 KB, which two threads write.
                         ::testing::Values(FullDiskCase{"SmallTable", 1000, 4096},
                                           FullDiskCase{"LargeTableEarly", 20000, 20000},
                                           FullDiskCase{"LargeTableLate", 20000, 300000}),
                         tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// Cell texts: each field type as the table shows it

FieldDef TypedField(const std::string& name, FieldType type, int scale = 0) {
    FieldDef d;
    d.Name = name;
    d.DataType = type;
    // The number of digits after the decimal point; the Decimal cases set it, and the other types
    // leave it at 0.
    d.Scale = scale;
    return d;
}

/// Fills a one-column table "V" with one row per value.
void FillValues(TClientDataSet& ds, const FieldDef& def, const std::vector<Variant>& values) {
    std::vector<FieldDef> defs{def};
    RowStore store;
    RowEncoder enc(&defs);
    for (const Variant& v : values) {
        enc.begin();
        // putVariant stores the value in the form the field's type asks for, so one function can
        // fill a column of whichever type a case names. A null Variant gives a null field.
        enc.putVariant(0, v);
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

/// Restores the process's text-form settings after a test changes them.
class CellTextsBase : public GridExport {
protected:
    void SetUp() override {
        // A skip in there returns to this function and does not end it, so the settings are still
        // saved below. That matters because TearDown runs for a skipped test too and would
        // otherwise put back an empty set.
        GridExport::SetUp();
        saved_ = CurrentFormatSettings();
        // The separator and the date form normally follow the process's settings; they are fixed
        // here because the expected texts are written out with a point and as year, month and day.
        CurrentFormatSettings().DecimalSeparator = '.';
        CurrentFormatSettings().ShortDateFormat = "%Y-%m-%d";
    }
    void TearDown() override { CurrentFormatSettings() = saved_; }
    FormatSettings saved_;
};

// A field, one value for it, the decimal separator in force and the text that both the table and
// the file should show.
struct CellTextCase {
    const char* name;
    FieldDef def;
    Variant value;
    char separator;
    std::string expected;
};
void PrintTo(const CellTextCase& c, std::ostream* os) {
    *os << c.name;
}

class CellText : public CellTextsBase, public ::testing::WithParamInterface<CellTextCase> {};

TEST_P(CellText, IsTheFieldsTextForm) {
    const CellTextCase& c = GetParam();
    // Set before the table is read, and after SetUp has saved the old settings, so TearDown undoes
    // it.
    CurrentFormatSettings().DecimalSeparator = c.separator;
    FillValues(ds, c.def, {c.value});
    // The field's own text is checked first. If this fails the text form is at fault, and if just
    // the comparison below fails it is the export, which has to arrive at the same text.
    ASSERT_EQ(ds.FieldByName("V").AsString(), c.expected);
    std::string path = dir.file("cell.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
    EXPECT_TRUE(SameBytes(ReadFile(path),
                          Header() + LabelRecord(0, 0, "V") + LabelRecord(1, 0, c.expected) + EofRecord()));
}

const FieldDef Float = TypedField("V", FieldType::Float);
// Fixed values are given as whole ten-thousandths, and zeros at the end are dropped: 123450 is
// 12.345, 30000 is 3 and -5 is -0.0005.
const FieldDef Fixed = TypedField("V", FieldType::Fixed);

// A float is shown with at most 15 significant digits, so 0.1 + 0.2 comes out as 0.3. The plain
// form runs from 0.0001 to below 1E15; outside it the exponent form is used, as in 1E-5. INT64_MIN
// is tried for the scaled types because its positive counterpart does not fit in 64 bits, so code
// that drops the sign first would overflow.
INSTANTIATE_TEST_SUITE_P(
    Xls, CellText,
    ::testing::Values(
        CellTextCase{"FloatTenth", Float, Variant::FromFloat(0.1), '.', "0.1"},
        CellTextCase{"FloatCommaSeparator", Float, Variant::FromFloat(98765.4321), ',', "98765,4321"},
        CellTextCase{"FloatWhole", Float, Variant::FromFloat(100), '.', "100"},
        CellTextCase{"FloatZero", Float, Variant::FromFloat(0.0), '.', "0"},
        CellTextCase{"FloatNegativeZero", Float, Variant::FromFloat(-0.0), '.', "-0"},
        CellTextCase{"FloatFifteenDigitsWhole", Float, Variant::FromFloat(999999999999999.0), '.',
                     "999999999999999"},
        CellTextCase{"FloatFourteenZeros", Float, Variant::FromFloat(1e14), '.', "100000000000000"},
        CellTextCase{"FloatSixteenDigitsTakeTheExponent", Float, Variant::FromFloat(1e15), '.', "1E15"},
        CellTextCase{"FloatBigExponent", Float, Variant::FromFloat(1e20), '.', "1E20"},
        CellTextCase{"FloatRoundedTo15Digits", Float, Variant::FromFloat(123456789012345.6), '.',
                     "123456789012346"},
        CellTextCase{"FloatSumRoundsBack", Float, Variant::FromFloat(0.1 + 0.2), '.', "0.3"},
        CellTextCase{"FloatThird", Float, Variant::FromFloat(1.0 / 3), '.', "0.333333333333333"},
        CellTextCase{"FloatSmallestWithoutExponent", Float, Variant::FromFloat(0.0001), '.', "0.0001"},
        CellTextCase{"FloatFifteenDigitsAfterZeros", Float, Variant::FromFloat(0.000123456789012345), '.',
                     "0.000123456789012345"},
        CellTextCase{"FloatSmallExponent", Float, Variant::FromFloat(0.00001), '.', "1E-5"},
        CellTextCase{"FloatNegativeSmallExponent", Float, Variant::FromFloat(-1.5e-7), ',', "-1,5E-7"},
        CellTextCase{"FloatJustBelowTheExponentBound", Float, Variant::FromFloat(9.99999999999999e-5), '.',
                     "9.99999999999999E-5"},
        CellTextCase{"FloatSubnormal", Float, Variant::FromFloat(5e-324), '.', "4.94065645841247E-324"},
        CellTextCase{"FloatLargest", Float, Variant::FromFloat(DBL_MAX), '.', "1.79769313486232E308"},
        CellTextCase{"FloatNotANumber", Float, Variant::FromFloat(std::nan("")), '.', "NAN"},
        CellTextCase{"FloatMinusInfinity", Float, Variant::FromFloat(-HUGE_VAL), '.', "-INF"},
        CellTextCase{"FixedDecimals", Fixed, Variant::FromCurrency(123450), '.', "12.345"},
        CellTextCase{"FixedWhole", Fixed, Variant::FromCurrency(30000), '.', "3"},
        CellTextCase{"FixedNegativeBelowOne", Fixed, Variant::FromCurrency(-5), '.', "-0.0005"},
        CellTextCase{"FixedSeparator", Fixed, Variant::FromCurrency(12345), ',', "1,2345"},
        CellTextCase{"FixedZero", Fixed, Variant::FromCurrency(0), '.', "0"},
        CellTextCase{"FixedMin", Fixed, Variant::FromCurrency(INT64_MIN), '.', "-922337203685477.5808"},
        CellTextCase{"DecimalScale2", TypedField("V", FieldType::Decimal, 2),
                     Variant::FromDecimal({-1234, 2}), '.', "-12.34"},
        CellTextCase{"DecimalScale0", TypedField("V", FieldType::Decimal, 0), Variant::FromDecimal({42, 0}),
                     '.', "42"},
        CellTextCase{"DecimalScale18Smallest", TypedField("V", FieldType::Decimal, 18),
                     Variant::FromDecimal({1, 18}), '.', "0.000000000000000001"},
        CellTextCase{"DecimalScale18Min", TypedField("V", FieldType::Decimal, 18),
                     Variant::FromDecimal({INT64_MIN, 18}), '.', "-9.223372036854775808"},
        CellTextCase{"IntegerMin", TypedField("V", FieldType::Integer), Variant::FromInteger(INT32_MIN), '.',
                     "-2147483648"},
        CellTextCase{"SmallintMin", TypedField("V", FieldType::Smallint), Variant::FromInteger(-32768), '.',
                     "-32768"},
        CellTextCase{"LargeIntMin", TypedField("V", FieldType::LargeInt), Variant::FromLargeInt(INT64_MIN),
                     '.', "-9223372036854775808"},
        CellTextCase{"BooleanTrue", TypedField("V", FieldType::Boolean), Variant::FromBoolean(true), '.',
                     "True"},
        CellTextCase{"BooleanFalse", TypedField("V", FieldType::Boolean), Variant::FromBoolean(false), '.',
                     "False"},
        CellTextCase{"Date", TypedField("V", FieldType::Date), Variant::FromDate(EncodeDate(2026, 12, 15)),
                     '.', "2026-12-15"},
        CellTextCase{"MemoKeepsLineBreaks", TypedField("V", FieldType::Memo), Variant::FromString("a\r\nb"),
                     '.', "a\r\nb"},
        CellTextCase{"FloatNull", Float, Variant::Null(), '.', ""},
        CellTextCase{"MemoNull", TypedField("V", FieldType::Memo), Variant::Null(), '.', ""}),
    tabwell::test::CaseName());

class CellTexts : public CellTextsBase {};

TEST_F(CellTexts, ManyFloatsAndDecimalsMatchTheFieldsTextForms) {
    // Random doubles (most with 17 significant digits) and random short
    // decimals, both signs, near and far from the bounds of the plain form.
    std::mt19937_64 rng(20261215);
    // The generator starts from a fixed seed, so the values are the same on each run and a failure
    // can be repeated.
    std::vector<Variant> values;
    for (int i = 0; i < 4000; ++i) {
        uint64_t bits = rng();
        double any;
        // Copies the random bits into the double as they are, which can also give subnormals,
        // infinities and values that are not numbers.
        std::memcpy(&any, &bits, sizeof any);
        values.push_back(Variant::FromFloat(any));
        // Up to 15 digits, then shifted right by 0 to 49 bits, so that short numbers come up as
        // often as long ones.
        const auto digits = static_cast<int64_t>(rng() % 1000000000000000ULL) >> (rng() % 50);
        // Runs from -30 to 13. With at most 15 digits the result stays between 1E-30 and 1E28, or
        // is 0, so std::stod does not throw for a number out of range.
        const int exponent = static_cast<int>(rng() % 44) - 30;
        const double decimal = std::stod(std::to_string(digits) + "e" + std::to_string(exponent));
        values.push_back(Variant::FromFloat(rng() % 2 ? decimal : -decimal));
    }
    FillValues(ds, Float, values);
    // The table is filled once and exported under both separators, so a text kept from the first
    // round would be caught in the second.
    for (char separator : {'.', ','}) {
        CurrentFormatSettings().DecimalSeparator = separator;
        std::string expected = Header() + LabelRecord(0, 0, "V");
        // The expected text comes from the table's own CellText and not from a list, so the test
        // holds the export to whatever form the table shows.
        for (size_t r = 0; r < values.size(); ++r)
            expected += LabelRecord(static_cast<unsigned>(r + 1), 0, ds.CellText(r, 0));
        expected += EofRecord();
        std::string path = dir.file("floats.XLS");
        SaveGridToXLS(GridColumns(&ds), &ds, path, Western);
        EXPECT_TRUE(SameBytes(ReadFile(path), expected)) << "separator " << separator;
    }
}

TEST_F(CellTexts, ColumnsInAnyOrderReadTheirOwnFields) {
    std::vector<FieldDef> defs{IntegerField("A"), StringField("B"), TypedField("C", FieldType::Float),
                               TypedField("D", FieldType::Fixed)};
    RowStore store;
    RowEncoder enc(&defs);
    enc.begin();
    enc.putInt32(0, 7);
    enc.putBytes(1, "seven");
    enc.putDouble(2, 7.25);
    // 70000 ten-thousandths, which would show as 7. Column D is not in the grid, so this value
    // must not turn up in the file.
    enc.putInt64(3, 70000);
    store.append(enc.finish());
    enc.begin();
    enc.setNull(0);
    // An empty string beside the nulls of the same record; the file shows no difference between
    // them.
    enc.putBytes(1, "");
    enc.setNull(2);
    enc.putInt64(3, -1);
    store.append(enc.finish());
    ds.SetData(std::move(defs), std::move(store));

    // The first name selects the field and the second is the title. The order differs from the
    // table's, C is used twice and D is left out, so an export that went by position would read
    // the wrong fields.
    std::vector<TGridColumn> columns{{"C", "c"}, {"A", "a"}, {"C", "again"}, {"B", "b"}};
    std::string path = dir.file("order.XLS");
    SaveGridToXLS(columns, &ds, path, Western);
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "c") + LabelRecord(0, 1, "a") +
                                              LabelRecord(0, 2, "again") + LabelRecord(0, 3, "b") +
                                              LabelRecord(1, 0, "7.25") + LabelRecord(1, 1, "7") +
                                              LabelRecord(1, 2, "7.25") + LabelRecord(1, 3, "seven") +
                                              LabelRecord(2, 0, "") + LabelRecord(2, 1, "") +
                                              LabelRecord(2, 2, "") + LabelRecord(2, 3, "") + EofRecord()));
}

} // namespace
