// The XLSX export: what it refuses before touching the file, how it replaces
// a file (whole or not at all), the sheet's layout as an independent reader
// (openpyxl) sees it, and what it reports.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "base/Errors.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"
#include "xls/XLSGridExport.h"

using namespace tabwell;
using tabwell::test::CommandOutput;
using tabwell::test::ReadFile;
using tabwell::test::TempDir;
using tabwell::test::WriteFile;

namespace {

// For a Decimal field the scale says how many digits of the stored integer stand after the point:
// 12345 with scale 3 is 12.345. Types without a scale keep the default 0.
FieldDef XlsxDef(const std::string& name, FieldType type, int scale = 0) {
    FieldDef d;
    d.Name = name;
    d.DataType = type;
    d.Scale = scale;
    return d;
}

/// A table of one integer column "N" holding 1 to `records`.
void FillNumbered(TClientDataSet& ds, size_t records) {
    std::vector<FieldDef> defs{XlsxDef("N", FieldType::Integer)};
    RowStore store;
    // The encoder works from the address of defs, so defs must stay in place until the last row is
    // finished. That is why defs and store are moved into the table only after the loop.
    RowEncoder enc(&defs);
    for (size_t i = 0; i < records; ++i) {
        enc.begin();
        // The value is the record's 1-based number, so record i holds i + 1.
        enc.putInt32(0, static_cast<int32_t>(i + 1));
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

/// Files in a folder other than those named.
std::vector<std::string> Leftovers(const TempDir& dir, const std::vector<std::string>& known) {
    // Looks at the folder itself without going into subfolders. The iterator gives names in no set
    // order, which does not matter to the tests here because they compare the result with an empty
    // list.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
}

// One export that must be refused, with the full message expected. The two limit cases each go one
// past what the sheet holds: 1048576 records plus the title row would need 1048577 rows, and 16385
// columns is one more than 16384.
struct RefusalCase {
    const char* name;
    size_t records; // 0: a closed table
    size_t columns; // 0: the table's own
    const char* message;
};
// GoogleTest finds this by the argument's type and prints the case's name in failure messages.
// Without it a failure would show the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class XlsxRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Each case is tried twice with the same table, first over a file that exists and then at a path
// that does not. The second call must give the same message, so a refusal may not change the table
// in a way that alters the next answer.
TEST_P(XlsxRefusal, LeavesTheFileAsItWas) {
    const RefusalCase& c = GetParam();
    TClientDataSet ds{"ClientDataSet1"};
    // With no records SetData is not called, which leaves the table closed.
    if (c.records > 0) FillNumbered(ds, c.records);
    // The wide grid repeats column N, so the limit is tested on the grid's columns while the table
    // has a single field. GridColumns runs outside ErrorOf, so it has to accept a closed table
    // too: an exception here would fail the test instead of being compared.
    std::vector<TGridColumn> columns =
        c.columns > 0 ? std::vector<TGridColumn>(c.columns, TGridColumn{"N", "N"}) : GridColumns(&ds);
    TempDir dir;
    const std::string existing = dir.file("old.xlsx");
    WriteFile(existing, "an earlier export");
    EXPECT_EQ(test::ErrorOf([&] { SaveGridToXLSX(columns, &ds, existing); }), c.message);
    EXPECT_EQ(ReadFile(existing), "an earlier export");
    const std::string fresh = dir.file("new.xlsx");
    EXPECT_EQ(test::ErrorOf([&] { SaveGridToXLSX(columns, &ds, fresh); }), c.message);
    EXPECT_EQ(Leftovers(dir, {"old.xlsx"}), std::vector<std::string>{}); // nothing created
}

INSTANTIATE_TEST_SUITE_P(
    Xlsx, XlsxRefusal,
    ::testing::Values(RefusalCase{"MoreRecordsThanRows", 1048576, 0,
                                  "The XLSX format holds at most 1048575 records; this table has 1048576"},
                      RefusalCase{"MoreColumnsThanTheSheetHas", 1, 16385,
                                  "The XLSX format holds at most 16384 columns; this grid has 16385"},
                      RefusalCase{"ClosedTable", 0, 0,
                                  "ClientDataSet1: Cannot perform this operation on a closed dataset"}),
    tabwell::test::CaseName());

// The upper edge of the record limit: 1048575 records and the title row fill the sheet's 1048576
// rows exactly. One record more is the refusal case above.
TEST(Xlsx, MostRecordsTheSheetHoldsAreWritten) {
    TClientDataSet ds{"ClientDataSet1"};
    FillNumbered(ds, 1048575);
    TempDir dir;
    TExportResult r = SaveGridToXLSX(GridColumns(&ds), &ds, dir.file("full.xlsx"));
    EXPECT_EQ(r.Records, 1048575u);
    // The export walks the table's own cursor and is expected to leave it after the last record.
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ReadFile(r.Path).substr(0, 2), "PK"); // a zip container
}

TEST(Xlsx, ReplacesAFileWholeAndKeepsItsPermissions) {
    TClientDataSet ds{"ClientDataSet1"};
    FillNumbered(ds, 3);
    TempDir dir;
    const std::string path = dir.file("r.xlsx");
    // The old file is far larger than an export of three records. If the new bytes were laid over
    // it without cutting it off, the size would stay at 1000000 and the check against 100000 below
    // would fail.
    WriteFile(path, std::string(1000000, 'x'));
    // Read and write for the owner alone differs from what a new file gets under a common umask
    // such as 022 (0644), so the check after the export can tell kept permissions from default
    // ones.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TExportResult r = SaveGridToXLSX(GridColumns(&ds), &ds, path);
    EXPECT_EQ(r.Path, path);
    const std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.substr(0, 2), "PK");
    EXPECT_LT(bytes.size(), 100000u);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(Leftovers(dir, {"r.xlsx"}), std::vector<std::string>{}); // no temporary file left
}

TEST(Xlsx, MissingFolderIsReported) {
    TClientDataSet ds{"ClientDataSet1"};
    FillNumbered(ds, 3);
    TempDir dir;
    // The folder inside the temporary one is never created, so opening the file fails, and the
    // system's own reason ends the message.
    const std::string path = dir.file("no-folder/out.xlsx");
    EXPECT_EQ(test::ErrorOf([&] { SaveGridToXLSX(GridColumns(&ds), &ds, path); }),
              "Cannot create file \"" + path + "\". No such file or directory");
}

TEST(Xlsx, FullDiskIsReportedAndTheOldFileStays) {
    TClientDataSet ds{"ClientDataSet1"};
    FillNumbered(ds, 200000); // far more than the 64 KB the disk takes below
    TempDir dir;
    const std::string path = dir.file("full.xlsx");
    WriteFile(path, "an earlier export");
    // The inner lambda turns the failure into its message, so what comes back from the limited run
    // is text that can be compared after the limit no longer matters.
    std::string report = test::RunUnderFileSizeLimit(
        65536, [&] { return test::ErrorOf([&] { SaveGridToXLSX(GridColumns(&ds), &ds, path); }); });
    // rfind with start position 0 can match only at the beginning, so this tests the prefix. The
    // system's reason that follows it is left open.
    EXPECT_EQ(report.rfind("Cannot write file \"" + path + "\". ", 0), 0u) << report;
    EXPECT_EQ(ReadFile(path), "an earlier export");
    EXPECT_EQ(Leftovers(dir, {"full.xlsx"}), std::vector<std::string>{});
}

// The script goes into a file, so its quotes and line breaks need no shell escaping. Error output
// is merged into the result: a Python traceback then shows up in the failed comparison. The folder
// lives until the command has ended.
std::string RunPython(const std::string& script, const std::string& path) {
    TempDir dir;
    WriteFile(dir.file("script.py"), script);
    std::string cmd = "/usr/bin/python3 '" + dir.file("script.py") + "' '" + path + "' 2>&1";
    std::string out = CommandOutput(cmd);
    return out;
}

// ---------------------------------------------------------------------------
// Every value read back as itself, or as text where no number holds it

struct ExactCase {
    // Also the name of the field, and so the column's title.
    const char* name;
    FieldType type;
    int scale;
    // The field number is passed in, so a case does not depend on its place in the table.
    std::function<void(RowEncoder&, size_t)> put; // puts field f
    // The repr keeps the quotes of a text, which tells the number 9007199254740992 from a text of
    // the same digits.
    const char* read;                             // what the reader gives, as Python's repr
    // Stays false for values that are texts to begin with, since nothing is converted there.
    bool asText;                                  // named in the notice as written as text
};
void PrintTo(const ExactCase& c, std::ostream* os) {
    *os << c.name;
}

// A case's position decides its cell: the first is A2, the sixth F2. Decimals turn to text past 15
// significant digits, counted without trailing zeros: -1234567890123450000 at scale 4 is
// -123456789012345, 15 digits, and stays a number. Whole numbers may go up to 2^53 =
// 9007199254740992, although that has 16 digits; one more has no double of its own and becomes
// text.
const ExactCase ExactCases[] = {
    {"DoubleMax", FieldType::Float, 0, [](RowEncoder& e, size_t f) { e.putDouble(f, DBL_MAX); },
     "1.7976931348623157e+308", false},
    {"PointOnePlusPointTwo", FieldType::Float, 0, [](RowEncoder& e, size_t f) { e.putDouble(f, 0.1 + 0.2); },
     "0.30000000000000004", false},
    {"SmallestDenormal", FieldType::Float, 0, [](RowEncoder& e, size_t f) { e.putDouble(f, 5e-324); },
     "5e-324", false},
    {"LargestDenormal", FieldType::Float, 0,
     [](RowEncoder& e, size_t f) { e.putDouble(f, DBL_MIN - 5e-324); }, "2.225073858507201e-308", false},
    {"NegativeSmallestNormal", FieldType::Float, 0, [](RowEncoder& e, size_t f) { e.putDouble(f, -DBL_MIN); },
     "-2.2250738585072014e-308", false},
    {"Numeric18_4SixteenDigits", FieldType::Decimal, 4,
     [](RowEncoder& e, size_t f) { e.putInt64(f, 6041625701539582); }, "'604162570153.9582'", true},
    {"Numeric18_4FifteenDigits", FieldType::Decimal, 4,
     [](RowEncoder& e, size_t f) { e.putInt64(f, 999999999999999); }, "99999999999.9999", false},
    {"Numeric18_4TrailingZerosDoNotCount", FieldType::Decimal, 4,
     [](RowEncoder& e, size_t f) { e.putInt64(f, -1234567890123450000); }, "-123456789012345", false},
    {"Numeric18_0WholeWithin2To53", FieldType::Decimal, 0,
     [](RowEncoder& e, size_t f) { e.putInt64(f, 9007199254740992); }, "9007199254740992", false},
    {"Numeric18_0WholePast2To53", FieldType::Decimal, 0,
     [](RowEncoder& e, size_t f) { e.putInt64(f, 9007199254740993); }, "'9007199254740993'", true},
    {"BigintPast2To53", FieldType::LargeInt, 0,
     [](RowEncoder& e, size_t f) { e.putInt64(f, -9007199254740993); }, "'-9007199254740993'", true},
    {"TextThatLooksLikeAnEscape", FieldType::String, 0,
     [](RowEncoder& e, size_t f) { e.putBytes(f, "a_x000D_b"); }, "'a_x000D_b'", false},
    {"ControlCharacter", FieldType::String, 0,
     [](RowEncoder& e, size_t f) {
         // The literal is split because a hex escape takes every hex digit that follows: "\x01d"
         // would be the single character 0x1D. XML 1.0 cannot hold character 1 directly, so the
         // sheet carries it as an escape.
         e.putBytes(f, "c\x01"
                       "d");
     },
     "'c\\x01d'", false},
    {"CarriageReturns", FieldType::Memo, 0, [](RowEncoder& e, size_t f) { e.putBytes(f, "a\rb\r\n"); },
     "'a\\rb\\r\\n'", false},
    {"SpacesAndMarkup", FieldType::String, 0, [](RowEncoder& e, size_t f) { e.putBytes(f, " <a & b> "); },
     "' <a & b> '", false},
    {"TenThousandthOfASecond", FieldType::TimeStamp, 0,
     [](RowEncoder& e, size_t f) {
         // A timestamp is a day number and 1/10,000 s since midnight. Day 15018 is 1899-12-30, so
         // 60369 is sheet day 45351, and 45351 * 864000000 + 477551234 gives the ticks expected
         // below. The time is 13:15:55.1234.
         e.putTimeStamp(f, {60369, 477551234});
     },
     "ticks=39183741551234", false},
    {"TenThousandthOfASecondIn9999", FieldType::TimeStamp, 0,
     [](RowEncoder& e, size_t f) {
         // Day 2973483 - 15018 = 2958465 is 9999-12-31, and 432000001 is one tick past noon.
         // Doubles of this size lie about 0.4 ticks apart, so rounding still finds the right tick.
         e.putTimeStamp(f, {2973483, 432000001});
     },
     "ticks=2556114192000001", false},
    // A moment a double holds only to some 1/10,000 s: the text keeps the fraction.
    {"TimeStampPastADoubleKeepsItsFraction", FieldType::TimeStamp, 0,
     [](RowEncoder& e, size_t f) {
         // The last argument of EncodeTime counts 1/10,000 s, so 8411 reads as .8411 in the text.
         e.putTimeStamp(f, {EncodeDate(9932, 1, 1), EncodeTime(0, 35, 56, 8411)});
     },
     "'9932-01-01 00:35:56.8411'", true},
    {"TimeStampBefore1900AtMidnightAndAHalf", FieldType::TimeStamp, 0,
     [](RowEncoder& e, size_t f) {
         // This day lies 29 days before the sheet's day zero, so it goes out as text. 5000 ticks
         // are half a second, and the text drops the trailing zeros: .5, not .5000.
         e.putTimeStamp(f, {EncodeDate(1899, 12, 1), 5000});
     },
     "'1899-12-01 00:00:00.5'", true},
};

/// The second row's cells as openpyxl reads them, one repr a line. openpyxl
/// 3.0 leaves the format's _xHHHH_ escapes in texts as they are, so they are
/// undone here as the format says; a date-time is read from the sheet's own
/// number, counted in 1/10,000 s from 1899-12-30 (openpyxl rounds it to
/// milliseconds).
std::string ReadBack(const std::string& path) {
    // Row 2 is the first record, below the titles. Undoing the escapes also checks the text that
    // merely looks like one: stored as a_x005F_x000D_b it comes back as a_x000D_b, while stored
    // unescaped it would come back with a carriage return.
    return RunPython(R"(
import sys, re, zipfile, datetime, openpyxl
import xml.etree.ElementTree as ET
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
ns = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
raw = {c.get("r"): c.findtext("m:v", namespaces=ns)
       for c in ET.fromstring(zipfile.ZipFile(sys.argv[1]).read("xl/worksheets/sheet1.xml")).iter("{%s}c" % ns["m"])}
for c in ws[2]:
    v = c.value
    if isinstance(v, datetime.datetime):
        print("ticks=%d" % round(float(raw[c.coordinate]) * 864000000))
    elif isinstance(v, str):
        print(repr(re.sub("_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), v)))
    else:
        print(repr(v))
)",
                     path);
}

// Puts all the cases side by side in one record, one field each, and exports once. The expected
// notice and the expected reading are both built from the case table, so a new case needs no
// change here while the columns stay within A to Z.
TEST(Xlsx, EveryValueReadsBackAsItselfOrAsTextThatIsNamed) {
    std::vector<FieldDef> defs;
    for (const ExactCase& c : ExactCases)
        defs.push_back(XlsxDef(c.name, c.type, c.scale));
    RowStore store;
    std::string expected, asText;
    int texts = 0;
    for (size_t i = 0; i < std::size(ExactCases); ++i) {
        expected += std::string(ExactCases[i].read) + "\n";
        // The counter is still 0 at the first text, which therefore gets no comma before it. With
        // the cases above the list becomes F2, J2, K2, R2, S2 and the count 5.
        if (ExactCases[i].asText) asText += (texts++ ? ", " : "") + std::string(1, char('A' + i)) + "2";
    }
    RowEncoder enc(&defs);
    enc.begin();
    for (size_t i = 0; i < std::size(ExactCases); ++i)
        ExactCases[i].put(enc, i);
    store.append(enc.finish());
    TClientDataSet ds{"ClientDataSet1"};
    ds.SetData(std::move(defs), std::move(store));
    TempDir dir;
    const std::string path = dir.file("exact.xlsx");
    TExportResult r = SaveGridToXLSX(GridColumns(&ds), &ds, path);
    EXPECT_EQ(r.Notice,
              std::to_string(texts) +
                  " cells hold values that no spreadsheet number or date holds exactly, written as text: " +
                  asText);
    EXPECT_EQ(ReadBack(path), expected);
}

TEST(Xlsx, ACellIsNamedOnceForBytesThatAreNoUtf8) {
    std::vector<FieldDef> defs{XlsxDef("T", FieldType::String)};
    RowStore store;
    RowEncoder enc(&defs);
    enc.begin();
    // Split for the same reason as above, as the d would join the escape before it. Each of the
    // two bad bytes becomes its own "?", yet the cell is counted and named once. Character 1 is
    // valid UTF-8 and survives, so it adds nothing to the notice.
    enc.putBytes(0, "c\x01\xFF\xFE"
                    "d");
    store.append(enc.finish());
    TClientDataSet ds{"ClientDataSet1"};
    ds.SetData(std::move(defs), std::move(store));
    TempDir dir;
    TExportResult r = SaveGridToXLSX(GridColumns(&ds), &ds, dir.file("bytes.xlsx"));
    EXPECT_EQ(r.Notice, "1 cell holds bytes that are not UTF-8 text, written as \"?\": A2");
    EXPECT_EQ(ReadBack(dir.file("bytes.xlsx")), "'c\\x01??d'\n");
}

/// What openpyxl makes of the sheet's layout, one "key=value" a line.
std::string Layout(const std::string& path) {
    const char* script = R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]
print("freeze=%s" % ws.freeze_panes)
print("filter=%s" % ws.auto_filter.ref)
print("bold=%s" % ",".join(str(c.font.b) for c in ws[1]))
for c in ws[2]:
    print("%s=%s|%s" % (c.coordinate, c.number_format, type(c.value).__name__))
for k in sorted(ws.column_dimensions):
    print("width.%s=%s" % (k, ws.column_dimensions[k].width))
)";
    TempDir dir;
    WriteFile(dir.file("layout.py"), script);
    std::string cmd = "/usr/bin/python3 '" + dir.file("layout.py") + "' '" + path + "' 2>&1";
    std::string out = CommandOutput(cmd);
    return out;
}

// The order of the definitions gives both the field numbers used below and the columns A to H.
// Three records and the title row make the filter range A1:H4.
TEST(Xlsx, BoldFrozenFilteredTitlesTypedCellsAndCappedWidths) {
    std::vector<FieldDef> defs{XlsxDef("ID", FieldType::Integer), XlsxDef("PRICE", FieldType::Decimal, 3),
                               XlsxDef("DAY", FieldType::Date),   XlsxDef("AT", FieldType::TimeStamp),
                               XlsxDef("OPENS", FieldType::Time), XlsxDef("NOTE", FieldType::Memo),
                               XlsxDef("OK", FieldType::Boolean), XlsxDef("W", FieldType::Float)};
    RowStore store;
    RowEncoder enc(&defs);
    for (int i = 0; i < 3; ++i) {
        enc.begin();
        enc.putInt32(0, i);
        enc.putInt64(1, 12345);
        // Day 60000 is 2023-02-25. The timestamp adds 10000 ticks, one second, and the time field
        // holds that same second alone.
        enc.putInt32(2, 60000);
        enc.putTimeStamp(3, {60000, 10000});
        enc.putInt32(4, 10000);
        enc.putBytes(5, std::string(500, 'w')); // wider than any column may be
        enc.putBool(6, true);
        enc.putDouble(7, 0.25);
        store.append(enc.finish());
    }
    TClientDataSet ds{"ClientDataSet1"};
    ds.SetData(std::move(defs), std::move(store));
    TempDir dir;
    SaveGridToXLSX(GridColumns(&ds), &ds, dir.file("layout.xlsx"));
    const std::string layout = Layout(dir.file("layout.xlsx"));
    // The widths come last in the output, so one cut separates the part compared word for word
    // from the part checked by size relations.
    const size_t widthsAt = layout.find("width.");
    EXPECT_EQ(layout.substr(0, widthsAt), "freeze=A2\n"
                                          "filter=A1:H4\n"
                                          "bold=True,True,True,True,True,True,True,True\n"
                                          "A2=0|int\n"
                                          "B2=0.000|float\n"
                                          "C2=yyyy-mm-dd|datetime\n"
                                          "D2=yyyy-mm-dd hh:mm:ss|datetime\n"
                                          "E2=hh:mm:ss|time\n"
                                          "F2=General|str\n"
                                          "G2=General|bool\n"
                                          "H2=General|float\n");
    // Widths follow the content: a date-time wider than a date, wider than a
    // one-digit number under a short title; the long memo at the cap (the
    // library adds a little padding to what it is given).
    std::map<char, double> width;
    // In a line such as "width.A=9.7" the column letter is at index 6 and the number starts at
    // index 8. This holds for one-letter columns.
    std::istringstream lines(layout.substr(widthsAt));
    for (std::string line; std::getline(lines, line);)
        width[line[6]] = std::stod(line.substr(8));
    // Checked first and fatally, because looking up a missing column in the map would quietly add
    // it with width 0.
    ASSERT_EQ(width.size(), 8u) << layout;
    EXPECT_GT(width['D'], width['C']);
    EXPECT_GT(width['C'], width['A']);
    EXPECT_GE(width['A'], 6.0);
    // The 500 characters of the memo would ask for far more. The width must land on the cap of 60,
    // with up to 1 allowed for padding.
    EXPECT_GE(width['F'], 60.0);
    EXPECT_LE(width['F'], 61.0);
    for (const auto& [column, w] : width)
        EXPECT_LE(w, width['F']) << column;
}

} // namespace

