// Spreadsheet files loaded as snapshots are: CSV and XLSX read into a table,
// case by case, and every error naming its row and column.
#include <gtest/gtest.h>

#include <zip.h>

#include <string>
#include <utility>
#include <vector>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "snapshot/SheetFile.h"
#include "support/CaseName.h"
#include "support/Locales.h"
#include "support/ScriptedPrompts.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "values/TextForm.h"
#include "xls/XLSGridExport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

/// Reads `bytes` as a file named `name`; the table's dump or "error: " and the message.
std::string Load(const TempDir& dir, const std::string& name, const std::string& bytes,
                 const std::string& encoding = "") {
    // The extension picks the reader through LoadFormForName, so names such as in.XLSX and big.CSV
    // also check that its case does not matter.
    const std::string path = dir.file(name);
    WriteFile(path, bytes);
    try {
        // Only TabwellError becomes text to compare; any other exception leaves the function and
        // fails the test.
        return DumpContents(ReadSheetFile(path, LoadFormForName(name), SheetOptions{encoding}));
    } catch (const TabwellError& e) {
        std::string m = e.what();
        // The file's full path is the same in every message: leave it out.
        size_t at = m.find(path);
        // Replaces the first occurrence only, which lets the expected messages be written with F
        // although the directory differs from run to run.
        if (at != std::string::npos) m.replace(at, path.size(), "F");
        return "error: " + m;
    }
}

// ------------------------------------------------------------------ CSV

struct CsvCase {
    // The bytes are the whole file, line breaks included, as several cases differ in nothing else.
    // The expected text is either a dump or "error: " and the message, with F for the path.
    const char* name;
    std::string bytes;
    std::string encoding;
    std::string expected;
};

// The directory is made anew for each case, so all of them can use the same file name.
class CsvReadTest : public testing::TestWithParam<CsvCase> {
protected:
    TempDir dir_;
};

TEST_P(CsvReadTest, ReadsAsExpected) {
    EXPECT_EQ(Load(dir_, "in.csv", GetParam().bytes, GetParam().encoding), GetParam().expected);
}

/// A row of 70 fields (a null bitmap of more than 8 bytes) of every length
/// from 0 to 68 bytes and one of 300 (a two-byte length), every 7th null:
/// the file and its dump.
std::pair<std::string, std::string> WideRow() {
    // File and expected dump grow side by side in one loop, so a change to the fields or their
    // lengths reaches both.
    std::string csv, dump;
    for (int f = 0; f < 70; ++f) {
        // The separator is left out before field 0 only, giving F0,F1 and so on up to F69; the
        // dump adds the type, as every CSV column loads as String.
        csv += (f ? ",F" : "F") + std::to_string(f);
        dump += (f ? ",F" : "F") + std::to_string(f) + ":String";
    }
    csv += "\r\n";
    dump += "\n";
    for (int f = 0; f < 70; ++f) {
        if (f) {
            csv += ',';
            dump += '|';
        }
        // Field f holds f copies of one letter, chosen by f modulo 26: field 27 is 27 times b.
        // Field 69 breaks the pattern with 300 bytes.
        std::string v(f == 69 ? 300 : static_cast<size_t>(f), static_cast<char>('a' + f % 26));
        // True for fields 3, 10, 17 and on to 66, ten in all. Nothing is written to the file for
        // them, so two separators stand together, which the reader takes as null.
        if (f % 7 == 3) {
            dump += "∅";
        } else if (v.empty()) {
            // Only field 0 gets here, with length 0. It needs the pair of quotes, because without
            // them it would be read as null and not as empty text.
            csv += "\"\"";
        } else {
            csv += v;
            dump += v;
        }
    }
    // The file's row ends in a line break but the dump's last row does not, which is how
    // DumpContents leaves it in the other cases too.
    return {csv + "\r\n", dump};
}
// Kept as one pair so that the case's bytes and its expected dump come from the same call.
const std::pair<std::string, std::string> kWide = WideRow();

// The same Big5 bytes serve two cases: with the encoding named they load, and without it they are
// refused at the first header name because they are not UTF-8.
const std::string kBig5Header = InCharSet("品名,價格\r\n", "BIG5");
const std::string kBig5Row = InCharSet("白百合,12.5\r\n", "BIG5");

