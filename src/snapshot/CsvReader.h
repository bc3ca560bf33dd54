#pragma once
// CSV files as RFC 4180 writes them: fields separated by commas, records by
// CR LF or LF, a field in double quotes may hold commas, line breaks and
// doubled quotes. Null and empty text are told apart as PostgreSQL's CSV
// does: nothing between two separators is null, "" is the empty text.
//
// A reader of our own rather than libcsv: libcsv drops empty lines unless
// told to end a record at every CR and every LF (which splits CR LF in two),
// so a one-field record holding null, which `query` prints as an empty line,
// could not load back; and errors here name the row and column at fault.
#include <cstddef>
#include <string>
#include <string_view>

#include "snapshot/SheetFile.h"
#include "snapshot/Snapshot.h"

namespace tabwell {

/// Receives what CsvParser finds. `quoted` tells "" (empty text) from
/// nothing (null) when `text` is empty.
class CsvHandler {
public:
    virtual ~CsvHandler() = default;
    virtual void Field(std::string_view text, bool quoted) = 0;
    virtual void EndRecord() = 0;
};

/// An RFC 4180 parser fed in pieces of any size; a field may span pieces.
/// Throws CsvSyntaxError on a quote out of place or a quoted field left open.
/// `separator` takes the comma's place (";" or a tab).
class CsvParser {
public:
    explicit CsvParser(CsvHandler& handler, char separator = ',') : h_(handler), sep_(separator) {}
    void Feed(std::string_view bytes);
    /// The end of the input: the last record need not end in a line break.
    void Finish();
    /// 1-based number of the record being read (the header is record 1).
    size_t Record() const { return record_; }
    /// 1-based number of the field being read within its record.
    size_t Column() const { return column_; }

private:
    enum class State : unsigned char { FieldStart, Unquoted, Quoted, QuoteInQuoted, AfterCr, RecordStart };
    void endField();
    void endRecord();
    CsvHandler& h_;
    const char sep_;
    State state_ = State::RecordStart;
    std::string field_;
    bool quoted_ = false;
    size_t record_ = 1;
    size_t column_ = 1;
};

/// A syntax fault of a CSV text at a record and field.
struct CsvSyntaxError {
    size_t Record;
    size_t Column;
    std::string What;
};

/// Reads a CSV text into a table: the first record names the fields, every
/// field is text. `fileName` names the file in errors. Throws TabwellError
/// naming the row (the header is row 1) and column at fault. Blank lines at
/// the end of a file of several fields are no records (an editor or a
/// spreadsheet may leave one); in a file of one field an empty line is a
/// record holding null, as `query` prints it. A header of one field that
/// holds ";" or a tab, read with commas, throws CsvSeparatorError.
SnapshotContents ReadCsv(ByteSource& in, const std::string& fileName, const SheetOptions& options);

} // namespace tabwell
