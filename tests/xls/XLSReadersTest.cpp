// Both export forms opened by spreadsheet readers that nobody here wrote:
// LibreOffice, Gnumeric, xlrd (XLS) and openpyxl (XLSX). Every cell is
// compared with the grid's text (XLS) or with its typed value (XLSX) by
// tests/xls/check_readers.py. LibreOffice takes seconds to start, so each test
// hands it all its files at once.
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "support/TestSupport.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"
#include "xls/XLSGridExport.h"

using namespace tabwell;
using tabwell::test::CommandOutput;
using tabwell::test::TempDir;
using tabwell::test::WriteFile;

namespace {

FieldDef ReaderDef(const std::string& name, FieldType type, int scale = 0, int size = 0) {
    FieldDef d;
    d.Name = name;
    d.DataType = type;
    d.Scale = scale;
    d.Size = size;
    return d;
}

/// Days since 1858-11-17 of a civil date (the stored form of a DATE).
int32_t Days(int y, int m, int d) {
    // Days from 1970-01-01 (H. Hinnant's algorithm), then moved to 1858-11-17.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + 40587;
}

uint32_t Ticks(int h, int m, int s) {
    return static_cast<uint32_t>((h * 3600 + m * 60 + s) * 10000);
}

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i)
        r += s;
    return r;
}

QJsonObject Str(const std::string& s) {
    return {{"type", "s"}, {"value", QString::fromStdString(s)}, {"shown", QString::fromStdString(s)}};
}
QJsonObject Num(double v, const std::string& shown) {
    return {{"type", "n"}, {"value", v}, {"shown", QString::fromStdString(shown)}};
}
QJsonObject When(const std::string& v) {
    return {{"type", "d"}, {"value", QString::fromStdString(v)}, {"shown", QString::fromStdString(v)}};
}
QJsonObject Bool(bool b) {
    return {{"type", "b"}, {"value", b}, {"shown", b ? "TRUE" : "FALSE"}};
}
QJsonObject Empty() {
    return {{"type", "e"}, {"shown", ""}};
}

/// A PRODUCT table like the demo database's: Chinese (or Western) names,
/// nulls in every kind of column, a memo longer than either form's cell,
/// dates, times, NUMERIC(9,2), floats, a BIGINT past 2^53, a BLOB.
struct ProductTable {
    std::vector<FieldDef> defs{
        ReaderDef("PROD_ID", FieldType::String, 0, 10),
        ReaderDef("NAME", FieldType::String, 0, 60),
        ReaderDef("UNIT_COST", FieldType::Fixed, 2),
        ReaderDef("WEIGHT_KG", FieldType::Float),
        ReaderDef("QTY", FieldType::Integer),
        ReaderDef("BARCODE", FieldType::LargeInt),
        ReaderDef("LAUNCHED", FieldType::Date),
        ReaderDef("UPDATED", FieldType::TimeStamp),
        ReaderDef("OPENS", FieldType::Time),
        ReaderDef("ACTIVE", FieldType::Boolean),
        ReaderDef("MEMO", FieldType::Memo),
        ReaderDef("PHOTO", FieldType::Binary),
    };
    struct Row {
        const char* id;
        std::string name;
        int64_t cost; // hundredths, -1 for null
        double weight;
        bool weightNull;
        int32_t qty;
        int64_t barcode;
        int32_t launched; // 0 for null
        TimeStampValue updated;
        uint32_t opens;
        int active; // -1 for null
        std::string memo;
        bool memoNull;
    };
    std::vector<Row> rows;
    std::string longMemo = Repeat("\xE8\x8A\xB1", 40000); // 花 40,000 times

