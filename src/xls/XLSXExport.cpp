// The grid export to an Office Open XML workbook, through libxlsxwriter.
//
// Unlike the XLS form, cells keep their types: numbers are numbers (with a
// number format that shows a NUMERIC's scale), dates and times are spreadsheet
// dates with a date or time format, texts are whole UTF-8 strings. The library
// runs in its constant-memory mode, which keeps the sheet's rows in a
// temporary file until the book is closed, so memory stays flat however many
// rows there are.
//
// The rows themselves are written here, into that file, rather than through
// the library's cell calls: the library writes a number with 16 significant
// digits, and a double needs up to 17 to read back as itself
// (1.7976931348623157e308 became infinity, 0.1 + 0.2 became 0.3). Here each
// number's text is the shortest that reads back to the same double, and each
// text is escaped as the format asks (control characters as _xHHHH_). The
// library still writes everything around the rows: styles, column widths,
// the frozen title row, the filter, the package.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <xlsxwriter.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "table/ClientDataSet.h"
#include "values/RowStore.h"
#include "values/TextForm.h"
#include "xls/ExportNotes.h"
#include "xls/XLSCodePage.h"
#include "xls/XLSGridExport.h"

namespace tabwell {

namespace {

// Spreadsheet dates count days from 1899-12-30 (serial 0), while stored
// dates count them from 1858-11-17; serial 60 is the 29 February 1900 that
// never was, kept by every reader for compatibility, so earlier dates are one
// less than their distance from 1899-12-30. Serial 1 is 1900-01-01.
constexpr int32_t DaysFrom1858To1899_12_30 = 15018;
constexpr double TicksPerDay = 86400.0 * 10000.0; // times count 1/10000 seconds
// Integers up to 2^53 are exact in the readers' doubles.
constexpr uint64_t ExactIntegerLimit = uint64_t{1} << 53;
// A decimal of at most 15 significant digits reads back from a double as itself.
constexpr int MaxExactDigits = 15;
// Column widths in characters: never narrower than a short title with its
// filter button, never wider than a screen's useful part.
constexpr double MinColumnWidth = 6;
constexpr double MaxColumnWidth = 60;
// A text's width is measured over its first bytes only: past the cap it no
// longer matters.
constexpr size_t WidthScanBytes = 256;

TabwellError TooManyXlsxRecords(uint64_t records) {
    return TabwellError("The XLSX format holds at most " + std::to_string(MaxXlsxRecords) +
                        " records; this table has " + std::to_string(records));
}

TabwellError TooManyColumns(size_t columns) {
    return TabwellError("The XLSX format holds at most " + std::to_string(MaxXlsxColumns) +
                        " columns; this grid has " + std::to_string(columns));
}

/// How a column's values become cells.
enum class XlsxForm : uint8_t {
    Text,
    Int32,
    Int64,
    Scaled,
    Float,
    Date,
    Time,
    TimeStamp,
    Boolean,
    Binary,
    Other
};

struct XlsxColumn {
    TField* field = nullptr;
    size_t index = 0;
    XlsxForm form = XlsxForm::Other;
    int scale = 0;       // of Scaled
    bool single = false; // a FLOAT: its single-precision value
    double unit = 1;     // 10^scale
    lxw_format* format = nullptr;
    int32_t style = 0; // the format's index in the book's styles
    double width = 0;  // widest content seen, in characters
};

/// Days, with their fraction, of a count of 1/10000 seconds (exact in a
/// double): the smallest double not below the moment. Readers show a time by
/// cutting to whole seconds (LibreOffice shows 00:00:00 for the nearest
/// double to one second past midnight, which lies just below it), and a
/// double one step above is still far nearer than the 1/10000 s the value has.
double DayFraction(double ticks) {
    double days = ticks / TicksPerDay;
    if (std::fma(days, TicksPerDay, -ticks) < 0) days = std::nextafter(days, HUGE_VAL);
    return days;
}

/// Width in characters of a UTF-8 text as a reader shows it: East Asian
/// characters (three-byte forms from U+1100 on, four-byte forms) take two.
double TextWidth(std::string_view s) {
    double w = 0;
    const size_t n = std::min(s.size(), WidthScanBytes);
    for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) == 0x80) continue; // continuation byte
        w += (b >= 0xE1) ? 2 : 1;
    }
    return w;
}

