#pragma once
// Spreadsheet files loaded as a snapshot is: an XLSX workbook's first
// worksheet or a CSV file, the first row naming the fields and each further
// row a record. Reading builds the whole table before anything is replaced,
// so a file that fails leaves the loaded table as it was.
#include <cstddef>
#include <string>

#include "base/Errors.h"
#include "snapshot/Snapshot.h"

namespace tabwell {

/// How a spreadsheet file is read.
struct SheetOptions {
    /// The character set of a CSV file as iconv names it ("BIG5"); empty for
    /// UTF-8. A UTF-8 byte order mark is skipped either way.
    std::string Encoding;
    /// What separates the fields of a CSV file: a comma, or a semicolon or
    /// tab where spreadsheets of some locales write those.
    char Separator = ',';
};

/// A CSV file read with commas whose header is one field holding a semicolon
/// or a tab: it is most likely separated by that, and read with it, it may load.
class CsvSeparatorError : public TabwellError {
public:
    CsvSeparatorError(const std::string& text, char found) : TabwellError(text), Found(found) {}
    char Found;
};

/// How a separator is named in messages and on the command line: ";" or "tab".
std::string SeparatorName(char separator);

/// A CSV file whose bytes are no text of the character set it was read in
/// (UTF-8 when none was named): read in the right one, it may load.
class CsvCharSetError : public TabwellError {
public:
    using TabwellError::TabwellError;
};

/// The most fields a loaded spreadsheet may have (an XLSX sheet's column count).
inline constexpr size_t kMaxSheetFields = 16384;
/// The largest spreadsheet file, and the largest part of a workbook once unpacked, read.
inline constexpr unsigned long long kMaxSheetBytes = 4ull << 30;

/// The kinds of file "Import" reads.
enum class LoadForm { Snapshot, Xlsx, Csv };

/// The form a file name asks for: ".xlsx" or ".csv" at its end, in any
/// letter case; a snapshot otherwise.
LoadForm LoadFormForName(const std::string& fileName);

/// Reads a spreadsheet file whole (XLSX or CSV by `form`). Throws
/// TabwellError naming the file, and the row and column where one is at fault.
SnapshotContents ReadSheetFile(const std::string& fileName, LoadForm form, const SheetOptions& options);

/// "<FORM> file "<path>": <detail>", the form of every spreadsheet reading error.
std::string SheetErrorText(const char* form, const std::string& path, const std::string& detail);

/// A field name that the header already holds (compared as FieldByName
/// compares), or an empty one: the error's detail; empty when the name is fine.
std::string HeaderNameFault(const std::vector<FieldDef>& defs, const std::string& name);

} // namespace tabwell