// A dump has a line of name:type, then the rows with fields split by a bar; ∅ is null and nothing
// at all is empty text, so the record ,"",x gives ∅||x. Rows in messages count the header as row
// 1. A blank line in a file of several fields is an error only if a record follows it: after 1,2
// two blank lines at the end are dropped, but with 3,4 after them the first blank one is refused
// as row 3. With a single field each blank line is a null record.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvReadTest,
    testing::Values(
        CsvCase{"crlf", "ID,NAME\r\n1,rose\r\n2,lily\r\n", "", "ID:String,NAME:String\n1|rose\n2|lily"},
        CsvCase{"lf_and_no_final_break", "ID,NAME\n1,rose\n2,lily", "",
                "ID:String,NAME:String\n1|rose\n2|lily"},
        CsvCase{"quotes_commas_breaks",
                "A,B\r\n\"x, y\",\"say \"\"hi\"\"\"\r\n\"two\r\nlines\",\"lf\nonly\"\r\n", "",
                "A:String,B:String\nx, y|say \"hi\"\ntwo\r\nlines|lf\nonly"},
        CsvCase{"null_and_empty_text", "A,B,C\r\n,\"\",x\r\n\"\",,\r\n", "",
                "A:String,B:String,C:String\n∅||x\n|∅|∅"},
        CsvCase{"blanks_kept", "A,B\r\n a , b\r\n", "", "A:String,B:String\n a | b"},
        CsvCase{"bom", "\xEF\xBB\xBFID,名稱\r\n1,白百合\r\n", "", "ID:String,名稱:String\n1|白百合"},
        CsvCase{"one_field_null_row", "N\r\n\r\n5\r\n", "", "N:String\n∅\n5"},
        CsvCase{"header_only", "A,B\r\n", "", "A:String,B:String"},
        CsvCase{"wide_row_of_every_length", kWide.first, "", kWide.second},
        CsvCase{"big5_named", kBig5Header + kBig5Row, "BIG5", "品名:String,價格:String\n白百合|12.5"},
        CsvCase{"big5_unnamed", kBig5Header + kBig5Row, "",
                "error: CSV file \"F\": row 1, column 1: the name is not UTF-8 text"},
        CsvCase{"unknown_encoding", "A\r\n1\r\n", "NO-SUCH-SET",
                "error: CSV file \"F\": no converter knows the character set 'NO-SUCH-SET'"},
        CsvCase{"bytes_not_in_the_set", "A\r\n1\r\n\xFF\xFF\r\n", "BIG5",
                "error: CSV file \"F\": row 3 holds bytes that are not BIG5 text"},
        CsvCase{
            "empty_header_name", "A,,C\r\n1,2,3\r\n", "",
            "error: CSV file \"F\": row 1, column 2: the header names no field here (an empty field name)"},
        CsvCase{
            "repeated_header_name", "ID,Name,id\r\n", "",
            "error: CSV file \"F\": row 1, column 3: the field name \"id\" is already the name of field 1"},
        CsvCase{"more_fields", "A,B\r\n1,2\r\n1,2,3\r\n", "",
                "error: CSV file \"F\": row 3 has more fields than the header's 2"},
        CsvCase{"fewer_fields", "A,B\r\n1,2\r\n1\r\n", "",
                "error: CSV file \"F\": row 3 has 1 field, the header 2"},
        CsvCase{"blank_line_in_two_fields", "A,B\r\n\r\n1,2\r\n", "",
                "error: CSV file \"F\": row 2 has 1 field, the header 2"},
        // Blank lines at the end, as editors and spreadsheets leave them, are no records.
        CsvCase{"blank_lines_at_the_end", "A,B\r\n1,2\r\n\r\n\r\n", "", "A:String,B:String\n1|2"},
        CsvCase{"blank_lf_line_at_the_end", "A,B\n1,\n\n", "", "A:String,B:String\n1|∅"},
        CsvCase{"blank_line_after_header_only", "A,B\r\n\r\n", "", "A:String,B:String"},
        CsvCase{"blank_lines_then_a_record", "A,B\r\n1,2\r\n\r\n\r\n3,4\r\n", "",
                "error: CSV file \"F\": row 3 has 1 field, the header 2"},
        CsvCase{"blank_line_then_a_longer_record", "A,B\r\n\r\n1,2,3\r\n", "",
                "error: CSV file \"F\": row 2 has 1 field, the header 2"},
        CsvCase{"one_field_value_at_the_end_kept", "A,B\r\n1,2\r\nx\r\n", "",
                "error: CSV file \"F\": row 3 has 1 field, the header 2"},
        // In a file of one field an empty line is a record holding null, at the end too.
        CsvCase{"one_field_null_row_at_the_end", "N\r\n5\r\n\r\n", "", "N:String\n5\n∅"},
        // A header of one field holding semicolons or tabs: another separator, said so.
        CsvCase{"semicolons", "A;B;C\r\n1;2;3\r\n", "",
                "error: CSV file \"F\": row 1: the header is one field, \"A;B;C\", holding semicolons: the "
                "file looks separated by \";\" rather than commas (read it so with --separator \";\")"},
        CsvCase{"tabs", "A\tB\r\n1\t2\r\n", "",
                "error: CSV file \"F\": row 1: the header is one field, \"A\tB\", holding tabs: the file "
                "looks separated by tab rather than commas (read it so with --separator tab)"},
        CsvCase{"quoted_header_with_a_semicolon", "\"A;B\"\r\nx;y\r\n", "", "A;B:String\nx;y"},
        CsvCase{"unclosed_quote", "A,B\r\n1,\"open\r\n", "",
                "error: CSV file \"F\": row 2, column 2: a quoted field has no closing double quote"},
        CsvCase{"text_after_closing_quote", "A\r\n\"x\"y\r\n", "",
                "error: CSV file \"F\": row 2, column 1: a character follows the closing double quote"},
        CsvCase{"quote_inside_unquoted", "A\r\n12\"\r\n", "",
                "error: CSV file \"F\": row 2, column 1: a double quote inside a field that does not start "
                "with one"},
        CsvCase{"empty_file", "", "", "error: CSV file \"F\": the file has no header row"}),
    tabwell::test::CaseName());

