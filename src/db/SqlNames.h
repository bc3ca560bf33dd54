#pragma once
// Names in statement texts.
#include <string>
#include <vector>

namespace tabwell {

/// A name written so that the server reads exactly that name: a regular
/// identifier (a letter, then letters, digits, "_" or "$") that equals its
/// upper-case form and is no reserved word is written as it is; any other
/// name is delimited by double quotes, inner double quotes doubled.
std::string QuoteIdentifier(const std::string& name);

/// The table a command text reads: the first name after the first FROM
/// outside quoted text, dotted parts taken together, a final ";" dropped.
/// Empty when there is none.
std::string TableNameFromCommandText(const std::string& text);

/// The table name of a command text written for a statement: each dotted
/// part that is quoted already is kept as written; an unquoted part is read
/// as the server reads it (upper case) and written by QuoteIdentifier.
std::string QuoteTableName(const std::string& name);

} // namespace tabwell
