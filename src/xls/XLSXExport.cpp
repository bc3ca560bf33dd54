// The grid export to an Office Open XML workbook, through libxlsxwriter.
//
// Unlike the XLS form, cells keep their types: numbers are numbers (with a
// number format that shows a NUMERIC's scale), dates and times are spreadsheet
// dates with a date or time format, texts are whole UTF-8 strings. The library
// runs in its constant-memory mode, which writes each row out as soon as the
// next one starts, so memory stays flat however many rows there are; that mode
// needs the rows in order, which is how the walk goes anyway.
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
    double width = 0; // widest content seen, in characters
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

/// XML 1.0 has no place for most control characters; the library writes
/// them as they are, which readers refuse, so they are cut out.
bool HasControlCharacters(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
    }
    return false;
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
    auto check = [&](lxw_error e) {
        if (e != LXW_NO_ERROR) throw fail(lxw_strerror(e));
    };

    TExportResult result;
    result.Path = full;
    CellList unheld, cut, asText;
    std::vector<size_t> binaryColumns;
    try {
        lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
        if (sheet == nullptr) throw fail("Out of memory");
        lxw_format* bold = workbook_add_format(book);
        format_set_bold(bold);
        std::array<lxw_format*, 19> scaled{};
        auto scaledFormat = [&](int scale) {
            if (scaled[scale] == nullptr) {
                std::string pattern = scale == 0 ? "0" : "0." + std::string(static_cast<size_t>(scale), '0');
                scaled[scale] = workbook_add_format(book);
                format_set_num_format(scaled[scale], pattern.c_str());
            }
            return scaled[scale];
        };
        lxw_format* dateFormat = workbook_add_format(book);
        format_set_num_format(dateFormat, "yyyy-mm-dd");
        lxw_format* timeFormat = workbook_add_format(book);
        format_set_num_format(timeFormat, "hh:mm:ss");
        lxw_format* stampFormat = workbook_add_format(book);
        format_set_num_format(stampFormat, "yyyy-mm-dd hh:mm:ss");

        const auto columnCount = static_cast<lxw_col_t>(columns.size());
        std::vector<XlsxColumn> plan(columns.size());
        std::string text; // converted or cut texts
        // Writes a text cell: whole UTF-8, cut at the cell limit on a
        // character boundary; what changed is told.
        auto writeText = [&](lxw_row_t r, lxw_col_t col, std::string_view s, lxw_format* format) {
            bool ascii = true;
            for (char ch : s)
                if (static_cast<unsigned char>(ch) >= 0x80) {
                    ascii = false;
                    break;
                }
            if (!ascii && !converter.Identity()) {
                if (!converter.Convert(s, text)) unheld.Add(r, col);
                s = text;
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
                text = std::move(fixed);
                s = text;
                unheld.Add(r, col);
                ScanUtf8(s, cutAt);
            } else if (ascii && s.size() > MaxXlsxCellChars) {
                cutAt = MaxXlsxCellChars;
            }
            if (cutAt < s.size()) {
                cut.Add(r, col);
                s = s.substr(0, cutAt);
            }
            if (HasControlCharacters(s)) {
                std::string clean;
                for (char ch : s) {
                    const auto b = static_cast<unsigned char>(ch);
                    if (b >= 0x20 || ch == '\t' || ch == '\n' || ch == '\r') clean += ch;
                }
                text = std::move(clean);
                s = text;
                unheld.Add(r, col);
            }
            if (col < plan.size()) plan[col].width = std::max(plan[col].width, TextWidth(s));
            // The library wants a terminated string.
            if (s.data() == text.data())
                text.resize(s.size());
            else
                text.assign(s);
            check(worksheet_write_string(sheet, r, col, text.c_str(), format));
        };

        for (lxw_col_t i = 0; i < columnCount; ++i)
            writeText(0, i, columns[i].Title, bold);

        std::unique_ptr<RowDecoder> stored;
        std::unique_ptr<RowEncoder> encoder;
        if (dataSet->Active()) {
            for (size_t i = 0; i < columns.size(); ++i) {
                XlsxColumn& c = plan[i];
                c.field = &dataSet->FieldByName(columns[i].FieldName);
                c.index = c.field->Index();
                const FieldDef& def = c.field->Def();
                switch (def.DataType) {
                case FieldType::String:
                case FieldType::Memo:
                    c.form = XlsxForm::Text;
                    break;
                // Integers with the format "0": under the general format a
                // reader shows a long integer in a narrow column as 2.1E+09.
                case FieldType::Smallint:
                case FieldType::Integer:
                    c.form = XlsxForm::Int32, c.format = scaledFormat(0);
                    break;
                case FieldType::LargeInt:
                    c.form = XlsxForm::Int64, c.format = scaledFormat(0);
                    break;
                case FieldType::Fixed:
                case FieldType::Decimal:
                    c.form = XlsxForm::Scaled;
                    // A Fixed value is stored with 4 decimals whatever its own scale.
                    c.scale = def.DataType == FieldType::Fixed ? 4 : def.Scale;
                    if (c.scale < 0 || c.scale > 18)
                        c.form = XlsxForm::Other;
                    else
                        c.format = scaledFormat(def.DataType == FieldType::Fixed ? std::clamp(def.Scale, 0, 4)
                                                                                 : c.scale);
                    c.unit = std::pow(10.0, c.scale);
                    break;
                case FieldType::Float:
                    c.form = XlsxForm::Float;
                    c.single = def.SinglePrecision;
                    break;
                case FieldType::Date:
                    c.form = XlsxForm::Date, c.format = dateFormat, c.width = 10;
                    break;
                case FieldType::Time:
                    c.form = XlsxForm::Time, c.format = timeFormat, c.width = 8;
                    break;
                case FieldType::TimeStamp:
                    c.form = XlsxForm::TimeStamp, c.format = stampFormat, c.width = 19;
                    break;
                case FieldType::Boolean:
                    c.form = XlsxForm::Boolean, c.width = 5;
                    break;
                case FieldType::Binary:
                    c.form = XlsxForm::Binary;
                    binaryColumns.push_back(i);
                    break;
                default:
                    c.form = XlsxForm::Other;
                    break;
                }
            }
            stored = std::make_unique<RowDecoder>(dataSet->FieldDefs(), std::string_view());
            encoder = std::make_unique<RowEncoder>(&dataSet->FieldDefs());
        }

        auto checkRows = [&] {
            if (FILE* f = sheet->optimize_tmpfile) {
                errno = 0;
                if (std::fflush(f) != 0 || std::ferror(f)) throw fail(SystemText(errno != 0 ? errno : EIO));
            }
        };
        char digits[32];
        std::string fieldText;
        lxw_row_t row = 1;
        while (!dataSet->Eof()) {
            if (row > MaxXlsxRecords) throw TooManyXlsxRecords(row);
            if (dataSet->State() == DataSetState::Browse && dataSet->RecNo() < dataSet->Rows().size()) {
                stored->reset(dataSet->Rows().row(dataSet->RecNo()));
            } else {
                // A record not (yet) stored: its values through its fields.
                encoder->begin();
                for (int f = 0; f < dataSet->FieldCount(); ++f)
                    encoder->putVariant(static_cast<size_t>(f), dataSet->Fields(f).AsVariant());
                stored->reset(encoder->finish());
            }
            for (lxw_col_t i = 0; i < columnCount; ++i) {
                XlsxColumn& c = plan[i];
                if (c.form == XlsxForm::Binary || stored->isNull(c.index)) continue; // an empty cell
                double number = 0;
                switch (c.form) {
                case XlsxForm::Text:
                    writeText(row, i, stored->raw(c.index), nullptr);
                    continue;
                case XlsxForm::Int32: {
                    const auto v = stored->fixed<int32_t>(c.index);
                    c.width = std::max(
                        c.width, static_cast<double>(std::to_chars(digits, digits + 32, v).ptr - digits));
                    check(worksheet_write_number(sheet, row, i, v, c.format));
                    continue;
                }
                case XlsxForm::Int64: {
                    const auto v = stored->fixed<int64_t>(c.index);
                    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                    const auto n = std::to_chars(digits, digits + 32, v).ptr - digits;
                    c.width = std::max(c.width, static_cast<double>(n));
                    if (mag > ExactIntegerLimit) {
                        // A reader's number would change its last digits: the text keeps them.
                        asText.Add(row, i);
                        writeText(row, i, std::string_view(digits, static_cast<size_t>(n)), nullptr);
                    } else {
                        check(worksheet_write_number(sheet, row, i, static_cast<double>(v), c.format));
                    }
                    continue;
                }
                case XlsxForm::Scaled: {
                    const auto v = stored->fixed<int64_t>(c.index);
                    const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
                    if (mag > ExactIntegerLimit) {
                        asText.Add(row, i);
                        fieldText.clear();
                        c.field->AppendText(fieldText);
                        writeText(row, i, fieldText, nullptr);
                        continue;
                    }
                    number = static_cast<double>(v) / c.unit;
                    const auto n =
                        std::to_chars(digits, digits + 32, static_cast<int64_t>(number)).ptr - digits;
                    c.width = std::max(c.width, static_cast<double>(n + 1 + c.scale));
                    check(worksheet_write_number(sheet, row, i, number, c.format));
                    continue;
                }
                case XlsxForm::Float: {
                    number = stored->fixed<double>(c.index);
                    if (!std::isfinite(number)) break; // no spreadsheet number: its text below
                    // A FLOAT's cell takes the number its shortest text names
                    // (0.1, as the grid shows it), not the float's binary
                    // value widened to a double (0.100000001490116).
                    const char* end = c.single
                                          ? std::to_chars(digits, digits + 32, static_cast<float>(number)).ptr
                                          : std::to_chars(digits, digits + 32, number).ptr;
                    if (c.single) std::from_chars(digits, end, number);
                    const auto n = end - digits;
                    c.width = std::max(c.width, static_cast<double>(n));
                    check(worksheet_write_number(sheet, row, i, number, nullptr));
                    continue;
                }
                case XlsxForm::Date:
                case XlsxForm::TimeStamp: {
                    const auto days = stored->fixed<int32_t>(c.index);
                    int64_t serial = static_cast<int64_t>(days) - DaysFrom1858To1899_12_30;
                    if (serial < 61) --serial;
                    if (serial < 1) { // before 1900: no spreadsheet date
                        asText.Add(row, i);
                        break;
                    }
                    number = static_cast<double>(serial);
                    if (c.form == XlsxForm::TimeStamp) {
                        uint32_t t;
                        t = GetLE<uint32_t>(stored->raw(c.index).data() + 4);
                        number = DayFraction(static_cast<double>(serial) * TicksPerDay + t);
                    }
                    check(worksheet_write_number(sheet, row, i, number, c.format));
                    continue;
                }
                case XlsxForm::Time:
                    number = DayFraction(stored->fixed<uint32_t>(c.index));
                    check(worksheet_write_number(sheet, row, i, number, c.format));
                    continue;
                case XlsxForm::Boolean:
                    check(worksheet_write_boolean(sheet, row, i, stored->fixed<char>(c.index) != 0, nullptr));
                    continue;
                case XlsxForm::Binary:
                case XlsxForm::Other:
                    break;
                }
                // Anything else, and values no spreadsheet type holds: the
                // field's text form, as the grid shows it.
                fieldText.clear();
                c.field->AppendText(fieldText);
                writeText(row, i, fieldText, nullptr);
            }
            ++row;
            // The library writes the rows to a temporary file without looking
            // at the outcome; a full disk would give a silently cut sheet.
            if (row % 4096 == 0) checkRows();
            dataSet->Next();
        }
        checkRows();
        result.Records = row - 1;

        // The title row stays in view and carries the filter buttons; each
        // column as wide as its widest content (capped), its title included.
        for (lxw_col_t i = 0; i < columnCount; ++i) {
            // Readers measure in their own fonts, whose digits can be wider
            // than the one the unit is defined by; a number shown in a column
            // too narrow for it turns into 1E+04, so the room is generous.
            const double title = TextWidth(columns[i].Title) + 3; // room for the filter button
            const double content = plan[i].width * 1.15 + 3;
            const double width = std::clamp(std::max(content, title), MinColumnWidth, MaxColumnWidth);
            check(worksheet_set_column(sheet, i, i, width, nullptr));
        }
        worksheet_freeze_panes(sheet, 1, 0);
        if (columnCount > 0) check(worksheet_autofilter(sheet, 0, 0, row - 1, columnCount - 1));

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

    if (!unheld.Empty())
        AddLine(result.Notice,
                CountOf(unheld.Count(), "cell holds", "cells hold") +
                    " bytes that are not UTF-8 text, written as \"?\" or left out: " + unheld.Names());
    if (!cut.Empty())
        AddLine(result.Notice, CountOf(cut.Count(), "cell was", "cells were") + " cut to the " +
                                   std::to_string(MaxXlsxCellChars) +
                                   " characters a cell of this form holds: " + cut.Names());
    if (!asText.Empty())
        AddLine(result.Notice,
                CountOf(asText.Count(), "cell holds a value", "cells hold values") +
                    " that no spreadsheet number or date holds exactly, written as text: " + asText.Names());
    if (!binaryColumns.empty())
        AddLine(result.Notice, "Binary columns left empty: " + ColumnNames(columns, binaryColumns));
    return result;
}

} // namespace tabwell
