// The grid export: kept apart from the writer so that the writer alone needs
// nothing of the client tables.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/Errors.h"
#include "table/ClientDataSet.h"
#include "values/FieldText.h"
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
    // The other form of "Excel" holds them: say how to ask for it.
    return TabwellError("The worksheet format holds at most " + std::to_string(MaxExportRecords) +
                        " records; this table has " + std::to_string(records) +
                        ". Save it as an XLSX workbook (a name ending in .xlsx), which holds " +
                        std::to_string(MaxXlsxRecords));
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

/// A block of LABEL records built in memory, where a helper thread writes
/// the rows it takes: the same Reserve and Commit as the file's stream.
class BlockSink {
public:
    // Room for a block of most tables' records from the start.
    BlockSink() { grow(FirstBytes); }
    char* Reserve(size_t count) {
        if (count > size_ - used_) grow(count);
        return bytes_.get() + used_;
    }
    void Commit(size_t count) { used_ += count; }
    std::string_view Bytes() const { return {bytes_.get(), used_}; }
    void Clear() { used_ = 0; }

private:
    void grow(size_t count) {
        const size_t size = std::max(size_ * 2, used_ + count);
        auto bytes = std::make_unique_for_overwrite<char[]>(size);
        if (used_ != 0) std::memcpy(bytes.get(), bytes_.get(), used_);
        bytes_ = std::move(bytes);
        size_ = size;
    }
    static constexpr size_t FirstBytes = 64 * 1024;
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
    size_t used_ = 0;
};

/// The cells of the walk as LABEL records: texts converted to the file's
/// code page, numbers and other values in the table's text forms. One for
/// each thread that writes rows; what it changed of the cells (a character
/// the code page has not, a cut at 255 bytes) it lists.
class LabelCells {
public:
    LabelCells(const std::vector<ColumnPlan>& plan, const std::vector<FieldDef>& defs,
               const TextConverter* converter, TextCodePage codePage, bool guessing, const FormatSettings& fs)
        : plan_(plan), defs_(defs), converter_(converter), codePage_(codePage), guessing_(guessing), fs_(fs),
          stored_(defs, std::string_view()) {}

    CellList Unheld, Cut;

    /// A text cell; a text the guessed code page cannot hold throws CodePageLacks.
    template <class Sink> void Text(Sink& sink, uint16_t r, uint16_t col, std::string_view text) {
        if (!IsAscii(text) && !converter_->Identity()) {
            // The cell's text converted straight into the sink's buffer,
            // after the room for the record's fixed part, where the
            // converter's table serves it: no copy, no string per cell.
            const size_t room = TextConverter::IntoRoom(text.size());
            if (room <= InPlaceTextBytes) {
                char* record = sink.Reserve(TXLSWriter::LabelHeaderBytes + room);
                bool whole = true;
                if (const size_t n =
                        converter_->ConvertInto(text, record + TXLSWriter::LabelHeaderBytes, whole);
                    n != TextConverter::NotServed) {
                    if (!whole) {
                        if (guessing_) throw CodePageLacks{std::string(text)};
                        Unheld.Add(r, col);
                    }
                    size_t count = n;
                    if (count > TXLSWriter::MaxLabelBytes) {
                        Cut.Add(r, col);
                        count = FitTextLength(std::string_view(record + TXLSWriter::LabelHeaderBytes, count),
                                              TXLSWriter::MaxLabelBytes, codePage_);
                    }
                    TXLSWriter::PutLabelHeader(record, r, col, count, {});
                    sink.Commit(TXLSWriter::LabelHeaderBytes + count);
                    return;
                }
            }
            if (!converter_->Convert(text, converted_)) {
                if (guessing_) throw CodePageLacks{std::string(text)};
                Unheld.Add(r, col);
            }
            text = converted_;
        }
        if (text.size() > TXLSWriter::MaxLabelBytes) Cut.Add(r, col);
        TXLSWriter::PutLabel(sink, r, col, text, codePage_);
    }