// Both fields receive the same double, the float nearest 0.1 widened, which is
// 0.10000000149011612. Just the SinglePrecision flag differs, so any difference between the two
// cells comes from it.
TEST(Xlsx, SinglePrecisionCellsHoldTheNumberTheGridShows) {
    FieldDef single = XlsxDef("W", FieldType::Float);
    single.SinglePrecision = true;
    std::vector<FieldDef> defs{single, XlsxDef("D", FieldType::Float)};
    RowStore store;
    RowEncoder enc(&defs);
    enc.begin();
    enc.putDouble(0, static_cast<double>(0.1f));
    enc.putDouble(1, static_cast<double>(0.1f));
    store.append(enc.finish());
    TClientDataSet ds{"ClientDataSet1"};
    ds.SetData(std::move(defs), std::move(store));
    TempDir dir;
    const std::string path = dir.file("single.xlsx");
    SaveGridToXLSX(GridColumns(&ds), &ds, path);
    // The script sits inside double quotes on the command line, so it uses single quotes
    // throughout. One print gives both values on one line, separated by a space.
    const std::string cmd =
        "/usr/bin/python3 -c \"import openpyxl,sys; ws=openpyxl.load_workbook(sys.argv[1]).active; "
        "print(repr(ws['A2'].value), repr(ws['B2'].value))\" '" +
        path + "' 2>&1";
    std::string out = CommandOutput(cmd);
    // The FLOAT shows 0.1; a DOUBLE PRECISION holding the same bits is that
    // double, every digit of it.
    EXPECT_EQ(out, "0.1 0.10000000149011612\n");
}
