#pragma once
// A spreadsheet's headers as the columns of the table they are written to.
// A header is typed by hand: "barcode" means the column BARCODE as an
// unquoted name in a statement would, and a stray blank must be shown, not
// reported as a column the server does not know.
#include <string>
#include <vector>

#include "table/ClientDataSet.h"

namespace tabwell {

/// The column of `columns` that header `header` names: the one of exactly
/// that name, else the only one of the same name in another letter case.
/// Throws TabwellError naming the header, its blanks, the file's headers
/// (`headers`) and `table` when no column or more than one matches.
std::string ColumnForHeader(const std::string& header, const std::vector<std::string>& columns,
                            const std::vector<FieldDef>& headers, const std::string& table);

/// The column names of `table` (as typed: a name in quotes is exact) that
/// the fields of `snap`, loaded from a spreadsheet file, name, in field
/// order; empty when the table has no columns on record (no such table).
/// Reads the names through `dest`, which is left closed.
std::vector<std::string> ColumnsForHeaders(TClientDataSet& snap, TClientDataSet& dest,
                                           const std::string& table);

} // namespace tabwell