    explicit ProductTable(bool chinese) {
        const std::vector<std::string> names =
            chinese ? std::vector<std::string>{"\xE7\x99\xBD\xE7\x99\xBE\xE5\x90\x88\xE8\x8A\xB1\xE6"
                                               "\x9D\x9F",                             // 白百合花束
                                               "\xE7\xB4\x85\xE7\x8E\xAB\xE7\x91\xB0", // 紅玫瑰
                                               "\xE8\x98\x8B\xE6\x9E\x9C\xE6\xB1\x81"} // 蘋果汁
                    : std::vector<std::string>{"Gr\xC3\xBC\xC3\x9F"
                                               "e",
                                               "caf\xC3\xA9 cr\xC3\xA8me", "na\xC3\xAFve"};
        rows = {
            {"P001",
             names[0],
             125050,
             0.5,
             false,
             12,
             4710000000001,
             Days(1960, 5, 1),
             {Days(2024, 1, 31), Ticks(13, 14, 15)},
             Ticks(8, 30, 0),
             1,
             "line one\nline two",
             false},
            {"P002",
             names[1],
             1999,
             2.25,
             false,
             -3,
             int64_t{1} << 60,
             Days(2060, 5, 1),
             {Days(1999, 12, 31), Ticks(23, 59, 59)},
             Ticks(0, 0, 0),
             0,
             longMemo,
             false},
            {"P003", names[2], -1, 0, true, 0, 0, 0, {Days(2000, 2, 29), 0}, Ticks(12, 0, 1), -1, "", true},
            {"P004",
             "",
             0,
             1234.5,
             false,
             2147483647,
             -42,
             Days(1900, 3, 1),
             {Days(1970, 1, 1), Ticks(0, 0, 1)},
             Ticks(17, 45, 30),
             1,
             "plain",
             false},
        };
    }

    void Fill(TClientDataSet& ds) const {
        RowStore store;
        RowEncoder enc(&defs);
        for (const Row& r : rows) {
            enc.begin();
            enc.putBytes(0, r.id);
            enc.putBytes(1, r.name);
            r.cost < 0 ? enc.setNull(2) : enc.putInt64(2, r.cost * 100);
            r.weightNull ? enc.setNull(3) : enc.putDouble(3, r.weight);
            enc.putInt32(4, r.qty);
            enc.putInt64(5, r.barcode);
            r.launched == 0 ? enc.setNull(6) : enc.putInt32(6, r.launched);
            enc.putTimeStamp(7, r.updated);
            enc.putInt32(8, static_cast<int32_t>(r.opens));
            r.active < 0 ? enc.setNull(9) : enc.putBool(9, r.active == 1);
            r.memoNull ? enc.setNull(10) : enc.putBytes(10, r.memo);
            enc.putBytes(11, std::string("\x89PNG\r\n\x1A\n\0\0", 10));
            store.append(enc.finish());
        }
        ds.SetData(std::vector<FieldDef>(defs), std::move(store));
    }