// Holds no encoding, as these cases are plain ASCII and vary only the separator.
struct SeparatorCase {
    const char* name;
    char separator;
    std::string bytes;
    std::string expected;
};

class CsvSeparatorTest : public testing::TestWithParam<SeparatorCase> {
protected:
    TempDir dir_;
};

TEST_P(CsvSeparatorTest, ReadsWithTheSeparatorNamed) {
    const std::string path = dir_.file("in.csv");
    WriteFile(path, GetParam().bytes);
    // Load passes on an encoding but no separator, so this test sets the options itself and names
    // the CSV form outright.
    SheetOptions o;
    o.Separator = GetParam().separator;
    std::string got;
    try {
        got = DumpContents(ReadSheetFile(path, LoadForm::Csv, o));
    } catch (const TabwellError& e) {
        got = std::string("error: ") + e.what();
        // Shortens the path to F as Load does, so that messages can be compared whatever the
        // directory.
        if (size_t at = got.find(path); at != std::string::npos) got.replace(at, path.size(), "F");
    }
    EXPECT_EQ(got, GetParam().expected);
}

// With a semicolon named, a comma is ordinary data: 1,5 stays one field. The header holding a tab
// is accepted as a single name here, while the same header read with the default separator is
// refused with a hint; naming a separator switches that guess off.
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvSeparatorTest,
    testing::Values(
        SeparatorCase{"semicolon", ';', "A;B\r\n1,5;\"x;y\"\r\n;\"\"\r\n\r\n",
                      "A:String,B:String\n1,5|x;y\n∅|"},
        SeparatorCase{"tab", '\t', "A\tB\r\n1\t2\r\n", "A:String,B:String\n1|2"},
        // A file of one field read with another separator is what it says.
        SeparatorCase{"one_field_with_semicolon_named", ';', "A\tB\r\n1\r\n", "A\tB:String\n1"},
        SeparatorCase{
            "quote_out_of_place", ';', "A;B\r\n1;x\"\r\n",
            "error: CSV file \"F\": row 2, column 2: a double quote inside a field that does not start "
            "with one"}),
    tabwell::test::CaseName());

