#pragma once
// Finding rows again by the values of some of their columns: the one
// condition every writer uses (the apply's old values, the synchronisation
// run's keys, the revert's journal rows).
#include <string>
#include <vector>

namespace tabwell {

/// One column of the condition: the column as the statement writes it
/// (quoted already), and its parameter marker ("?", or ":NAME").
struct KeyTerm {
    std::string Column;
    std::string Marker = "?";
};

/// "C1 IS NOT DISTINCT FROM ? AND C2 IS NOT DISTINCT FROM ?": a null value
/// matches a null column and nothing else, any other value the columns that
/// hold it (as "=" compares). Every column takes its parameter, null or not,
/// so the text is the same for every row and a prepared statement serves all
/// of them; the server still finds the rows through an index on the columns.
/// Empty when there are no terms.
std::string KeyWhere(const std::vector<KeyTerm>& terms);

} // namespace tabwell
