#pragma once
// Loaded values as the destination's columns take them. A CSV file gives
// every field as text, and an XLSX column of mixed cells is text too; such a
// text goes to a typed column only once read here by the typed-in value
// rules (ISO dates, "." decimals), never as text for the server to read by
// rules of its own. A text that does not convert refuses its row.
#include <string>
#include <vector>

#include "table/ClientDataSet.h"

namespace tabwell {

/// Whether any field of a loaded table holds text (CHAR, VARCHAR or memo).
bool AnyTextField(const std::vector<FieldDef>& defs);

/// The value of `f` in its table's current row as the column of the same
/// name among `dest` takes it: a text converted for a column that is not
/// text; any other value, or a field with no such column, as it is.
/// Throws ValueError with ColumnRefusal's text when the text does not convert.
Variant ColumnValue(const std::vector<FieldDef>& dest, const TField& f);

/// Why the current row of `snap` cannot be written to columns `dest`: the
/// first of its texts that does not convert, as "Invalid value for field
/// 'NAME': "text" is not an integer ..."; empty when every one converts.
std::string ColumnRefusal(const std::vector<FieldDef>& dest, TClientDataSet& snap);

/// A value as a refusal shows it: a text in double quotes, cut after
/// kShownValueChars characters ("..." then); any other value as its text.
std::string ShownValue(const Variant& v);
inline constexpr int kShownValueChars = 40;

/// Why column `col` does not take `v`, in words: "2147483648 is more than an
/// INTEGER holds", "\"abc\" is not a date (YYYY-MM-DD)".
std::string RefusedValueReason(const FieldDef& col, const Variant& v);

/// +1 when `v` is a number above what the number column `col` holds (its
/// type's range; a NUMERIC's, that of the integer the server stores it in), -1 below, 0 otherwise.
int BeyondColumn(const FieldDef& col, const Variant& v);

} // namespace tabwell