// A field that spans the reader's pieces (1 MiB each) arrives whole.
TEST(CsvPiecesTest, FieldsSpanPieces) {
    TempDir dir;
    // Three MiB with the byte at offset 1 MiB turned into a comma, so the row has a first field of
    // exactly 1 MiB and a second of 2 MiB less one byte. Both run over a border between pieces.
    std::string big(3u << 20, 'x');
    big[1u << 20] = ',';
    // Seven bytes longer than a piece, so the quoted state too has to survive from one piece to
    // the next.
    std::string quoted = "\"" + std::string((1u << 20) + 7, 'q') + "\"";
    std::string loaded = Load(dir, "big.CSV", "A,B\r\n" + big + "\r\n" + quoted + ",\"\"\r\n");
    // The second half starts one past the comma, and the quotes around the long field are cut off
    // because the reader removes them. The bar at the end is followed by nothing: the last field
    // is quoted and empty, not null.
    std::string expected = "A:String,B:String\n" + big.substr(0, 1u << 20) + "|" +
                           big.substr((1u << 20) + 1) + "\n" + quoted.substr(1, quoted.size() - 2) + "|";
    EXPECT_EQ(loaded, expected);
    // A character cut by the pieces' border is whole; one cut short there is refused where it is.
    for (const char* after : {"\xBD", "x"}) {
        // The first two bytes of a three-byte character go in at five bytes from the end, and the
        // last three bytes are cut off below, so the field stops in the middle of the character.
        std::string field(1u << 20, 'y');
        field.replace(field.size() - 5, 2, "\xE7\x99");
        // The header line takes 3 bytes and the cut field 1 MiB less 3, so the first piece ends
        // exactly after the character's second byte. The next piece starts with either the missing
        // third byte or an x, which cannot continue it. Changing the header's length would move
        // the cut away from the border.
        std::string bytes = "A\r\n" + field.substr(0, field.size() - 3) + after + "\r\n";
        std::string got = Load(dir, "cut.csv", bytes);
        // The good case compares only the first 9 characters, the header line of a dump; an error
        // text would differ there already. Its message shows 200 characters and not the whole
        // megabyte.
        if (*after == 'x')
            EXPECT_EQ(got,
                      "error: CSV file \"F\": row 2, column 1 (A): bytes that are not UTF-8 text (a file in "
                      "another character set needs its encoding named)");
        else
            EXPECT_EQ(got.substr(0, 9), "A:String\n") << got.substr(0, 200);
    }
}

// ------------------------------------------------------------------ XLSX