/// Checks a text as UTF-8 and finds where to cut it so that at most
/// MaxXlsxCellChars UTF-16 units remain. Returns false when it is not UTF-8.
bool ScanUtf8(std::string_view s, size_t& cutAt) {
    size_t units = 0;
    size_t i = 0;
    cutAt = s.size();
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        size_t len;
        size_t charUnits = 1;
        if (b < 0x80)
            len = 1;
        else if (b >= 0xC2 && b <= 0xDF)
            len = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            len = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            len = 4, charUnits = 2;
        else
            return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        if (units + charUnits > MaxXlsxCellChars) {
            cutAt = i;
            return true;
        }
        units += charUnits;
        i += len;
    }
    return true;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

/// Appends a cell text (UTF-8) as the content of an XML element. Besides the
/// XML escapes, the format's own: a character XML cannot carry (a control
/// character, U+FFFE, U+FFFF) as _xHHHH_, and CR too, which an XML reader
/// would turn into LF; an underscore that would start such an escape
/// ("_x000D_" in the text itself) as _x005F_, so that it reads as itself.
void AppendEscaped(std::string& xml, std::string_view s) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    auto escape = [&xml](unsigned code) {
        xml += "_x";
        for (int shift = 12; shift >= 0; shift -= 4)
            xml += Hex[(code >> shift) & 0xF];
        xml += '_';
    };
    size_t plain = 0; // start of the run not yet appended
    for (size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        const char* entity = nullptr;
        unsigned code = 0;
        size_t skip = 1;
        if (b == '&')
            entity = "&amp;";
        else if (b == '<')
            entity = "&lt;";
        else if (b == '>')
            entity = "&gt;";
        else if (b < 0x20 && b != '\t' && b != '\n')
            code = b;
        else if (b == '_' && i + 6 < s.size() && s[i + 1] == 'x' && IsHex(s[i + 2]) && IsHex(s[i + 3]) &&
                 IsHex(s[i + 4]) && IsHex(s[i + 5]) && s[i + 6] == '_')
            code = '_';
        else if (b == 0xEF && i + 2 < s.size() && s[i + 1] == '\xBF' &&
                 (s[i + 2] == '\xBE' || s[i + 2] == '\xBF'))
            code = s[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF, skip = 3;
        else
            continue;
        xml.append(s.data() + plain, i - plain);
        if (entity)
            xml += entity;
        else
            escape(code);
        i += skip - 1;
        plain = i + 1;
    }
    xml.append(s.data() + plain, s.size() - plain);
}

/// The sheet's rows as XML, built a row at a time and written to the file
/// the library copies into the sheet when the book is closed.
class SheetRows {
public:
    explicit SheetRows(FILE* file) : file_(file) {}

    void BeginRow(uint32_t row) {
        rowNumber_.clear();
        char digits[16];
        rowNumber_.append(digits, std::to_chars(digits, digits + 16, row + 1).ptr);
        xml_ += "<row r=\"";
        xml_ += rowNumber_;
        xml_ += "\">";
    }
    /// A number cell: `text` is the number as the format writes it.
    void Number(uint16_t column, std::string_view text, int32_t style) {
        Open(column, style, nullptr);
        xml_ += "<v>";
        xml_ += text;
        xml_ += "</v></c>";
    }
    void Boolean(uint16_t column, bool value, int32_t style) {
        Open(column, style, "b");
        xml_ += value ? "<v>1</v></c>" : "<v>0</v></c>";
    }
    /// A text cell, whole in the cell: no shared string table to grow.
    void Text(uint16_t column, std::string_view text, int32_t style) {
        Open(column, style, "inlineStr");
        // Spaces at either end are kept only where the element says so.
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        const bool keep = !text.empty() && (space(text.front()) || space(text.back()));
        xml_ += keep ? "<is><t xml:space=\"preserve\">" : "<is><t>";
        AppendEscaped(xml_, text);
        xml_ += "</t></is></c>";
    }
    /// Ends the row; the XML goes to the file once enough has gathered.
    /// False when the file refused it.
    bool EndRow() {
        xml_ += "</row>";
        return xml_.size() < FlushBytes || Flush();
    }
    bool Flush() {
        const bool ok = xml_.empty() || std::fwrite(xml_.data(), 1, xml_.size(), file_) == xml_.size();
        xml_.clear();
        return ok;
    }

private:
    static constexpr size_t FlushBytes = 256 * 1024;