    /// What an XLSX reader must find, cell by cell.
    QJsonArray XlsxCells() const {
        QJsonArray out;
        QJsonArray titles;
        for (const FieldDef& d : defs)
            titles.append(Str(d.Name));
        out.append(titles);
        auto date = [](int32_t days) {
            // The civil date of a stored day count (H. Hinnant's algorithm).
            const int z = days - 40587 + 719468;
            const int era = (z >= 0 ? z : z - 146096) / 146097;
            const int doe = z - era * 146097;
            const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
            const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
            const int mp = (5 * doy + 2) / 153;
            const int d = doy - (153 * mp + 2) / 5 + 1;
            const int m = mp < 10 ? mp + 3 : mp - 9;
            char b[16];
            std::snprintf(b, sizeof b, "%04d-%02d-%02d", yoe + era * 400 + (m <= 2), m, d);
            return std::string(b);
        };
        auto time = [](uint32_t t) {
            char b[16];
            const unsigned s = t / 10000;
            std::snprintf(b, sizeof b, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
            return std::string(b);
        };
        for (const Row& r : rows) {
            QJsonArray row;
            row.append(Str(r.id));
            row.append(r.name.empty() ? Str("") : Str(r.name));
            char cost[32];
            std::snprintf(cost, sizeof cost, "%.2f", static_cast<double>(r.cost) / 100);
            row.append(r.cost < 0 ? Empty() : Num(static_cast<double>(r.cost) / 100, cost));
            char weight[32];
            std::snprintf(weight, sizeof weight, "%g", r.weight);
            row.append(r.weightNull ? Empty() : Num(r.weight, weight));
            row.append(Num(r.qty, std::to_string(r.qty)));
            // Past 2^53 a number would lose digits: the text keeps them.
            row.append(r.barcode > (int64_t{1} << 53)
                           ? Str(std::to_string(r.barcode))
                           : Num(static_cast<double>(r.barcode), std::to_string(r.barcode)));
            row.append(r.launched == 0 ? Empty() : When(date(r.launched)));
            row.append(When(date(r.updated.date) + " " + time(r.updated.time)));
            row.append(When(time(r.opens)));
            row.append(r.active < 0 ? Empty() : Bool(r.active == 1));
            // The memo whole up to the cell's 32,767 characters.
            row.append(r.memoNull ? Empty()
                                  : Str(r.memo.size() > 32767 * 3 ? r.memo.substr(0, 32767 * 3) : r.memo));
            row.append(Empty()); // binary: left empty
            out.append(row);
        }
        return out;
    }
};

/// The XLS cells a reader must show: the grid's texts, binary cells empty,
/// and the texts the export's notice names as cut, as cut.
QJsonArray XlsTexts(TClientDataSet& ds, const std::vector<std::pair<int, std::string>>& cutTexts) {
    QJsonArray out;
    QJsonArray titles;
    for (const FieldDef& d : ds.FieldDefs())
        titles.append(QString::fromStdString(d.Name));
    out.append(titles);
    int r = 1;
    for (ds.First(); !ds.Eof(); ds.Next(), ++r) {
        QJsonArray row;
        for (int f = 0; f < ds.FieldCount(); ++f) {
            std::string text = ds.Fields(f).DataType() == FieldType::Binary ? "" : ds.Fields(f).AsString();
            for (const auto& [cutRow, cutText] : cutTexts)
                if (cutRow == r && ds.Fields(f).FieldName() == "MEMO") text = cutText;
            row.append(QString::fromStdString(text));
        }
        out.append(row);
    }
    return out;
}

QJsonObject FileEntry(const std::string& path, const char* form, QJsonArray readers, QJsonArray rows) {
    return {{"path", QString::fromStdString(path)}, {"form", form}, {"readers", readers}, {"rows", rows}};
}

/// Runs the checker on the expected cells as JSON text; its report goes to the test's output.
int RunReadersOnJson(TempDir& dir, const std::string& json, std::string& output) {
    const std::string expected = dir.file("expected.json");
    WriteFile(expected, json);
    const std::string cmd = std::string("/usr/bin/python3 '") + TABWELL_SOURCE_DIR +
                            "/tests/xls/check_readers.py' '" + expected + "' '" + dir.path().string() +
                            "' 2>&1";
    int status = 0;
    output = CommandOutput(cmd, &status);
    return status;
}

int RunReaders(TempDir& dir, const QJsonArray& files, std::string& output) {
    return RunReadersOnJson(
        dir, QJsonDocument(QJsonObject{{"files", files}}).toJson(QJsonDocument::Compact).toStdString(),
        output);
}

// The cells of a large table written as JSON text directly: a JSON object per
// cell cost more than the export itself in the sanitizer build. The texts
// here hold no quote, backslash or control character.
void AppendShown(std::string& json, const char* type, const std::string& value, const std::string& shown) {
    json += R"({"type":")";
    json += type;
    json += R"(","value":)";
    json += value;
    json += R"(,"shown":")";
    json += shown;
    json += "\"}";
}
void AppendStr(std::string& json, const std::string& s) {
    AppendShown(json, "s", '"' + s + '"', s);
}
void AppendNum(std::string& json, double v, const std::string& shown) {
    char digits[32];
    // The shortest text that reads back as the same double, as QJsonDocument writes it.
    AppendShown(json, "n", std::string(digits, std::to_chars(digits, digits + sizeof digits, v).ptr), shown);
}