/// A cell: value, type ("" for a number) and style.
std::string C(const std::string& ref, const std::string& v, const std::string& t = "", int s = -1) {
    // Attributes are written only when given: a negative style leaves s out, and an empty type
    // leaves t out, which makes the cell a number. With type s the value is a position in the
    // shared strings, so C("A1", "0", "s") shows the first of them. Values go in as they are, so
    // markup characters must already be escaped.
    std::string c = "<c r=\"" + ref + "\"";
    if (!t.empty()) c += " t=\"" + t + "\"";
    if (s >= 0) c += " s=\"" + std::to_string(s) + "\"";
    return c + "><v>" + v + "</v></c>";
}
// Carries its text in the cell itself, so a sheet built from these needs no shared strings. The
// text is not escaped here: an ampersand has to be passed as an entity.
std::string Inline(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// The row number is independent of the references in the cells; callers keep the two in step, as
// R(2, ...) with A2 and B2.
std::string R(int n, const std::string& cells) {
    return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>";
}

// Styles 0 General, 1 a built-in date, 2 a date and time, 3 a built-in time,
// 4 two decimals, 5 an East Asian date with a locale, 6 a quoted text holding
// date letters (a number), 7 a duration in hours (a time).
const char* const kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><numFmts>"
    "<numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd hh:mm:ss\"/><numFmt numFmtId=\"165\" "
    "formatCode=\"0.00\"/>"
    "<numFmt numFmtId=\"166\" formatCode=\"[$-404]e/m/d\"/>"
    "<numFmt numFmtId=\"167\" formatCode=\"&quot;day &quot;0\"/><numFmt numFmtId=\"168\" "
    "formatCode=\"[h]:mm\"/>"
    "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"164\"/><xf numFmtId=\"21\"/>"
    "<xf numFmtId=\"165\"/><xf numFmtId=\"166\"/><xf numFmtId=\"167\"/><xf "
    "numFmtId=\"168\"/></cellXfs></styleSheet>";

using Parts = std::vector<std::pair<std::string, std::string>>;

// Builds the smallest package the reader needs: one worksheet from the given rows, and the shared
// strings from a run of Si items. With date1904 set, day numbers start at 1904-01-01 as 0, so 366
// is 1905-01-01, 1904 being a leap year. An empty sheets argument gives a workbook that lists no
// worksheet although the part is there.
Parts Workbook(const std::string& rows, const std::string& shared, bool date1904 = false,
               const std::string& sheets = "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>") {
    const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                           "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"";
    // The relationship types share this beginning; the parts below append officeDocument,
    // worksheet and the other kinds to it.
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    // The relationships are deliberately uneven. A chart sheet comes before the worksheet, so the
    // sheet has to be found by its id and not by position, and no part exists for that chart. The
    // shared strings have an absolute target, the others one relative to the xl folder, so both
    // forms must resolve.
    return {
        {"_rels/.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Type=\"" +
             rel +
             "officeDocument\" Target=\"xl/workbook.xml\"/>"
             "</Relationships>"},
        {"xl/workbook.xml", "<workbook " + ns + ">" + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") +
                                "<sheets>" + sheets + "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId3\" Type=\"" +
             rel +
             "chartsheet\" Target=\"chartsheets/c1.xml\"/>"
             "<Relationship Id=\"rId1\" Type=\"" +
             rel +
             "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
             "<Relationship Id=\"rId2\" Type=\"" +
             rel +
             "sharedStrings\" Target=\"/xl/sharedStrings.xml\"/>"
             "<Relationship Id=\"rId4\" Type=\"" +
             rel +
             "styles\" Target=\"styles.xml\"/>"
             "</Relationships>"},
        {"xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData>" + rows + "</sheetData></worksheet>"},
        {"xl/sharedStrings.xml",
         "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + shared + "</sst>"},
        {"xl/styles.xml", kStyles}};
}

// Goes through a file on disk: the archive is built there and its bytes returned, ready for Load
// to write under the name a case wants.
std::string Zip(const Parts& parts) {
    TempDir dir;
    const std::string path = dir.file("w.zip");
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(z, nullptr);
    // The last argument of zip_source_buffer, 0, leaves the memory with the caller, and libzip
    // reads it only in zip_close. The loop must therefore bind to the strings in parts by
    // reference; copies would be gone by then.
    for (const auto& [name, data] : parts)
        zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_OVERWRITE);
    // Closing is what writes the archive, so the file can be read back only after this line.
    EXPECT_EQ(zip_close(z), 0);
    return ReadFile(path);
}

// A shared string has no number of its own: cells refer to it by its position among the items,
// counted from 0.
std::string Si(const std::string& t) {
    return "<si><t>" + t + "</t></si>";
}

// The first line of an expected dump also states the type inferred for each column from all its
// values: 12.5, 3 and 1.1 make a decimal of one place, 5 beside a text makes String, and
// 3000000000 is past 32 bits and makes LargeInt.
struct XlsxCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

class XlsxReadTest : public testing::TestWithParam<XlsxCase> {
protected:
    TempDir dir_;
};

// The upper-case extension must still select the XLSX reader.
TEST_P(XlsxReadTest, ReadsAsExpected) {
    EXPECT_EQ(Load(dir_, "in.XLSX", GetParam().bytes), GetParam().expected);
}

// Positions 0 to 5 are the header names and 6 and 7 the values rose and lily. Cells use these
// numbers, so a new text belongs at the end.
const std::string kHeaderStrings =
    Si("ID") + Si("PRICE") + Si("NAME") + Si("OK") + Si("MIXED") + Si("BIG") + Si("rose") + Si("lily");

// Dates are day numbers whose cell style decides the type: 45292 is 2024-01-01 with a date style
// but a plain integer under a style that only quotes date letters. The fraction is the time of
// day, so 0.75 is 18:00. Number 1 is 1900-01-01, yet 61 is 1900-03-01, because the format counts a
// 29 February 1900 that never was. A duration stays a decimal. Rows missing between others load as
// nulls, while a last row holding only a style adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, XlsxReadTest,
    testing::Values(
        XlsxCase{"types_inferred",
                 Zip(Workbook(R(1, C("A1", "0", "s") + C("B1", "1", "s") + C("C1", "2", "s") +
                                       C("D1", "3", "s") + C("E1", "4", "s") + C("F1", "5", "s")) +
                                  R(2, C("A2", "1") + C("B2", "12.5") + C("C2", "6", "s") +
                                           C("D2", "1", "b") + C("E2", "5") + C("F2", "3000000000")) +
                                  R(3, C("A3", "2") + C("B3", "3", "", 4) + C("D3", "0", "b") +
                                           C("E3", "7", "s") + C("F3", "-4")) +
                                  // Excel's 17 digits of 0.25 + 1.1 read as the double they name.
                                  R(4, C("A4", "-3") + C("B4", "1.1000000000000001") +
                                           Inline("C4", "tulip &amp; co")),
                              kHeaderStrings)),
                 "ID:Integer,PRICE:FMTBcd(1),NAME:String,OK:Boolean,MIXED:String,BIG:LargeInt\n"
                 "1|12.5|rose|True|5|3000000000\n2|3|∅|False|lily|-4\n-3|1.1|tulip & co|∅|∅|∅"},
        XlsxCase{"dates_and_times",
                 Zip(Workbook(
                     R(1, Inline("A1", "D") + Inline("B1", "TS") + Inline("C1", "T") + Inline("D1", "E") +
                              Inline("E1", "Q") + Inline("F1", "DMIX") + Inline("G1", "H")) +
                         R(2, C("A2", "45292", "", 1) + C("B2", "45292.5", "", 2) + C("C2", "0.75", "", 3) +
                                  C("D2", "45363", "", 5) + C("E2", "45292", "", 6) +
                                  C("F2", "45292", "", 1) + C("G2", "1.5", "", 7)) +
                         R(3, C("A3", "1", "", 1) + C("B3", "45292", "", 2) + C("C3", "0.000011574", "", 3) +
                                  C("F3", "12") + C("G3", "2", "", 7)) +
                         R(4, C("A4", "61", "", 1) + C("B4", "2024-02-29T13:14:15", "d")),
                     "")),
                 "D:Date,TS:TimeStamp,T:Time,E:Date,Q:Integer,DMIX:String,H:FMTBcd(1)\n"
                 "2024-01-01|2024-01-01 12:00:00|18:00:00|2024-03-12|45292|2024-01-01|1.5\n"
                 "1900-01-01|2024-01-01|00:00:01|∅|∅|12|2\n1900-03-01|2024-02-29 13:14:15|∅|∅|∅|∅|∅"},
        XlsxCase{
            "date1904",
            Zip(Workbook(R(1, Inline("A1", "D")) + R(2, C("A2", "0", "", 1)) + R(3, C("A3", "366", "", 1)),
                         "", true)),
            "D:Date\n1904-01-01\n1905-01-01"},
        XlsxCase{"texts_of_every_kind",
                 Zip(Workbook(R(1, C("A1", "0", "s") + C("B1", "1", "s")) +
                                  R(2, C("A2", "2", "s") +
                                           "<c r=\"B2\" t=\"str\"><f>A2&amp;\"!\"</f><v>ab!</v></c>") +
                                  R(3, C("A3", "3", "s") + C("B3", "#DIV/0!", "e")),
                              Si("A") + Si("B") +
                                  "<si><r><t>bold</t></r><r><t xml:space=\"preserve\"> part</t></r>"
                                  "<rPh><t>ふりがな</t></rPh></si>" +
                                  Si("one_x000D_two"))),
                 "A:String,B:String\nbold part|ab!\none\rtwo|#DIV/0!"},
        XlsxCase{
            "empty_rows",
            Zip(Workbook(R(2, Inline("A2", "A") + Inline("B2", "B")) + R(3, C("A3", "1") + C("B3", "2")) +
                             R(5, C("B5", "4")) + "<row r=\"7\"><c r=\"A7\" s=\"1\"/></row>",
                         "")),
            "A:Integer,B:Integer\n1|2\n∅|∅\n∅|4"},
        XlsxCase{
            "cells_without_references",
            Zip(Workbook("<row><c t=\"inlineStr\"><is><t>A</t></is></c><c t=\"inlineStr\"><is><t>B</t></is>"
                         "</c></row><row><c><v>1</v></c><c><v>2</v></c></row>",
                         "")),
            "A:Integer,B:Integer\n1|2"},
        XlsxCase{"no_worksheet", Zip(Workbook("", "", false, "")),
                 "error: XLSX file \"F\": the workbook has no worksheet"},
        XlsxCase{"empty_worksheet", Zip(Workbook("<row r=\"1\"/>", "")),
                 "error: XLSX file \"F\": the first worksheet is empty: it has no header row"},
        XlsxCase{"header_gap", Zip(Workbook(R(1, Inline("A1", "A") + Inline("C1", "C")), "")),
                 "error: XLSX file \"F\": row 1, column B: the header names no field here"},
        XlsxCase{
            "header_empty_name", Zip(Workbook(R(1, Inline("A1", "A") + Inline("B1", " ")), "")),
            "error: XLSX file \"F\": row 1, column B: the header names no field here (an empty field name)"},
        XlsxCase{
            "repeated_name", Zip(Workbook(R(1, Inline("A1", "Id") + Inline("B1", "ID")), "")),
            "error: XLSX file \"F\": row 1, column B: the field name \"ID\" is already the name of field 1"},
        XlsxCase{"value_beyond_header",
                 Zip(Workbook(R(1, Inline("A1", "A") + Inline("B1", "B")) + R(2, C("A2", "1") + C("C2", "3")),
                              "")),
                 "error: XLSX file \"F\": row 2, column C: a value beyond the header's last field (B)"},
        XlsxCase{"shared_text_missing", Zip(Workbook(R(1, C("A1", "9", "s")), Si("A"))),
                 "error: XLSX file \"F\": row 1, column A: a shared text that the workbook does not hold"},
        XlsxCase{"malformed_sheet", Zip(Workbook(R(1, "<c r=\"A1\"><v>1</v>"), "")),
                 "error: XLSX file \"F\": the part xl/worksheets/sheet1.xml is not well-formed XML (line 1: "
                 "Opening "
                 "and ending tag mismatch: c line 1 and row)"},
        XlsxCase{"not_a_zip", "ID,NAME\r\n",
                 "error: XLSX file \"F\": it is not an XLSX workbook (Not a zip archive)"}),
    tabwell::test::CaseName());