    void Open(uint16_t column, int32_t style, const char* type) {
        if (column >= names_.size()) names_.resize(column + 1);
        std::string& name = names_[column];
        if (name.empty()) {
            name = CellName(0, column);
            name.pop_back(); // the row number "1": the letters stay
        }
        xml_ += "<c r=\"";
        xml_ += name;
        xml_ += rowNumber_;
        xml_ += '"';
        if (style != 0) {
            char digits[16];
            xml_ += " s=\"";
            xml_.append(digits, std::to_chars(digits, digits + 16, style).ptr);
            xml_ += '"';
        }
        if (type) {
            xml_ += " t=\"";
            xml_ += type;
            xml_ += '"';
        }
        xml_ += '>';
    }

    FILE* file_;
    std::string xml_;
    std::string rowNumber_;
    std::vector<std::string> names_; // column letters
};

/// The style index a cell with this format carries (0: the default).
int32_t StyleOf(lxw_format* format) {
    return format == nullptr ? 0 : lxw_format_get_xf_index(format);
}

/// Significant digits of an integer: its digits without trailing zeros.
int SignificantDigits(uint64_t mag) {
    if (mag == 0) return 1;
    while (mag % 10 == 0)
        mag /= 10;
    int n = 0;
    for (; mag != 0; mag /= 10)
        ++n;
    return n;
}

/// The book's cell formats. The library numbers them in the order they are
/// added, and those numbers are in the file: bold, date, time, time stamp,
/// then the scaled numbers' formats as the columns first ask for them.
class XlsxFormats {
public:
    explicit XlsxFormats(lxw_workbook* book) : book_(book) {
        bold = workbook_add_format(book);
        format_set_bold(bold);
        date = workbook_add_format(book);
        format_set_num_format(date, "yyyy-mm-dd");
        time = workbook_add_format(book);
        format_set_num_format(time, "hh:mm:ss");
        stamp = workbook_add_format(book);
        format_set_num_format(stamp, "yyyy-mm-dd hh:mm:ss");
    }
    /// "0", "0.0", "0.00", ... for a scale of 0 to 18, added when first asked for.
    lxw_format* Scaled(int scale) {
        if (scaled_[scale] == nullptr) {
            std::string pattern = scale == 0 ? "0" : "0." + std::string(static_cast<size_t>(scale), '0');
            scaled_[scale] = workbook_add_format(book_);
            format_set_num_format(scaled_[scale], pattern.c_str());
        }
        return scaled_[scale];
    }
    lxw_format* bold;
    lxw_format* date;
    lxw_format* time;
    lxw_format* stamp;

private:
    lxw_workbook* book_;
    std::array<lxw_format*, MaxPutScale + 1> scaled_{};
};

/// How the values of a field of `def` become cells: the column's form, format and scale.
void PlanColumn(XlsxColumn& c, const FieldDef& def, XlsxFormats& formats) {
    switch (def.DataType) {
    case FieldType::String:
    case FieldType::Memo:
        // OCTETS are bytes: their hexadecimal text form, as the grid shows them.
        c.form = def.Octets ? XlsxForm::Other : XlsxForm::Text;
        break;
    // Integers with the format "0": under the general format a
    // reader shows a long integer in a narrow column as 2.1E+09.
    case FieldType::Smallint:
    case FieldType::Integer:
        c.form = XlsxForm::Int32, c.format = formats.Scaled(0);
        break;
    case FieldType::LargeInt:
        c.form = XlsxForm::Int64, c.format = formats.Scaled(0);
        break;
    case FieldType::Fixed:
    case FieldType::Decimal:
        c.form = XlsxForm::Scaled;
        // A Fixed value is stored with 4 decimals whatever its own scale.
        c.scale = def.DataType == FieldType::Fixed ? 4 : def.Scale;
        if (c.scale < 0 || c.scale > 18)
            c.form = XlsxForm::Other;
        else
            c.format =
                formats.Scaled(def.DataType == FieldType::Fixed ? std::clamp(def.Scale, 0, 4) : c.scale);
        c.unit = std::pow(10.0, c.scale);
        break;
    case FieldType::Float:
        c.form = XlsxForm::Float;
        c.single = def.SinglePrecision;
        break;
    case FieldType::Date:
        c.form = XlsxForm::Date, c.format = formats.date, c.width = 10;
        break;
    case FieldType::Time:
        c.form = XlsxForm::Time, c.format = formats.time, c.width = 8;
        break;
    case FieldType::TimeStamp:
        c.form = XlsxForm::TimeStamp, c.format = formats.stamp, c.width = 19;
        break;
    case FieldType::Boolean:
        c.form = XlsxForm::Boolean, c.width = 5;
        break;
    case FieldType::Binary:
        c.form = XlsxForm::Binary;
        break;
    default:
        c.form = XlsxForm::Other;
        break;
    }
}

