#pragma once
// Names in statement texts.
#include <string>
#include <vector>

namespace tabwell {

/// A name as an operator types it (a table, a key), written for a statement:
/// a regular identifier (a letter, then letters, digits, "_" or "$") in any
/// letter case is written as it is, so the server folds it to upper case; a
/// reserved word is delimited in upper case; a name written as one valid
/// delimited identifier ("MixT", inner quotes doubled) is used as written;
/// anything else is delimited by double quotes, inner double quotes doubled.
std::string QuoteIdentifier(const std::string& name);

/// The name an operator's text means, for looking it up among fields: a
/// delimited identifier ("MixT") gives what is between its quotes, inner
/// quotes undoubled; anything else is returned as typed (field lookups ignore
/// letter case).
std::string IdentifierName(const std::string& name);

/// A name exactly as the server gave it (a column of a result): written bare
/// only when the server would read it back unchanged (upper case, regular, no
/// reserved word), otherwise delimited.
std::string QuoteExactName(const std::string& name);

/// The table a command text reads: the first name after the first FROM
/// outside quoted text, dotted parts taken together, a final ";" dropped.
/// Empty when there is none.
std::string TableNameFromCommandText(const std::string& text);

/// The table name of a command text written for a statement: each dotted
/// part that is quoted already is kept as written; an unquoted part is read
/// as the server reads it (upper case) and written by QuoteIdentifier.
std::string QuoteTableName(const std::string& name);

} // namespace tabwell