// In a locale of another set (a Big5 desktop) the workbook's UTF-8 texts
// come in that set, as every other text of the program; one it cannot hold
// stops the load and names its cell.
TEST(XlsxLocaleTest, TextsComeInTheLocalesSet) {
    // Set before anything is loaded, since the reader converts texts to the locale in force at
    // that moment. The assertion stops the test on a machine without this locale, where the
    // comparisons would mean nothing.
    ScopedLocale big5("zh_TW.BIG5");
    ASSERT_TRUE(big5.ok());
    TempDir dir;
    const std::string held =
        Zip(Workbook(R(1, C("A1", "0", "s") + C("B1", "1", "s")) + R(2, C("A2", "2", "s") + C("B2", "7")),
                     Si("品名") + Si("價格") + Si("白百合")));
    // The expected names and value are converted to Big5 bytes as well; the ASCII around them is
    // the same in both sets.
    EXPECT_EQ(Load(dir, "held.xlsx", held), InCharSet("品名", "BIG5") + ":String," +
                                                InCharSet("價格", "BIG5") + ":Integer\n" +
                                                InCharSet("白百合", "BIG5") + "|7");
    // Row 2 holds a text that converts, row 3 one ending in a four-byte UTF-8 character that Big5
    // has no code for. The error must therefore point past the good cell to A3.
    const std::string lacking = Zip(Workbook(R(1, C("A1", "0", "s")) + R(2, Inline("A2", "ok")) +
                                                 R(3, Inline("A3", "rose \xF0\x9F\x8C\xB9")),
                                             Si("NAME")));
    const std::string got = Load(dir, "lacking.xlsx", lacking);
    // Cuts the message at its first opening bracket, so that the detail in brackets is not part of
    // what is checked.
    EXPECT_EQ(got.substr(0, got.find(" (")),
              "error: XLSX file \"F\": row 3, column A: a text that the locale's character set");
}