/// Writes the cells of the sheet's rows: texts whole or cut at the cell's
/// limit, values by their column's form. The cells that do not hold exactly
/// what the table holds are noted for the notice.
class CellWriter {
public:
    CellWriter(SheetRows& rows, std::vector<XlsxColumn>& plan, TTextConverter& converter)
        : rows_(rows), plan_(plan), converter_(converter) {}

    /// A text cell: whole UTF-8, cut at the cell limit on a character
    /// boundary; what changed is told, once a cell.
    void Text(lxw_row_t r, lxw_col_t col, std::string_view s, int32_t style) {
        bool ascii = true;
        for (char ch : s)
            if (static_cast<unsigned char>(ch) >= 0x80) {
                ascii = false;
                break;
            }
        bool lost = false;
        if (!ascii && !converter_.Identity()) {
            lost = !converter_.Convert(s, text_);
            s = text_;
        }
        size_t cutAt = s.size();
        if (!ascii && !ScanUtf8(s, cutAt)) {
            // Not UTF-8 (a column without a character set): what cannot be
            // decoded becomes "?", as it would in any reader.
            std::string fixed;
            for (size_t i = 0; i < s.size();) {
                const auto b = static_cast<unsigned char>(s[i]);
                size_t len = b < 0x80                   ? 1
                             : (b >= 0xC2 && b <= 0xDF) ? 2
                             : (b >= 0xE0 && b <= 0xEF) ? 3
                             : (b >= 0xF0 && b <= 0xF4) ? 4
                                                        : 0;
                size_t whole = 0;
                if (len != 0 && i + len <= s.size() && ScanUtf8(s.substr(i, len), whole)) {
                    fixed.append(s.substr(i, len));
                    i += len;
                } else {
                    fixed += '?';
                    ++i;
                }
            }
            text_ = std::move(fixed);
            s = text_;
            lost = true;
            ScanUtf8(s, cutAt);
        } else if (ascii && s.size() > MaxXlsxCellChars) {
            cutAt = MaxXlsxCellChars;
        }
        if (lost) Unheld.Add(r, col);
        if (cutAt < s.size()) {
            Cut.Add(r, col);
            s = s.substr(0, cutAt);
        }
        if (col < plan_.size()) plan_[col].width = std::max(plan_[col].width, TextWidth(s));
        rows_.Text(static_cast<uint16_t>(col), s, style);
    }

