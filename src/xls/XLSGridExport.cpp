// The grid export: kept apart from the writer so that the writer alone needs
// nothing of the client tables.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/Errors.h"
#include "table/ClientDataSet.h"
#include "values/TextForm.h"
#include "xls/ExportNotes.h"
#include "xls/XLSCodePage.h"
#include "xls/XLSGridExport.h"
#include "xls/XLSWriter.h"

namespace tabwell {

namespace {

// Offset of the DIMENSIONS record: right after the 10-byte BOF.
constexpr uint64_t DimensionsOffset = 10;
// The rows every reader of this form reads, the title row included.
constexpr uint32_t WidelyReadRows = 16384;

TabwellError TooManyRecords(long long records) {
    return TabwellError("The worksheet format holds at most " + std::to_string(MaxExportRecords) +
                        " records; this table has " + std::to_string(records));
}

TabwellError TooManyColumns(long long columns) {
    return TabwellError("The worksheet format holds at most " + std::to_string(MaxExportColumns) +
                        " columns; this grid has " + std::to_string(columns));
}

// ---------------------------------------------------------------------------
// Text forms written in place
//
// The walk writes hundreds of thousands of cells, so the common field types
// are turned into text here, straight from the stored row, into the file's
// buffer, without a Variant or a string per cell, by the table's own
// formatter (db/TextForm.h); what has no fixed-size form (dates, times) goes
// through the field's AppendText, which calls the same formatter.

char* PutBoolean(char* p, bool value) {
    const std::string_view text = value ? "True" : "False";
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

/// How a column's cells become text.
enum class CellForm : uint8_t {
    Bytes,   // strings, memos, binaries: the stored bytes
    Int32,   // smallint, integer
    Int64,   // large integer
    Scaled,  // fixed-point and decimal with 0 to 18 decimals
    Float,   // DOUBLE PRECISION
    Single,  // FLOAT
    Boolean, // "True" / "False"
    Field,   // anything else: the field's own text form
    Omitted, // binary fields: no text a reader could show, so an empty cell
};

struct ColumnPlan {
    TField* field = nullptr;
    size_t index = 0; // of the field in the row
    CellForm form = CellForm::Field;
    int scale = 0;
};

CellForm FormOf(const FieldDef& def, int& scale) {
    switch (def.DataType) {
    case FieldType::String:
        return def.Octets ? CellForm::Field : CellForm::Bytes; // OCTETS: the hexadecimal text form
    case FieldType::Memo:
        return CellForm::Bytes;
    case FieldType::Binary:
        return CellForm::Omitted;
    case FieldType::Smallint:
    case FieldType::Integer:
        return CellForm::Int32;
    case FieldType::LargeInt:
        return CellForm::Int64;
    case FieldType::Fixed:
        scale = 4;
        return CellForm::Scaled;
    case FieldType::Decimal:
        scale = def.Scale;
        return scale >= 0 && scale <= MaxPutScale ? CellForm::Scaled : CellForm::Field;
    case FieldType::Float:
        return def.SinglePrecision ? CellForm::Single : CellForm::Float;
    case FieldType::Boolean:
        return CellForm::Boolean;
    default:
        return CellForm::Field;
    }
}

} // namespace

std::vector<TGridColumn> GridColumns(const TClientDataSet* dataSet) {
    // A grid over a closed table still shows one column, bound to no field.
    if (dataSet == nullptr || !dataSet->Active()) return {TGridColumn{}};
    std::vector<TGridColumn> columns;
    columns.reserve(dataSet->FieldDefs().size());
    for (const FieldDef& def : dataSet->FieldDefs())
        columns.push_back({def.Name, def.Name});
    return columns;
}

namespace {

bool IsAscii(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    // Eight bytes at a time: most cells are a few dozen bytes.
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t eight;
        std::memcpy(&eight, p, 8);
        if (eight & 0x8080808080808080u) return false;
    }
    for (; n > 0; ++p, --n)
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    return true;
}

// How often the sheet is begun again in a code page that the texts chose
// (see SaveGridToXLS) before every text is read first.
constexpr int MaxCodePageGuesses = 3;

// The records whose texts the first guess of a code page holds.
constexpr size_t FirstRecordsMet = 100;

/// Thrown from the walk where the code page guessed lacks a character of `Text`.
struct CodePageLacks {
    std::string Text;
};

// The longest converted text put straight into the file's buffer (a
// quarter of it); longer texts, memos mostly, go through a string.
constexpr size_t InPlaceTextBytes = 16 * 1024;

} // namespace

namespace {

/// The sheet in code page `codePage`, its texts converted by `converter`,
/// written by `writer` (just made or restarted); `guessing`: the code page
/// was guessed, and a text it cannot hold throws CodePageLacks.
TExportResult WriteSheet(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet, TXLSWriter& writer,
                         uint16_t codePage, const TextConverter* converter, bool guessing) {
    writer.CodePage = TextCodePageOf(codePage);
    TExportResult result;
    result.Path = writer.Stream.FileName();
    const auto columnCount = static_cast<uint16_t>(columns.size());
    if (columnCount > writer.MaxCols) writer.MaxCols = static_cast<uint16_t>(columnCount + 1);
    writer.WriteBOF();
    writer.WriteDimensions();
    // What the readers need to show the cells: the texts' code page, and the
    // font and cell format that every LABEL's attribute bytes point at.
    writer.WriteCodePage(codePage);
    writer.WriteFont();
    writer.WriteXF();

    // A text goes in converted to the file's code page; what that changes
    // (a character the code page has not, a cut at 255 bytes) is told.
    CellList unheld, cut;
    std::string converted;
    auto writeText = [&](uint16_t r, uint16_t col, std::string_view text) {
        if (!IsAscii(text) && !converter->Identity()) {
            // The cell's text converted straight into the file's buffer,
            // after the room for the record's fixed part, where the
            // converter's table serves it: no copy, no string per cell.
            const size_t room = TextConverter::IntoRoom(text.size());
            if (room <= InPlaceTextBytes) {
                char* record = writer.Stream.Reserve(TXLSWriter::LabelHeaderBytes + room);
                bool whole = true;
                if (const size_t n =
                        converter->ConvertInto(text, record + TXLSWriter::LabelHeaderBytes, whole);
                    n != TextConverter::NotServed) {
                    if (!whole) {
                        if (guessing) throw CodePageLacks{std::string(text)};
                        unheld.Add(r, col);
                    }
                    size_t count = n;
                    if (count > TXLSWriter::MaxLabelBytes) {
                        cut.Add(r, col);
                        count = FitTextLength(std::string_view(record + TXLSWriter::LabelHeaderBytes, count),
                                              TXLSWriter::MaxLabelBytes, writer.CodePage);
                    }
                    TXLSWriter::PutLabelHeader(record, r, col, count, {});
                    writer.Stream.Commit(TXLSWriter::LabelHeaderBytes + count);
                    return;
                }
            }
            if (!converter->Convert(text, converted)) {
                if (guessing) throw CodePageLacks{std::string(text)};
                unheld.Add(r, col);
            }
            text = converted;
        }
        if (text.size() > TXLSWriter::MaxLabelBytes) cut.Add(r, col);
        writer.WriteLabel(r, col, text);
    };

    for (uint16_t i = 0; i < columnCount; ++i)
        writeText(0, i, columns[i].Title);

    dataSet->First();
    // The fields are looked up once, at the first record, rather than per
    // cell: the table does not change its fields during the walk.
    std::vector<ColumnPlan> plan;
    std::vector<size_t> omitted;
    std::unique_ptr<RowDecoder> stored;
    const char separator = CurrentFormatSettings().DecimalSeparator;
    std::string fieldText;
    uint32_t row = 1;
    while (!dataSet->Eof()) {
        if (row > static_cast<uint32_t>(MaxExportRecords)) throw TooManyRecords(row);
        if (plan.empty() && columnCount > 0) {
            plan.reserve(columnCount);
            for (const TGridColumn& c : columns) {
                ColumnPlan p;
                p.field = &dataSet->FieldByName(c.FieldName);
                p.index = p.field->Index();
                p.form = FormOf(p.field->Def(), p.scale);
                if (p.form == CellForm::Omitted) omitted.push_back(plan.size());
                plan.push_back(p);
            }
            stored = std::make_unique<RowDecoder>(dataSet->FieldDefs(), std::string_view());
        }
        const auto r16 = static_cast<uint16_t>(row);
        // In browse state the current record is the stored row; a record
        // being edited (which a display could start while the cursor moves)
        // has its values elsewhere, and the fields know where.
        const bool inPlace =
            dataSet->State() == DataSetState::Browse && dataSet->RecNo() < dataSet->Rows().size() && stored;
        if (inPlace) stored->reset(dataSet->Rows().row(dataSet->RecNo()));
        for (uint16_t i = 0; i < columnCount; ++i) {
            const ColumnPlan& c = plan[i];
            if (c.form == CellForm::Omitted || (inPlace && stored->isNull(c.index))) {
                writer.WriteLabel(r16, i, {});
                continue;
            }
            if (inPlace && c.form == CellForm::Bytes) {
                writeText(r16, i, stored->raw(c.index));
                continue;
            }
            if (inPlace && c.form != CellForm::Field) {
                // Numbers are written straight into the file's buffer, after
                // the room for the record's fixed part: no cut applies to them,
                // and their text is ASCII in every code page.
                char* record = writer.Stream.Reserve(TXLSWriter::LabelHeaderBytes + NumberTextBytes);
                char* const text = record + TXLSWriter::LabelHeaderBytes;
                char* end = nullptr;
                switch (c.form) {
                case CellForm::Int32:
                    end = std::to_chars(text, text + NumberTextBytes, stored->fixed<int32_t>(c.index)).ptr;
                    break;
                case CellForm::Int64:
                    end = std::to_chars(text, text + NumberTextBytes, stored->fixed<int64_t>(c.index)).ptr;
                    break;
                case CellForm::Scaled:
                    end = PutScaled(text, stored->fixed<int64_t>(c.index), c.scale, separator);
                    break;
                case CellForm::Float:
                    end = PutDouble(text, stored->fixed<double>(c.index), separator);
                    break;
                case CellForm::Single:
                    end = PutSingle(text, static_cast<float>(stored->fixed<double>(c.index)), separator);
                    break;
                case CellForm::Boolean:
                    end = PutBoolean(text, stored->fixed<char>(c.index) != 0);
                    break;
                case CellForm::Bytes:
                case CellForm::Field:
                case CellForm::Omitted:
                    break;
                }
                if (end) {
                    const auto count = static_cast<size_t>(end - text);
                    TXLSWriter::PutLabelHeader(record, r16, i, count, {});
                    writer.Stream.Commit(TXLSWriter::LabelHeaderBytes + count);
                    continue;
                }
            }
            // One buffer for every cell: the walk allocates nothing per cell.
            fieldText.clear();
            c.field->AppendText(fieldText);
            writeText(r16, i, fieldText);
        }
        ++row;
        dataSet->Next();
    }

    // Past the row bound written at the start, DIMENSIONS is written again
    // with the real one. 65,536 rows (the most there can be) cannot state
    // their bound in 16 bits; they get the largest bound there is.
    if (row > writer.MaxRows) {
        writer.MaxRows = static_cast<uint16_t>(std::min<uint32_t>(row, 0xFFFF));
        const uint64_t end = writer.Stream.Position();
        writer.Stream.Seek(DimensionsOffset);
        writer.WriteDimensions();
        writer.Stream.Seek(end);
    }
    writer.WriteEOF();
    writer.Close();

    result.Records = row - 1;
    if (!unheld.Empty())
        AddLine(result.Notice, CountOf(unheld.Count(), "cell holds", "cells hold") +
                                   " characters that code page " + std::to_string(codePage) +
                                   " cannot hold, written as \"?\": " + unheld.Names());
    if (!cut.Empty())
        AddLine(result.Notice, CountOf(cut.Count(), "cell was", "cells were") +
                                   " cut to the 255 bytes a cell of this form holds: " + cut.Names());
    if (!omitted.empty())
        AddLine(result.Notice, "Binary columns left empty: " + ColumnNames(columns, omitted));
    // Rows past 16,384 (the limit of the older forms of this format) are
    // refused by some readers: Gnumeric stops there, xlrd rejects the file.
    const bool manyRows = row > WidelyReadRows;
    if (manyRows)
        AddLine(result.Notice, std::to_string(row) + " rows written: Gnumeric and xlrd read no more than " +
                                   std::to_string(WidelyReadRows) + " rows of this form");
    if (manyRows || !unheld.Empty())
        AddLine(result.Notice, "A name ending in .xlsx writes a workbook that holds every character and row");
    return result;
}

} // namespace

TExportResult SaveGridToXLS(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                            const std::string& fileName, uint16_t codePage) {
    // Row and column numbers are 16-bit: refuse what cannot be addressed
    // before the file is created or emptied, rather than write wrapped rows.
    if (columns.size() > static_cast<size_t>(MaxExportColumns))
        throw TooManyColumns(static_cast<long long>(columns.size()));
    if (dataSet->Active()) {
        // A row being inserted becomes a record when First posts it.
        long long records =
            static_cast<long long>(dataSet->Rows().size()) + (dataSet->InsertPending() ? 1 : 0);
        if (records > MaxExportRecords) throw TooManyRecords(records);
    }
    if (codePage == 0) codePage = XlsLocaleNamesNoLanguage() ? XlsCodePageOfTexts : XlsCodePageForLocale();
    std::unique_ptr<TextConverter> converter;
    // A locale without a language says nothing of what the texts are written
    // for (servers and containers run in C.UTF-8): the texts themselves
    // choose, before the CODEPAGE record names it, the first code page that
    // holds them all. Rather than read every text twice, the sheet is written
    // in the first code page that holds the characters met so far, and
    // written again from the start with the next one that does when a text
    // has a character it lacks: each guess is the first that holds what was
    // met, so the last is the first that holds every text. Where none holds
    // all that was met, or after a few guesses, every text is read first and
    // the code page that holds most is taken.
    bool guessing = codePage == XlsCodePageOfTexts;
    TCharacterSet met;
    auto choose = [&](const TCharacterSet& used) {
        TCodePageChoice choice = ChooseCodePage(used);
        codePage = choice.CodePage;
        converter = std::move(choice.Converter);
        return converter->Replaced() == 0; // converting the set replaced nothing: it holds them all
    };
    // The titles and the texts of the first `records` stored records.
    auto addTexts = [&](TCharacterSet& used, size_t records) {
        for (const TGridColumn& c : columns)
            used.Add(c.Title);
        if (dataSet->Active()) {
            std::vector<size_t> texts;
            for (const TGridColumn& c : columns) {
                const TField& f = dataSet->FieldByName(c.FieldName);
                if (TypeInfo(f.DataType()).Text) texts.push_back(f.Index());
            }
            if (!texts.empty()) {
                RowDecoder row(dataSet->FieldDefs(), std::string_view());
                const RowStore& rows = dataSet->Rows();
                for (size_t r = 0; r < rows.size() && r < records; ++r) {
                    row.reset(rows.row(r));
                    for (size_t i : texts)
                        if (!row.isNull(i)) used.Add(row.raw(i));
                }
            }
        }
    };
    auto chooseFromAllTexts = [&] {
        TCharacterSet used;
        addTexts(used, SIZE_MAX);
        choose(used);
        guessing = false;
    };
    if (guessing) {
        // The first guess holds the first records' texts too: where they are
        // like the rest, as they mostly are, the sheet is written once.
        addTexts(met, FirstRecordsMet);
        if (!choose(met)) chooseFromAllTexts();
    } else {
        converter = std::make_unique<TTextConverter>("CP" + std::to_string(codePage));
    }

    TXLSWriter writer(fileName);
    for (int guesses = 1;; ++guesses) {
        try {
            return WriteSheet(columns, dataSet, writer, codePage, converter.get(), guessing);
        } catch (const CodePageLacks& lacks) {
            // The same file again, kept open: closing a file that was
            // emptied has the system write it out, and opening it again at
            // once waits for that.
            writer.Restart();
            // A text whose lacking characters no code page holds (beyond
            // the Basic Multilingual Plane, or no UTF-8) adds nothing to
            // guess from.
            if (!met.Add(lacks.Text) || guesses >= MaxCodePageGuesses || !choose(met)) chooseFromAllTexts();
        }
    }
}

// ---------------------------------------------------------------------------
// The file name

bool IsXlsxName(const std::string& name) {
    if (name.size() < 5) return false;
    std::string tail = name.substr(name.size() - 5);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".xlsx";
}

std::string XlsFileName(const std::string& chosen) {
    // A workbook name is the operator's own choice of the other form.
    if (IsXlsxName(chosen)) return chosen;
    // Any ".XLS" counts, in a folder name too, and only in capitals.
    if (chosen.find(".XLS") != std::string::npos) return chosen;
    return chosen + ".XLS";
}

} // namespace tabwell
