#pragma once
// XLSX workbooks in: one worksheet of a workbook, unpacked with libzip
// and read with libxml2's streaming parser.
#include <string>

#include "snapshot/Snapshot.h"

namespace tabwell {

/// Reads a worksheet of the workbook `fileName` into a table: the one named
/// `sheet` (any letter case), or the first visible one when `sheet` is
/// empty (hidden ones passed over are named in the contents' notice). The
/// first row with a value names the fields; every later row, up to the last
/// one holding a value, is a record (an empty row in between is a record of
/// nulls). Each column's type follows its cells: integers, decimals, dates
/// and time stamps (numbers in a date format), times, booleans; a column
/// whose cells are of more than one kind, or hold text, is text; an empty
/// cell is null. Cells are placed by their references, in whatever order
/// they come. Refused, with TabwellError naming the file and the row and
/// column at fault: a formula whose value was not saved, a row or column
/// past the format's last, and rows that would take more than
/// kMaxSheetTableBytes in memory.
SnapshotContents ReadXlsx(const std::string& fileName, const std::string& sheet = {});

/// A column's letters ("A", "AB") from its 0-based index.
std::string XlsxColumnName(size_t column);

} // namespace tabwell