    /// The cell of a non-null value of column `i` as its form writes it; false
    /// when no spreadsheet type holds the value (or the form writes none) and
    /// the field's text must stand for it.
    bool Value(lxw_row_t row, lxw_col_t i, XlsxColumn& c, const RowDecoder& stored) {
        switch (c.form) {
        case XlsxForm::Text:
            Text(row, i, stored.raw(c.index), 0);
            return true;
        case XlsxForm::Int32: {
            const char* end =
                std::to_chars(digits_, digits_ + sizeof digits_, stored.fixed<int32_t>(c.index)).ptr;
            c.width = std::max(c.width, static_cast<double>(end - digits_));
            number(i, end, c);
            return true;
        }
        case XlsxForm::Int64: {
            const auto v = stored.fixed<int64_t>(c.index);
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            const char* end = std::to_chars(digits_, digits_ + sizeof digits_, v).ptr;
            c.width = std::max(c.width, static_cast<double>(end - digits_));
            if (mag > ExactIntegerLimit) {
                // A reader's number would change its last digits: the text keeps them.
                AsText.Add(row, i);
                Text(row, i, std::string_view(digits_, static_cast<size_t>(end - digits_)), 0);
            } else {
                number(i, end, c);
            }
            return true;
        }
        case XlsxForm::Scaled: {
            // The decimal's own digits, which a reader's double holds
            // exactly when there are at most 15 of them (or the value
            // is a whole number within 2^53); past that the reader
            // would show other digits, so the text keeps them.
            const auto v = stored.fixed<int64_t>(c.index);
            const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            const uint64_t unit = static_cast<uint64_t>(c.unit);
            const bool exact = SignificantDigits(mag) <= MaxExactDigits ||
                               (mag % unit == 0 && mag / unit <= ExactIntegerLimit);
            if (!exact) {
                AsText.Add(row, i);
                break; // the field's text stands for it
            }
            const char* end = PutScaled(digits_, v, c.scale, '.');
            // Shown with all the scale's decimals.
            int shown = (v < 0 ? 2 : 1) + 1 + c.scale; // sign, a digit, point, decimals
            for (uint64_t whole = mag / unit; whole >= 10; whole /= 10)
                ++shown;
            c.width = std::max(c.width, static_cast<double>(shown));
            number(i, end, c);
            return true;
        }
        case XlsxForm::Float: {
            const double v = stored.fixed<double>(c.index);
            if (!std::isfinite(v)) break; // no spreadsheet number: its text instead
            // The shortest text that reads back to the same double. A
            // FLOAT's cell takes the number its own shortest text
            // names (0.1, as the grid shows it), not the float's
            // binary value widened (0.100000001490116).
            const char* end =
                c.single ? std::to_chars(digits_, digits_ + sizeof digits_, static_cast<float>(v)).ptr
                         : std::to_chars(digits_, digits_ + sizeof digits_, v).ptr;
            c.width = std::max(c.width, static_cast<double>(end - digits_));
            number(i, end, c);
            return true;
        }
        case XlsxForm::Date:
        case XlsxForm::TimeStamp: {
            const auto days = stored.fixed<int32_t>(c.index);
            int64_t serial = static_cast<int64_t>(days) - DaysFrom1858To1899_12_30;
            if (serial < 61) --serial;
            if (serial < 1) { // before 1900: no spreadsheet date
                AsText.Add(row, i);
                break;
            }
            double when = static_cast<double>(serial);
            if (c.form == XlsxForm::TimeStamp) {
                const double ticks = static_cast<double>(serial) * TicksPerDay +
                                     GetLE<uint32_t>(stored.raw(c.index).data() + 4);
                when = DayFraction(ticks);
                // Read back to the nearest 1/10,000 s it must be the
                // same moment; a double too coarse for that gets the text.
                if (std::nearbyint(when * TicksPerDay) != ticks) {
                    AsText.Add(row, i);
                    break;
                }
            }
            number(i, std::to_chars(digits_, digits_ + sizeof digits_, when).ptr, c);
            return true;
        }
        case XlsxForm::Time:
            number(
                i,
                std::to_chars(digits_, digits_ + sizeof digits_, DayFraction(stored.fixed<uint32_t>(c.index)))
                    .ptr,
                c);
            return true;
        case XlsxForm::Boolean:
            rows_.Boolean(static_cast<uint16_t>(i), stored.fixed<char>(c.index) != 0, c.style);
            return true;
        case XlsxForm::Binary:
        case XlsxForm::Other:
            break;
        }
        return false;
    }

    CellList Unheld, Cut, AsText;

private:
    void number(lxw_col_t col, const char* end, const XlsxColumn& c) {
        rows_.Number(static_cast<uint16_t>(col),
                     std::string_view(digits_, static_cast<size_t>(end - digits_)), c.style);
    }

    SheetRows& rows_;
    std::vector<XlsxColumn>& plan_;
    TTextConverter& converter_;
    std::string text_; // converted or cut texts
    char digits_[NumberTextBytes];
};

/// Puts the current record of `dataSet` into `stored`: the stored row, or
/// one encoded from its fields when it is not (yet) stored.
void LoadRecord(TClientDataSet* dataSet, RowDecoder& stored, RowEncoder& encoder) {
    if (dataSet->State() == DataSetState::Browse && dataSet->RecNo() < dataSet->Rows().size()) {
        stored.reset(dataSet->Rows().row(dataSet->RecNo()));
        return;
    }
    encoder.begin();
    for (int f = 0; f < dataSet->FieldCount(); ++f)
        encoder.putVariant(static_cast<size_t>(f), dataSet->Fields(f).AsVariant());
    stored.reset(encoder.finish());
}

