#pragma once
// XLSX workbooks in: the first worksheet of a workbook, unpacked with libzip
// and read with libxml2's streaming parser.
#include <string>

#include "snapshot/Snapshot.h"

namespace tabwell {

/// Reads the first worksheet of the workbook `fileName` into a table. The
/// first row with a value names the fields; every later row, up to the last
/// one holding a value, is a record (an empty row in between is a record of
/// nulls). Each column's type follows its cells: integers, decimals, dates
/// and time stamps (numbers in a date format), times, booleans; a column
/// whose cells are of more than one kind, or hold text, is text; an empty
/// cell is null. Throws TabwellError naming the file, and the row and
/// column at fault.
SnapshotContents ReadXlsx(const std::string& fileName);

/// A column's letters ("A", "AB") from its 0-based index.
std::string XlsxColumnName(size_t column);

} // namespace tabwell
