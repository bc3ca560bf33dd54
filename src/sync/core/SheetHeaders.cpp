/*
 * Matches the hand-typed headers of a spreadsheet to the column names Firebird's system tables
 * hold for the destination table. ColumnsForHeaders reads those names through the destination data
 * set, then passes the snapshot's field names one by one to ColumnForHeader, so the result keeps
 * field order. A header that fits no column, or fits several equally, ends the whole match with a
 * TabwellError.
 */
#include "sync/core/SheetHeaders.h"

#include "base/Errors.h"
#include "base/Strings.h"
#include "firebird/SqlNames.h"

namespace tabwell {

std::string ColumnForHeader(const std::string& header, const std::vector<std::string>& columns,
                            const std::vector<FieldDef>& headers, const std::string& table) {
    std::vector<std::string> alike;
    for (const std::string& c : columns) {
        // An exact name wins even after others were collected as alike: with columns Name and
        // NAME, the header NAME is not ambiguous.
        if (c == header) return c;
        if (SameText(c, header)) alike.push_back(c);
    }
    if (alike.size() == 1) return alike[0];
    const std::string named = "The file's header \"" + header + "\"" + BlankNote(header);
    if (alike.size() > 1) {
        std::string list;
        for (size_t i = 0; i < alike.size(); ++i)
            list += (i == 0 ? "" : i + 1 == alike.size() ? " and " : ", ") + alike[i];
        throw TabwellError(named + " matches the columns " + list + " of table " + table +
                           " alike; write it as one of them exactly");
    }
    std::string m = named + " names no column of table " + table;
    const std::string trimmed = Trim(header);
    // Only a hint for the message: a header that fits once trimmed is still refused.
    if (trimmed != header)
        for (const std::string& c : columns)
            if (SameText(c, trimmed)) {
                m += "; without its blanks it would be " + c;
                break;
            }
    throw TabwellError(m + "; the file's headers are " + QuotedFieldNames(headers));
}

std::vector<std::string> ColumnsForHeaders(TClientDataSet& snap, TClientDataSet& dest,
                                           const std::string& table) {
    // The names as the table stores them: a query's fields would tell two
    // columns that differ only in letter case apart by renaming one.
    std::string stored = IdentifierName(table);
    // Doubles quotes for the SQL literal: O'K becomes O''K. The step of two passes the inserted
    // quote and the original; a step of one would find the original again and never end.
    for (size_t at = 0; (at = stored.find('\'', at)) != std::string::npos; at += 2)
        stored.insert(at, 1, '\'');
    dest.Close();
    dest.SetCommandText("SELECT TRIM(TRAILING FROM RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS "
                        "WHERE RDB$RELATION_NAME = '" +
                        stored + "'");
    dest.Open();
    std::vector<std::string> columns;
    for (dest.First(); !dest.Eof(); dest.Next())
        columns.push_back(dest.Fields(0).AsString());
    dest.Close();
    std::vector<std::string> names;
    // No such table: the statement's own error says so.
    if (columns.empty()) return names;
    for (const FieldDef& h : snap.FieldDefs())
        names.push_back(ColumnForHeader(h.Name, columns, snap.FieldDefs(), table));
    return names;
}

} // namespace tabwell