/// Tells the library what the rows written around it cover, and sets up the
/// sheet around them: the title row stays in view and carries the filter
/// buttons, each column as wide as its widest content (capped), its title
/// included. `rows` counts the title row.
lxw_error FinishSheet(lxw_worksheet* sheet, const std::vector<TGridColumn>& columns,
                      const std::vector<XlsxColumn>& plan, lxw_row_t rows) {
    const auto columnCount = static_cast<lxw_col_t>(columns.size());
    // The rows bypassed the library's cell calls, so it is told the
    // range they cover; with no column there is no cell at all.
    if (columnCount > 0) {
        sheet->dim_rowmin = 0;
        sheet->dim_rowmax = rows - 1;
        sheet->dim_colmin = 0;
        sheet->dim_colmax = columnCount - 1;
    }
    for (lxw_col_t i = 0; i < columnCount; ++i) {
        // Readers measure in their own fonts, whose digits can be wider
        // than the one the unit is defined by; a number shown in a column
        // too narrow for it turns into 1E+04, so the room is generous.
        const double title = TextWidth(columns[i].Title) + 3; // room for the filter button
        const double content = plan[i].width * 1.15 + 3;
        const double width = std::clamp(std::max(content, title), MinColumnWidth, MaxColumnWidth);
        if (lxw_error e = worksheet_set_column(sheet, i, i, width, nullptr); e != LXW_NO_ERROR) return e;
    }
    worksheet_freeze_panes(sheet, 1, 0);
    if (columnCount > 0) return worksheet_autofilter(sheet, 0, 0, rows - 1, columnCount - 1);
    return LXW_NO_ERROR;
}

/// A time stamp written as text keeps the fraction of a second its grid
/// text leaves out: ".8411" (the locale's decimal separator) after the seconds (the last digits of the time),
/// and at midnight, whose text is the date alone, the time first.
void AppendSecondFraction(std::string& text, const RowDecoder& stored, size_t index) {
    const uint32_t time = GetLE<uint32_t>(stored.raw(index).data() + 4);
    if (time % 10000 == 0) return;
    if (time / 10000 == 0) {
        text += ' ';
        AppendTime(text, time, CurrentFormatSettings());
    }
    size_t at = text.size();
    while (at > 0 && !(text[at - 1] >= '0' && text[at - 1] <= '9'))
        --at;
    char digits[6] = {CurrentFormatSettings().DecimalSeparator};
    uint32_t f = time % 10000;
    int n = 4;
    while (f % 10 == 0) {
        f /= 10;
        --n;
    }
    for (int k = n; k >= 1; --k, f /= 10)
        digits[k] = static_cast<char>('0' + f % 10);
    text.insert(at, digits, static_cast<size_t>(n + 1));
}

/// What the operator is told of cells that differ from the table's values.
std::string CellsNotice(const CellWriter& cells, const std::vector<TGridColumn>& columns,
                        const std::vector<size_t>& binaryColumns) {
    std::string notice;
    if (!cells.Unheld.Empty())
        AddLine(notice, CountOf(cells.Unheld.Count(), "cell holds", "cells hold") +
                            " bytes that are not UTF-8 text, written as \"?\": " + cells.Unheld.Names());
    if (!cells.Cut.Empty())
        AddLine(notice, CountOf(cells.Cut.Count(), "cell was", "cells were") + " cut to the " +
                            std::to_string(MaxXlsxCellChars) +
                            " characters a cell of this form holds: " + cells.Cut.Names());
    if (!cells.AsText.Empty())
        AddLine(notice, CountOf(cells.AsText.Count(), "cell holds a value", "cells hold values") +
                            " that no spreadsheet number or date holds exactly, written as text: " +
                            cells.AsText.Names());
    if (!binaryColumns.empty())
        AddLine(notice, "Binary columns left empty: " + ColumnNames(columns, binaryColumns));
    return notice;
}

} // namespace