TEST(Readers, DemoProductTableInBothFormsShowsEveryCellAsTheGrid) {
    TempDir dir;
    TClientDataSet chinese{"ClientDataSet1"}, western{"ClientDataSet1"};
    const ProductTable zh(true), west(false);
    zh.Fill(chinese);
    west.Fill(western);

    // XLS in Big5 (as in a Traditional Chinese locale): LibreOffice and xlrd
    // take its CODEPAGE record. Gnumeric reads a lone worksheet's texts as
    // Windows-1252 whatever the file says, so it gets the Western table.
    const std::string zhXls = dir.file("product-zh-biff.XLS");
    TExportResult r = SaveGridToXLS(GridColumns(&chinese), &chinese, zhXls, 950);
    EXPECT_EQ(r.Notice, "1 cell was cut to the 255 bytes a cell of this form holds: K3\n"
                        "Binary columns left empty: PHOTO");
    const std::string westXls = dir.file("product-west-biff.XLS");
    r = SaveGridToXLS(GridColumns(&western), &western, westXls, 1252);
    // 花 is not in Windows-1252: the long memo becomes question marks, and is named.
    EXPECT_EQ(r.Notice, "1 cell holds characters that code page 1252 cannot hold, written as \"?\": K3\n"
                        "1 cell was cut to the 255 bytes a cell of this form holds: K3\n"
                        "Binary columns left empty: PHOTO\n"
                        "A name ending in .xlsx writes a workbook that holds every character and row");
    // In a locale that names no language (C.UTF-8) the texts choose: Big5.
    const std::string zhChosen = dir.file("product-zh-chosen.XLS");
    r = SaveGridToXLS(GridColumns(&chinese), &chinese, zhChosen, XlsCodePageOfTexts);
    EXPECT_EQ(r.Notice, "1 cell was cut to the 255 bytes a cell of this form holds: K3\n"
                        "Binary columns left empty: PHOTO");

    const std::string zhXlsx = dir.file("product-zh.xlsx");
    r = SaveGridToXLSX(GridColumns(&chinese), &chinese, zhXlsx);
    EXPECT_EQ(r.Records, 4u);
    EXPECT_EQ(r.Notice,
              "1 cell was cut to the 32767 characters a cell of this form holds: K3\n"
              "1 cell holds a value that no spreadsheet number or date holds exactly, written as text: F3\n"
              "Binary columns left empty: PHOTO");

    QJsonArray files;
    files.append(FileEntry(zhXls, "xls", {"libreoffice", "xlrd"},
                           XlsTexts(chinese, {{2, Repeat("\xE8\x8A\xB1", 127)}})));
    files.append(FileEntry(westXls, "xls", {"libreoffice", "gnumeric", "xlrd"},
                           XlsTexts(western, {{2, std::string(255, '?')}})));
    files.append(FileEntry(zhXlsx, "xlsx", {"libreoffice", "gnumeric", "openpyxl"}, zh.XlsxCells()));
    files.append(FileEntry(zhChosen, "xls", {"libreoffice", "xlrd"},
                           XlsTexts(chinese, {{2, Repeat("\xE8\x8A\xB1", 127)}})));
    std::string output;
    EXPECT_EQ(RunReaders(dir, files, output), 0) << output;
    std::printf("%s", output.c_str());
}

// Values a reader's double or a careless text escape would change: every
// reader reads each cell back as itself, or as the text the notice names.
TEST(Readers, ExactValuesInXlsx) {
    // A general number shows as many digits as it needs in Gnumeric, 15 at
    // most in LibreOffice. Gnumeric leaves the format's _xHHHH_ escapes in
    // texts undone, and shows them as they are in the file.
    struct Case {
        double d;
        const char* libreOfficeShows;
        const char* gnumericShows;
        int64_t numeric; // NUMERIC(18,4), unscaled
        double numericValue;
        const char* numericShown; // with its 4 decimals; nullptr: more than 15 digits, the text
        const char* text;
        const char* gnumericText;
    };
    const Case cases[] = {
        {DBL_MAX, "1.7976931348623157E+308", "1.7976931348623157E+308", 6041625701539582, 0, nullptr,
         "a_x000D_b", "a_x005F_x000D_b"},
        {0.1 + 0.2, "0.3", "0.30000000000000004", 123456789012345, 12345678901.2345, "12345678901.2345",
         "c\x01"
         "d",
         "c_x0001_d"},
        {5e-324, "5E-324", "5E-324", -1234567890123450000, -123456789012345.0, "-123456789012345.0000",
         "_x005F_", "_x005F_x005F_"},
        {DBL_MIN - 5e-324, "2.2250738585072E-308", "2.225073858507201E-308", 1, 0.0001, "0.0001", "plain",
         "plain"},
    };
    std::vector<FieldDef> defs{ReaderDef("D", FieldType::Float), ReaderDef("N", FieldType::Decimal, 4),
                               ReaderDef("T", FieldType::String, 0, 20)};
    RowStore store;
    RowEncoder enc(&defs);
    QJsonArray cells;
    cells.append(QJsonArray{Str("D"), Str("N"), Str("T")});
    for (const Case& c : cases) {
        enc.begin();
        enc.putDouble(0, c.d);
        enc.putInt64(1, c.numeric);
        enc.putBytes(2, c.text);
        store.append(enc.finish());
        QJsonObject d = Num(c.d, c.libreOfficeShows);
        d["shown_gnumeric"] = c.gnumericShows;
        QJsonObject t = Str(c.text);
        t["shown_gnumeric"] = c.gnumericText;
        cells.append(QJsonArray{
            d, c.numericShown ? Num(c.numericValue, c.numericShown) : Str("604162570153.9582"), t});
    }
    TClientDataSet ds{"ClientDataSet1"};
    ds.SetData(std::move(defs), std::move(store));
    TempDir dir;
    const std::string path = dir.file("exact.xlsx");
    TExportResult r = SaveGridToXLSX(GridColumns(&ds), &ds, path);
    EXPECT_EQ(r.Notice,
              "1 cell holds a value that no spreadsheet number or date holds exactly, written as text: B2");

    QJsonArray files;
    files.append(FileEntry(path, "xlsx", {"libreoffice", "gnumeric", "openpyxl"}, cells));
    std::string output;
    EXPECT_EQ(RunReaders(dir, files, output), 0) << output;
    std::printf("%s", output.c_str());
}