// ------------------------------------------------------------------ own export

// A workbook written by "Excel" loads back with the values it was written from.
TEST(SheetExportRoundTripTest, OwnXlsxExportLoadsBackToTheSameValues) {
    TempDir dir;
    std::vector<FieldDef> defs{Def("ID", FieldType::Integer),
                               Def("BIG", FieldType::LargeInt),
                               Def("PRICE", FieldType::Decimal, 0, 2, 9),
                               Def("RATE", FieldType::Float),
                               Def("DAY", FieldType::Date),
                               Def("AT", FieldType::TimeStamp),
                               Def("HOUR", FieldType::Time),
                               Def("OK", FieldType::Boolean),
                               Def("NAME", FieldType::String, 40)};
    // Joins a calendar date and a time of day into one value; the milliseconds are always 0.
    auto ts = [](int y, int mo, int d, int h, int mi, int sec) {
        return Variant::FromTimeStamp({EncodeDate(y, mo, d), EncodeTime(h, mi, sec, 0)});
    };
    // Values chosen for where a worksheet could lose them: 9007199254740991 is 2 to the 53rd less
    // 1, still exact as a double, 1900-03-01 is the first date after the day the format miscounts,
    // and midnight is a time of 0. The texts hold quotes, a line break and blanks at both ends.
    // The row of nulls sits between two others because it would vanish at the end.
    const std::vector<std::vector<Variant>> rows{
        {I(1), Variant::FromLargeInt(9007199254740991), Variant::FromDecimal({1250, 2}),
         Variant::FromFloat(0.1), Variant::FromDate(EncodeDate(2024, 2, 29)), ts(2024, 2, 29, 13, 14, 15),
         Variant::FromTime(EncodeTime(8, 5, 3, 0)), Variant::FromBoolean(true), S("白百合, \"大\"\r\nline")},
        {N(), N(), N(), N(), N(), N(), N(), N(), N()},
        {I(-2), Variant::FromLargeInt(-5), Variant::FromDecimal({-5, 2}), Variant::FromFloat(-2.5e-3),
         Variant::FromDate(EncodeDate(1900, 3, 1)), ts(1999, 12, 31, 0, 0, 0), Variant::FromTime(0),
         Variant::FromBoolean(false), S(" padded ")}};
    TClientDataSet ds("ClientDataSet1");
    FillTable(ds, defs, rows);
    // The table's rows are copied into the same structure the reader returns, so that one dump
    // function serves both sides.
    SnapshotContents original{ds.FieldDefs(), RowStore()};
    for (size_t r = 0; r < ds.Rows().size(); ++r)
        original.Rows.append(ds.Rows().row(r));
    const std::string path = dir.file("own.xlsx");
    // The export works from a grid's columns and not from the table alone, so they are made from
    // the data set first.
    SaveGridToXLSX(GridColumns(&ds), &ds, path);
    SnapshotContents loaded = ReadSheetFile(path, LoadForm::Xlsx, {});
    // The values, as text forms and nulls (a row of nulls between others; a
    // trailing one leaves no trace in a worksheet); a float column comes back
    // as the decimal it shows.
    auto values = [](const SnapshotContents& c) {
        // Drops the line of names and types and keeps the rows. The types may differ, as a Float
        // column comes back as a decimal, so they are checked separately below.
        return DumpContents(c).substr(DumpContents(c).find('\n'));
    };
    EXPECT_EQ(values(loaded), values(original));
    // Types are inferred again from the cells: the decimal and the float both return as FMTBcd,
    // the float with four places because of -0.0025. BIG stays LargeInt since one of its values
    // does not fit 32 bits.
    EXPECT_EQ(
        DumpContents(loaded).substr(0, DumpContents(loaded).find('\n')),
        "ID:Integer,BIG:LargeInt,PRICE:FMTBcd(2),RATE:FMTBcd(4),DAY:Date,AT:TimeStamp,HOUR:Time,OK:Boolean,"
        "NAME:String");
}