TExportResult SaveGridToXLSX(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                             const std::string& fileName) {
    // Everything that can be refused is refused before the file is touched.
    if (columns.size() > MaxXlsxColumns) throw TooManyColumns(columns.size());
    if (dataSet->Active()) {
        const uint64_t records = dataSet->Rows().size() + (dataSet->InsertPending() ? 1 : 0);
        if (records > MaxXlsxRecords) throw TooManyXlsxRecords(records);
    }
    // Fails for a closed table, before any file exists; posts an edit in progress.
    dataSet->First();

    const std::string full = FullPath(fileName);
    // A file the operator may not write stays as it is, though the folder
    // would let a rename replace it.
    ReplacementFile file(full, "Cannot open file");
    // libxlsxwriter writes the new file by name when the book is closed.
    file.Close();
    TTextConverter converter("UTF-8");

    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(file.TempName().c_str(), &options);
    if (book == nullptr) throw TabwellError(FileErrorText("Cannot create file", full, "Out of memory"));
    bool closed = false;
    auto fail = [&](const std::string& reason) -> TabwellError {
        if (!closed) workbook_close(book); // frees the book; its output goes with the temporary file
        closed = true;
        return TabwellError(FileErrorText("Cannot write file", full, reason));
    };

    TExportResult result;
    result.Path = full;
    std::vector<XlsxColumn> plan(columns.size());
    std::vector<size_t> binaryColumns;
    std::unique_ptr<CellWriter> cells;
    try {
        lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
        if (sheet == nullptr) throw fail("Out of memory");
        // Where the rows go until the book is closed (see the top of the file).
        if (sheet->optimize_tmpfile == nullptr) throw fail("Cannot create a temporary file");
        XlsxFormats formats(book);

        const auto columnCount = static_cast<lxw_col_t>(columns.size());
        SheetRows rows(sheet->optimize_tmpfile);
        cells = std::make_unique<CellWriter>(rows, plan, converter);
        auto checkRows = [&] {
            FILE* f = sheet->optimize_tmpfile;
            errno = 0;
            if (!rows.Flush() || std::fflush(f) != 0 || std::ferror(f))
                throw fail(SystemText(errno != 0 ? errno : EIO));
        };

        // Asked before any other format's: the library numbers a format's
        // style when it is first asked for.
        const int32_t boldStyle = StyleOf(formats.bold);
        if (columnCount > 0) {
            rows.BeginRow(0);
            for (lxw_col_t i = 0; i < columnCount; ++i)
                cells->Text(0, i, columns[i].Title, boldStyle);
            if (!rows.EndRow()) checkRows();
        }

        std::unique_ptr<RowDecoder> stored;
        std::unique_ptr<RowEncoder> encoder;
        if (dataSet->Active()) {
            for (size_t i = 0; i < columns.size(); ++i) {
                XlsxColumn& c = plan[i];
                c.field = &dataSet->FieldByName(columns[i].FieldName);
                c.index = c.field->Index();
                PlanColumn(c, c.field->Def(), formats);
                if (c.form == XlsxForm::Binary) binaryColumns.push_back(i);
            }
            for (XlsxColumn& c : plan)
                c.style = StyleOf(c.format);
            stored = std::make_unique<RowDecoder>(dataSet->FieldDefs(), std::string_view());
            encoder = std::make_unique<RowEncoder>(&dataSet->FieldDefs());
        }

        std::string fieldText;
        lxw_row_t row = 1;
        while (!dataSet->Eof()) {
            if (row > MaxXlsxRecords) throw TooManyXlsxRecords(row);
            LoadRecord(dataSet, *stored, *encoder);
            if (columnCount > 0) rows.BeginRow(row);
            for (lxw_col_t i = 0; i < columnCount; ++i) {
                XlsxColumn& c = plan[i];
                if (c.form == XlsxForm::Binary || stored->isNull(c.index)) continue; // an empty cell
                if (cells->Value(row, i, c, *stored)) continue;
                // Anything else, and values no spreadsheet type holds: the
                // field's text form, as the grid shows it.
                fieldText.clear();
                c.field->AppendText(fieldText);
                if (c.form == XlsxForm::TimeStamp) AppendSecondFraction(fieldText, *stored, c.index);
                cells->Text(row, i, fieldText, 0);
            }
            if (columnCount > 0 && !rows.EndRow()) checkRows();
            ++row;
            // A full disk would otherwise show only at the close.
            if (row % 4096 == 0) checkRows();
            dataSet->Next();
        }
        checkRows();
        result.Records = row - 1;
        if (const lxw_error e = FinishSheet(sheet, columns, plan, row); e != LXW_NO_ERROR)
            throw fail(lxw_strerror(e));

        const lxw_error e = workbook_close(book);
        closed = true;
        if (e != LXW_NO_ERROR) throw fail(lxw_strerror(e));
    } catch (const TabwellError&) {
        if (!closed) {
            workbook_close(book);
            closed = true;
        }
        throw;
    } catch (...) {
        if (!closed) workbook_close(book);
        throw;
    }

    // On disk before the rename; a replaced file's permissions carry over.
    file.Commit("Cannot write file");

    result.Notice = CellsNotice(*cells, columns, binaryColumns);
    return result;
}

} // namespace tabwell