    /// The cells of a stored row (the table's bytes of a record), in sheet row `r`.
    template <class Sink> void StoredRow(Sink& sink, uint16_t r, std::string_view row) {
        stored_.reset(row);
        const auto columnCount = static_cast<uint16_t>(plan_.size());
        for (uint16_t i = 0; i < columnCount; ++i) {
            const ColumnPlan& c = plan_[i];
            if (c.form == CellForm::Omitted || stored_.isNull(c.index)) {
                TXLSWriter::PutLabel(sink, r, i, {}, codePage_);
                continue;
            }
            if (c.form == CellForm::Bytes) {
                Text(sink, r, i, stored_.raw(c.index));
                continue;
            }
            if (c.form != CellForm::Field) {
                // Numbers are written straight into the sink's buffer, after
                // the room for the record's fixed part: no cut applies to them,
                // and their text is ASCII in every code page.
                char* record = sink.Reserve(TXLSWriter::LabelHeaderBytes + NumberTextBytes);
                char* const text = record + TXLSWriter::LabelHeaderBytes;
                char* end = nullptr;
                switch (c.form) {
                case CellForm::Int32:
                    end = std::to_chars(text, text + NumberTextBytes, stored_.fixed<int32_t>(c.index)).ptr;
                    break;
                case CellForm::Int64:
                    end = std::to_chars(text, text + NumberTextBytes, stored_.fixed<int64_t>(c.index)).ptr;
                    break;
                case CellForm::Scaled:
                    end = PutScaled(text, stored_.fixed<int64_t>(c.index), c.scale, fs_.DecimalSeparator);
                    break;
                case CellForm::Float:
                    end = PutDouble(text, stored_.fixed<double>(c.index), fs_.DecimalSeparator);
                    break;
                case CellForm::Single:
                    end = PutSingle(text, static_cast<float>(stored_.fixed<double>(c.index)),
                                    fs_.DecimalSeparator);
                    break;
                case CellForm::Boolean:
                    end = PutBoolean(text, stored_.fixed<char>(c.index) != 0);
                    break;
                case CellForm::Bytes:
                case CellForm::Field:
                case CellForm::Omitted:
                    break;
                }
                if (end) {
                    const auto count = static_cast<size_t>(end - text);
                    TXLSWriter::PutLabelHeader(record, r, i, count, {});
                    sink.Commit(TXLSWriter::LabelHeaderBytes + count);
                    continue;
                }
            }
            // The field's own text form, from the stored bytes as the field
            // gives it; one buffer for every cell: nothing allocated per cell.
            fieldText_.clear();
            AppendStoredText(fieldText_, defs_[c.index], stored_.raw(c.index), fs_);
            Text(sink, r, i, fieldText_);
        }
    }

private:
    const std::vector<ColumnPlan>& plan_;
    const std::vector<FieldDef>& defs_;
    const TextConverter* converter_;
    TextCodePage codePage_;
    bool guessing_;
    const FormatSettings& fs_;
    RowDecoder stored_;
    std::string converted_, fieldText_;
};

// A large table's rows are written by two threads: the walk writes blocks of
// records in turn with a helper thread, which builds each of its blocks in
// memory of its own and writes it into the room the walk leaves for it in
// the file, while the walk goes on with the next block. The texts'
// conversion and the numbers' text forms take most of an export's time, and
// so does putting the bytes in the file; the threads share no memory that
// either writes as it goes, since every line of it would have to go from
// one processor to the other (which made a walk that handed the helper's
// bytes to the walk's thread to write slower than one thread alone).
constexpr size_t BlockRecords = 256;
// Fewer records are written by the walk alone: a thread costs more than it saves.
constexpr size_t SharedFromRecords = 32 * BlockRecords;

/// The helper thread: builds the records of blocks 1, 3, 5 ... (of
/// BlockRecords records each, counted from the first record) and writes
/// each where the walk places it; two blocks are held at most, so the memory
/// stays the same whatever the table's size.
class BlockHelper {
public:
    BlockHelper(const std::vector<ColumnPlan>& plan, const std::vector<FieldDef>& defs, const RowStore& rows,
                const TextConverter& converter, TextCodePage codePage, bool guessing,
                const FormatSettings& fs, const TXLSFileStream& stream)
        : plan_(plan), defs_(defs), rows_(rows), records_(rows.size()), converter_(converter),
          codePage_(codePage), guessing_(guessing), fs_(fs), stream_(stream), thread_([this] { run(); }) {}

    ~BlockHelper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    BlockHelper(const BlockHelper&) = delete;
    BlockHelper& operator=(const BlockHelper&) = delete;