// ------------------------------------------------------------------ "Import"

TEST(SheetImportTest, AFileAtFaultLeavesTheLoadedTableAndTheGrid) {
    TempDir dir;
    TabwellComponents c;
    ScriptedPrompts p;
    std::string last;
    // The second extension is in mixed case, so the import too has to recognise it in any case.
    const std::string good = dir.file("good.csv"), bad = dir.file("bad.Csv");
    // The second record ends at its comma, which makes its last field null; the checks at the end
    // look for exactly that cell.
    WriteFile(good, "PROD_ID,ADV_MON_DIS\r\nP1,0.5\r\nP2,\r\n");
    WriteFile(bad, "PROD_ID,ADV_MON_DIS\r\nP1,0.5,9\r\n");
    p.openAnswer = good;
    ImportCommand(c, p, last);
    // A successful import moves the grid to the second data source and reports the row count in a
    // single message.
    EXPECT_EQ(c.GridDataSource, &c.DataSource2);
    EXPECT_EQ(p.messages, std::vector<std::string>{"2筆資料"});
    // Moved back by hand before the failing import. Left on the second source, the grid would look
    // the same whether or not the failed import had switched it.
    c.GridDataSource = &c.DataSource1;
    p.openAnswer = bad;
    EXPECT_EQ(ErrorOf<TabwellError>([&] { ImportCommand(c, p, last); }),
              "CSV file \"" + bad + "\": row 2 has more fields than the header's 2");
    // After the failure the grid is where it was put, and the table still holds the two rows of
    // the good file, including the null and the 0.5. The new file must thus be read completely
    // before the old rows are given up.
    EXPECT_EQ(c.GridDataSource, &c.DataSource1);
    ASSERT_TRUE(c.ClientDataSet2.Active());
    EXPECT_EQ(c.ClientDataSet2.RecordCount(), 2);
    EXPECT_TRUE(c.ClientDataSet2.CellIsNull(1, 1));
    EXPECT_EQ(c.ClientDataSet2.CellText(0, 1), "0.5");
}

// Both readers say where their first record is in the file: the row refusals name.
TEST(SheetFirstRowTest, TheFileRowOfTheFirstRecord) {
    TempDir dir;
    const std::string csv = dir.file("a.csv");
    WriteFile(csv, "A\r\n1\r\n");
    // The header takes row 1, so the first record is on row 2.
    EXPECT_EQ(ReadSheetFile(csv, LoadForm::Csv, {}).FirstRow, 2u);
    const std::string xlsx = dir.file("a.xlsx");
    // The header on row 3, under two empty rows.
    WriteFile(xlsx, Zip(Workbook(R(3, Inline("A3", "ID")) + R(4, C("A4", "1")), "")));
    SnapshotContents c = ReadSheetFile(xlsx, LoadForm::Xlsx, {});
    // Counted in rows of the sheet, with the empty ones above the header included: header on 3,
    // first record on 4. Counting from the header would give 2 and send a user to the wrong row.
    EXPECT_EQ(c.FirstRow, 4u);
    // The two empty rows above the header must not turn into records of nulls, as empty rows
    // between records do.
    EXPECT_EQ(c.Rows.size(), 1u);
}

} // namespace