TEST(Readers, HundredThousandRecordsInXlsx) {
    TempDir dir;
    std::vector<FieldDef> defs{ReaderDef("ID", FieldType::Integer),
                               ReaderDef("NAME", FieldType::String, 0, 40),
                               ReaderDef("PRICE", FieldType::Fixed, 2), ReaderDef("SOLD", FieldType::Date),
                               ReaderDef("NOTE", FieldType::String, 0, 40)};
    RowStore store;
    RowEncoder enc(&defs);
    std::string rows = "[[";
    for (const char* title : {"ID", "NAME", "PRICE", "SOLD", "NOTE"}) {
        if (rows.size() > 2) rows += ',';
        AppendStr(rows, title);
    }
    rows += ']';
    const int32_t first = Days(2020, 1, 1);
    // The texts of the 1,000 dates the rows cycle through, 2020-01-01 on.
    std::vector<std::string> dates;
    for (int y = 2020, m = 1, d = 1; dates.size() < 1000;) {
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m, d);
        dates.emplace_back(date);
        static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const int len = monthDays[m - 1] + (m == 2 && y % 4 == 0 ? 1 : 0);
        if (++d > len) {
            d = 1;
            if (++m > 12) m = 1, ++y;
        }
    }
    for (int i = 0; i < 100000; ++i) {
        enc.begin();
        const std::string name = "\xE5\x93\x81\xE9\xA0\x85 " + std::to_string(i); // 品項 i
        const int64_t cents = (i * 37) % 100000;
        enc.putInt32(0, i);
        enc.putBytes(1, name);
        enc.putInt64(2, cents * 100);
        enc.putInt32(3, first + i % 1000);
        i % 7 == 0 ? enc.setNull(4) : enc.putBytes(4, "n" + std::to_string(i % 13));
        store.append(enc.finish());
        char price[32];
        std::snprintf(price, sizeof price, "%.2f", static_cast<double>(cents) / 100);
        rows += ",[";
        AppendNum(rows, i, std::to_string(i));
        rows += ',';
        AppendStr(rows, name);
        rows += ',';
        AppendNum(rows, static_cast<double>(cents) / 100, price);
        rows += ',';
        AppendShown(rows, "d", '"' + dates[i % 1000] + '"', dates[i % 1000]);
        rows += ',';
        if (i % 7 == 0)
            rows += R"({"type":"e","shown":""})";
        else
            AppendStr(rows, "n" + std::to_string(i % 13));
        rows += ']';
    }
    rows += ']';
    TClientDataSet ds{"ClientDataSet1"};
    ds.SetData(std::move(defs), std::move(store));
    const std::string path = dir.file("many.xlsx");
    TExportResult r = SaveGridToXLSX(GridColumns(&ds), &ds, path);
    EXPECT_EQ(r.Records, 100000u);
    EXPECT_EQ(r.Notice, "");

    // The file's entry as FileEntry makes it, the cells spliced in as text.
    QJsonObject entry = FileEntry(path, "xlsx", {"libreoffice", "gnumeric", "openpyxl"}, {});
    entry.remove("rows");
    std::string json =
        QJsonDocument(QJsonObject{{"files", QJsonArray{entry}}}).toJson(QJsonDocument::Compact).toStdString();
    // {"files":[{...}]}: the rows go in before the entry's closing brace.
    json.insert(json.size() - 3, ",\"rows\":" + rows);
    std::string output;
    EXPECT_EQ(RunReadersOnJson(dir, json, output), 0) << output;
    std::printf("%s", output.c_str());
}

} // namespace