    /// Whether the helper writes the record of this index.
    static bool Takes(size_t record) { return (record / BlockRecords) % 2 == 1; }

    /// The walk has come to the block that begins at `record`: leaves room
    /// for its records at the stream's position, for the helper to write
    /// there, and adds its cells' lists to the walk's. Rethrows what building
    /// the block threw; a refused write of the helper's throws as the stream's.
    void PlaceBlock(size_t record, TXLSFileStream& stream, CellList& unheld, CellList& cut) {
        const size_t block = record / BlockRecords;
        Slot& slot = slots_[SlotOf(block)];
        int writeError;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return writeError_ != 0 || (slot.state == State::Built && slot.block == block);
            });
            writeError = writeError_;
        }
        if (writeError != 0) stream.OutsideWriteFailed(writeError);
        if (slot.error) std::rethrow_exception(slot.error);
        const uint64_t offset = stream.LeaveFor(slot.size);
        unheld.Append(slot.unheld);
        cut.Append(slot.cut);
        {
            std::lock_guard lock(mutex_);
            slot.offset = offset;
            slot.state = State::Placed;
        }
        changed_.notify_all();
    }

    /// Waits until every block of the helper's is in the file.
    void Finish(TXLSFileStream& stream) {
        int writeError;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return writeError_ != 0 || written_ == Blocks(); });
            writeError = writeError_;
        }
        if (writeError != 0) stream.OutsideWriteFailed(writeError);
    }

private:
    enum class State : uint8_t { Free, Built, Placed };
    /// A block of the helper's, as the two threads share it (under mutex_).
    struct Slot {
        State state = State::Free;
        size_t block = 0;
        size_t size = 0;      // of its records, in bytes
        uint64_t offset = 0;  // where the walk placed them in the file
        CellList unheld, cut; // its cells' lists
        std::exception_ptr error;
    };

    static size_t SlotOf(size_t block) { return (block / 2) % 2; }
    bool Exists(size_t block) const { return block * BlockRecords < records_; }
    /// How many blocks are the helper's.
    size_t Blocks() const { return (records_ + BlockRecords - 1) / BlockRecords / 2; }

    void run() {
        // What this thread writes as it goes is its own, made here.
        std::unique_ptr<TextConverter> converter;
        std::unique_ptr<LabelCells> cells;
        std::exception_ptr failed;
        try {
            converter = converter_.Twin();
            cells = std::make_unique<LabelCells>(plan_, defs_, converter.get(), codePage_, guessing_, fs_);
        } catch (...) {
            failed = std::current_exception();
        }
        BlockSink sinks[2];
        size_t build = 1, write = 1; // the next blocks to build and to write
        std::unique_lock lock(mutex_);
        while (!stop_) {
            Slot& toWrite = slots_[SlotOf(write)];
            Slot& toBuild = slots_[SlotOf(build)];
            if (Exists(write) && toWrite.state == State::Placed && toWrite.block == write) {
                const uint64_t offset = toWrite.offset;
                const std::string_view bytes = sinks[SlotOf(write)].Bytes();
                lock.unlock();
                const int error = stream_.WriteOutside(offset, bytes.data(), bytes.size());
                lock.lock();
                if (error != 0) {
                    writeError_ = error;
                    changed_.notify_all();
                    break;
                }
                toWrite.state = State::Free;
                ++written_;
                write += 2;
                changed_.notify_all();
            } else if (Exists(build) && toBuild.state == State::Free) {
                lock.unlock();
                BlockSink& sink = sinks[SlotOf(build)];
                sink.Clear();
                std::exception_ptr error = failed;
                CellList unheld, cut;
                if (!error) {
                    try {
                        cells->Unheld.Clear();
                        cells->Cut.Clear();
                        const size_t end = std::min(records_, (build + 1) * BlockRecords);
                        for (size_t record = build * BlockRecords; record < end; ++record)
                            cells->StoredRow(sink, static_cast<uint16_t>(record + 1), rows_.row(record));
                        unheld = cells->Unheld;
                        cut = cells->Cut;
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                lock.lock();
                toBuild.block = build;
                toBuild.size = sink.Bytes().size();
                toBuild.unheld = std::move(unheld);
                toBuild.cut = std::move(cut);
                toBuild.error = error;
                toBuild.state = State::Built;
                changed_.notify_all();
                // The walk rethrows it and ends this thread.
                if (error) break;
                build += 2;
            } else {
                changed_.wait(lock);
            }
        }
        // The blocks' bytes stay until the walk has stopped this thread.
        changed_.wait(lock, [&] { return stop_; });
    }

    const std::vector<ColumnPlan>& plan_;
    const std::vector<FieldDef>& defs_;
    const RowStore& rows_;
    const size_t records_;
    const TextConverter& converter_;
    const TextCodePage codePage_;
    const bool guessing_;
    const FormatSettings& fs_;
    const TXLSFileStream& stream_;
    Slot slots_[2];
    size_t written_ = 0; // blocks in the file
    int writeError_ = 0; // of a refused write
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_; // last: it starts once everything it uses is made
};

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

    // The text forms as the table shows them now, for the whole walk.
    const FormatSettings fs = CurrentFormatSettings();
    std::vector<ColumnPlan> plan;
    LabelCells cells(plan, dataSet->FieldDefs(), converter, writer.CodePage, guessing, fs);
    for (uint16_t i = 0; i < columnCount; ++i)
        cells.Text(writer.Stream, 0, i, columns[i].Title);

    dataSet->First();
    // The fields are looked up once, at the first record, rather than per
    // cell: the table does not change its fields during the walk.
    std::vector<size_t> omitted;
    if (!dataSet->Eof()) {
        plan.reserve(columnCount);
        for (const TGridColumn& c : columns) {
            ColumnPlan p;
            p.field = &dataSet->FieldByName(c.FieldName);
            p.index = p.field->Index();
            p.form = FormOf(p.field->Def(), p.scale);
            if (p.form == CellForm::Omitted) omitted.push_back(plan.size());
            plan.push_back(p);
        }
    }
    uint32_t row = 1;
    const RowStore& rows = dataSet->Rows();
    // Browsing a large table (First has posted a pending insert by now),
    // every record is a stored row, and a helper can take some.
    std::unique_ptr<BlockHelper> helper;
    if (dataSet->State() == DataSetState::Browse && !plan.empty() && rows.size() >= SharedFromRecords &&
        rows.size() <= static_cast<size_t>(MaxExportRecords) && std::thread::hardware_concurrency() > 1) {
        try {
            helper = std::make_unique<BlockHelper>(plan, dataSet->FieldDefs(), rows, *converter,
                                                   writer.CodePage, guessing, fs, writer.Stream);
        } catch (const std::system_error&) {
            // No thread to be had: the walk writes every record.
        }
    }
    if (helper) {
        // The stored rows by their index: the cursor stays at the first
        // record meanwhile, since moving it writes beside the table's index
        // of rows, which the helper reads.
        for (size_t record = 0; record < rows.size(); ++record, ++row) {
            if (!BlockHelper::Takes(record))
                cells.StoredRow(writer.Stream, static_cast<uint16_t>(row), rows.row(record));
            else if (record % BlockRecords == 0)
                helper->PlaceBlock(record, writer.Stream, cells.Unheld, cells.Cut);
        }
        helper->Finish(writer.Stream);
        helper.reset();
        // Where the walk leaves the cursor: past the last record.
        dataSet->Last();
        dataSet->Next();
    }
    std::string fieldText;
    while (!dataSet->Eof()) {
        if (row > static_cast<uint32_t>(MaxExportRecords)) throw TooManyRecords(row);
        const auto r16 = static_cast<uint16_t>(row);
        // In browse state the current record is the stored row; a record
        // being edited (which a display could start while the cursor moves)
        // has its values elsewhere, and the fields know where.
        if (dataSet->State() == DataSetState::Browse && dataSet->RecNo() < rows.size() && !plan.empty()) {
            cells.StoredRow(writer.Stream, r16, rows.row(dataSet->RecNo()));
        } else {
            for (uint16_t i = 0; i < plan.size(); ++i) {
                const ColumnPlan& c = plan[i];
                if (c.form == CellForm::Omitted) {
                    writer.WriteLabel(r16, i, {});
                    continue;
                }
                // One buffer for every cell: the walk allocates nothing per cell.
                fieldText.clear();
                c.field->AppendText(fieldText);
                cells.Text(writer.Stream, r16, i, fieldText);
            }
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

    const CellList& unheld = cells.Unheld;
    const CellList& cut = cells.Cut;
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
