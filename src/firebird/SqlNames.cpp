/*
 * Turns names typed by an operator, given by the server or found in a command text into the form a
 * Firebird statement needs, and back. The quoting functions share a few small tests: a name has a
 * regular shape, is already delimited, or is neither, and a regular one is then looked up among
 * the reserved words. TableNameFromCommandText cuts a name out of a statement with its quotes
 * intact, so its result can go to QuoteTableName, which splits it at the dots and quotes it part
 * by part. The one thing kept between calls is the sorted word list, built at its first use.
 */
#include "firebird/SqlNames.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "base/Strings.h"

namespace tabwell {

namespace {

// Firebird 3 reserved words: a column or table of such a name exists only
// as a delimited identifier and must be written so.
constexpr std::array<std::string_view, 196> kReserved = {"ADD",
                                                         "ADMIN",
                                                         "ALL",
                                                         "ALTER",
                                                         "AND",
                                                         "ANY",
                                                         "AS",
                                                         "AT",
                                                         "AVG",
                                                         "BEGIN",
                                                         "BETWEEN",
                                                         "BIGINT",
                                                         "BIT_LENGTH",
                                                         "BLOB",
                                                         "BOOLEAN",
                                                         "BOTH",
                                                         "BY",
                                                         "CASE",
                                                         "CAST",
                                                         "CHAR",
                                                         "CHAR_LENGTH",
                                                         "CHARACTER",
                                                         "CHARACTER_LENGTH",
                                                         "CHECK",
                                                         "CLOSE",
                                                         "COLLATE",
                                                         "COLUMN",
                                                         "COMMIT",
                                                         "CONNECT",
                                                         "CONSTRAINT",
                                                         "CORR",
                                                         "COUNT",
                                                         "COVAR_POP",
                                                         "COVAR_SAMP",
                                                         "CREATE",
                                                         "CROSS",
                                                         "CURRENT",
                                                         "CURRENT_CONNECTION",
                                                         "CURRENT_DATE",
                                                         "CURRENT_ROLE",
                                                         "CURRENT_TIME",
                                                         "CURRENT_TIMESTAMP",
                                                         "CURRENT_TRANSACTION",
                                                         "CURRENT_USER",
                                                         "CURSOR",
                                                         "DATE",
                                                         "DAY",
                                                         "DEC",
                                                         "DECIMAL",
                                                         "DECLARE",
                                                         "DEFAULT",
                                                         "DELETE",
                                                         "DELETING",
                                                         "DETERMINISTIC",
                                                         "DISCONNECT",
                                                         "DISTINCT",
                                                         "DOUBLE",
                                                         "DROP",
                                                         "ELSE",
                                                         "END",
                                                         "ESCAPE",
                                                         "EXECUTE",
                                                         "EXISTS",
                                                         "EXTERNAL",
                                                         "EXTRACT",
                                                         "FALSE",
                                                         "FETCH",
                                                         "FILTER",
                                                         "FLOAT",
                                                         "FOR",
                                                         "FOREIGN",
                                                         "FROM",
                                                         "FULL",
                                                         "FUNCTION",
                                                         "GDSCODE",
                                                         "GLOBAL",
                                                         "GRANT",
                                                         "GROUP",
                                                         "HAVING",
                                                         "HOUR",
                                                         "IN",
                                                         "INDEX",
                                                         "INNER",
                                                         "INSENSITIVE",
                                                         "INSERT",
                                                         "INSERTING",
                                                         "INT",
                                                         "INTEGER",
                                                         "INTO",
                                                         "IS",
                                                         "JOIN",
                                                         "LEADING",
                                                         "LEFT",
                                                         "LIKE",
                                                         "LONG",
                                                         "LOWER",
                                                         "MAX",
                                                         "MERGE",
                                                         "MIN",
                                                         "MINUTE",
                                                         "MONTH",
                                                         "NATIONAL",
                                                         "NATURAL",
                                                         "NCHAR",
                                                         "NO",
                                                         "NOT",
                                                         "NULL",
                                                         "NUMERIC",
                                                         "OCTET_LENGTH",
                                                         "OF",
                                                         "OFFSET",
                                                         "ON",
                                                         "ONLY",
                                                         "OPEN",
                                                         "OR",
                                                         "ORDER",
                                                         "OUTER",
                                                         "OVER",
                                                         "PARAMETER",
                                                         "PLAN",
                                                         "POSITION",
                                                         "POST_EVENT",
                                                         "PRECISION",
                                                         "PRIMARY",
                                                         "PROCEDURE",
                                                         "RDB$DB_KEY",
                                                         "RDB$RECORD_VERSION",
                                                         "REAL",
                                                         "RECORD_VERSION",
                                                         "RECREATE",
                                                         "RECURSIVE",
                                                         "REFERENCES",
                                                         "REGR_AVGX",
                                                         "REGR_AVGY",
                                                         "REGR_COUNT",
                                                         "REGR_INTERCEPT",
                                                         "REGR_R2",
                                                         "REGR_SLOPE",
                                                         "REGR_SXX",
                                                         "REGR_SXY",
                                                         "REGR_SYY",
                                                         "RELEASE",
                                                         "RETURN",
                                                         "RETURNING_VALUES",
                                                         "RETURNS",
                                                         "REVOKE",
                                                         "RIGHT",
                                                         "ROLLBACK",
                                                         "ROW",
                                                         "ROW_COUNT",
                                                         "ROWS",
                                                         "SAVEPOINT",
                                                         "SCROLL",
                                                         "SECOND",
                                                         "SELECT",
                                                         "SENSITIVE",
                                                         "SET",
                                                         "SIMILAR",
                                                         "SMALLINT",
                                                         "SOME",
                                                         "SQLCODE",
                                                         "SQLSTATE",
                                                         "START",
                                                         "STDDEV_POP",
                                                         "STDDEV_SAMP",
                                                         "SUM",
                                                         "TABLE",
                                                         "THEN",
                                                         "TIME",
                                                         "TIMESTAMP",
                                                         "TO",
                                                         "TRAILING",
                                                         "TRIGGER",
                                                         "TRIM",
                                                         "TRUE",
                                                         "UNION",
                                                         "UNIQUE",
                                                         "UNKNOWN",
                                                         "UPDATE",
                                                         "UPDATING",
                                                         "UPPER",
                                                         "USER",
                                                         "USING",
                                                         "VALUE",
                                                         "VALUES",
                                                         "VAR_POP",
                                                         "VAR_SAMP",
                                                         "VARCHAR",
                                                         "VARIABLE",
                                                         "VARYING",
                                                         "VIEW",
                                                         "WHEN",
                                                         "WHERE",
                                                         "WHILE",
                                                         "WITH",
                                                         "YEAR"};

// Expects the name in upper case already, since the words are stored so and the comparison is by
// bytes: "order" would not be found, "ORDER" is.
bool IsReserved(const std::string& upper) {
    // Names are quoted for every column of every row written: look them up in
    // a sorted copy rather than walking the list.
    static const auto sorted = [] {
        // The list above is alphabetical to a reader but not in byte order: it has CHAR_LENGTH
        // before CHARACTER, while "_" (0x5F) sorts after "A" (0x41). A binary search needs byte
        // order and could miss words without this sort. The copy holds views of string literals,
        // which live as long as the program.
        auto words = kReserved;
        std::sort(words.begin(), words.end());
        return words;
    }();
    return std::binary_search(sorted.begin(), sorted.end(), std::string_view(upper));
}

// A letter, then letters, digits, "_" or "$", in any letter case.
bool IsRegularShape(const std::string& name) {
    // An empty name is not regular, so the quoting functions go on to delimit it and give two
    // quotes with nothing between.
    if (name.empty()) return false;
    auto c0 = static_cast<unsigned char>(name[0]);
    // The first character must be a letter, so "_A", "$X" and "1A" fail here although the loop
    // below would accept them. The value is unsigned because isalpha is undefined for negative
    // ones, and the 0x80 test keeps out letters that a locale may add beyond ASCII.
    if (!std::isalpha(c0) || c0 >= 0x80) return false;
    for (unsigned char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '$'))
            return false;
    return true;
}

// Folds the letters a to z by their fixed ASCII distance ("a" is 97, "A" is 65) and leaves other
// bytes alone, so the result does not depend on the locale and the bytes of a UTF-8 character stay
// intact.
std::string Upper(const std::string& s) {
    std::string u = s;
    for (auto& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return u;
}

// One delimited identifier as written: quotes at both ends, something
// between them, and every inner quote doubled.
bool IsDelimited(const std::string& name) {
    // The size test comes first: a lone quote would otherwise pass as both its own front and back,
    // and two quotes with nothing between them are no name.
    if (name.size() < 3 || name.front() != '"' || name.back() != '"') return false;
    // Walks the characters between the outer quotes; i + 1 < size leaves the closing one out.
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        if (name[i] != '"') continue;
        // The partner of an inner quote must itself lie inside. In "a"" (four characters) the
        // quote at index 2 is followed by the closing one, and i + 2 < size is 4 < 4, so the name
        // is refused. In "a""b" (six characters) the test is 4 < 6, the pair at 2 and 3 is
        // skipped, and the name is valid.
        if (i + 2 < name.size() && name[i + 1] == '"') {
            ++i;
            continue;
        }
        return false;
    }
    return true;
}

// Takes the bare name, not one already delimited: a"b becomes "a""b", while "MixT" given with its
// quotes would have them doubled as part of the name. Callers that accept delimited input test
// IsDelimited first. IdentifierName undoes this for a name that is not empty.
std::string Delimit(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The characters that open a quoted stretch when a text is scanned. This is wider than
// IsDelimited, which accepts double quotes alone; the scanners also have to step over string
// literals, where a dot or the word FROM means nothing.
bool IsQuote(char c) {
    return c == '"' || c == '\'' || c == '`';
}

// Looser than IsRegularShape: a run may begin with a digit, and bytes from 0x80 up count, so a
// name in UTF-8 is taken in one piece instead of breaking at its first accented letter.
bool IsSqlNameChar(char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

} // namespace

// Relies on IsDelimited having checked that inner quotes come in pairs, so on meeting one the loop
// copies it and skips its partner: "a""b" gives a"b. A malformed text such as "a"b" fails that
// check and comes back with its quotes.
std::string IdentifierName(const std::string& name) {
    if (!IsDelimited(name)) return name;
    std::string out;
    for (size_t i = 1; i + 1 < name.size(); ++i) {
        out += name[i];
        if (name[i] == '"') ++i; // the second quote of a doubled pair
    }
    return out;
}

// The shapes exclude one another, as a regular name holds no quote. So Price stays Price, order
// becomes "ORDER", "MixT" is kept and my col becomes "my col". A text that merely looks delimited,
// such as "a"b", counts as a bare name and has its three quotes doubled inside a new pair.
std::string QuoteIdentifier(const std::string& name) {
    if (IsRegularShape(name)) {
        const std::string upper = Upper(name);
        // The server folds a regular identifier to upper case; a reserved
        // word exists only delimited, and then in upper case.
        return IsReserved(upper) ? Delimit(upper) : name;
    }
    if (IsDelimited(name)) return name;
    return Delimit(name);
}

// Differs from QuoteIdentifier in what the input means: here the letter case is part of the name.
// Price from the server is written "Price", because the bare word would be folded to PRICE and
// name another column. Quotes in the input belong to the name too, so IsDelimited is not asked.
std::string QuoteExactName(const std::string& name) {
    // The second test also prepares the third: once the name equals its upper case form, it can be
    // passed to IsReserved as it is.
    if (IsRegularShape(name) && Upper(name) == name && !IsReserved(name)) return name;
    return Delimit(name);
}

// Works in two passes over one index: the first looks for the word FROM outside quotes, the second
// collects the name behind it. Quotes are left in the result, since QuoteTableName needs them to
// tell a delimited part from a bare one.
std::string TableNameFromCommandText(const std::string& text) {
    size_t i = 0, n = text.size();
    // Holds the character that opened the current quoted stretch, or 0 outside one; an apostrophe
    // inside double quotes therefore closes nothing.
    char quote = 0;
    size_t from = std::string::npos;
    while (i < n) {
        char c = text[i];
        // Doubled quotes need no case of their own here: in 'it''s from' the second apostrophe
        // closes the stretch and the third opens it again at once, so the word from stays inside.
        if (quote) {
            if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (IsQuote(c)) {
            quote = c;
            ++i;
            continue;
        }
        // Takes the whole run of name characters before comparing, so that the end of VALID_FROM
        // or the start of FROMAGE is not mistaken for the keyword.
        if (IsSqlNameChar(c)) {
            size_t j = i;
            while (j < n && IsSqlNameChar(text[j]))
                ++j;
            if (SameText(text.substr(i, j - i), "FROM")) {
                from = j;
                break;
            }
            // The run holds at least the character at i, so this moves forward and the loop ends.
            i = j;
            continue;
        }
        ++i;
    }
    // Also reached when a quote is left open before FROM, as the rest of the text then counts as
    // quoted.
    if (from == std::string::npos) return {};
    i = from;
    // Skips blanks, tabs, line breaks and other control characters. Without the cast, bytes from
    // 0x80 up would be negative where char is signed and would be skipped as blanks too, cutting
    // off the start of a UTF-8 name.
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ')
        ++i;
    std::string name;
    // Runs once per dotted part. For "Sales".Orders the first turn takes the quoted part and the
    // dot, the second takes Orders, finds no dot and leaves.
    for (;;) {
        if (i < n && IsQuote(text[i])) {
            char q = text[i];
            size_t j = i + 1;
            // A doubled quote stands for itself inside a delimited name.
            while (j < n) {
                // Leaves j on the closing quote, or at n when there is none; a doubled pair is
                // passed in one step of two.
                if (text[j] == q) {
                    if (j + 1 < n && text[j + 1] == q) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // The part is copied with both its quotes, hence j + 1. With the quote left open j is
            // n already, and the minimum keeps i from passing the end of the text.
            name += text.substr(i, std::min(j + 1, n) - i);
            i = std::min(j + 1, n);
        } else {
            // The run may be empty: for a subquery, where "(" follows FROM, nothing is added and
            // the function returns an empty name.
            size_t j = i;
            while (j < n && IsSqlNameChar(text[j]))
                ++j;
            name += text.substr(i, j - i);
            i = j;
        }
        // The dot has to follow the part directly; with a blank before it the name ends there.
        if (i < n && text[i] == '.') {
            name += '.';
            ++i;
            continue;
        }
        break;
    }
    // A bare part stops before a ";" by itself, so one can stand at the end here when an open
    // quote ran on to the end of the text.
    if (!name.empty() && name.back() == ';') name.pop_back();
    return name;
}

// Unlike QuoteIdentifier on its own, bare parts are folded first, as the text comes from a
// statement: my tab becomes "MY TAB", not "my tab". So "Sales".order gives "Sales"."ORDER".
std::string QuoteTableName(const std::string& name) {
    // No table stays no table; going on would turn the empty name into a pair of quotes.
    if (name.empty()) return {};
    std::string out;
    size_t i = 0, n = name.size();
    // The bound includes n so that a final dot still yields its empty last part: for "A." the
    // second turn starts at i = 2 = n, where substr may still be called and returns an empty
    // string.
    while (i <= n) {
        // Split at dots outside quotes.
        size_t j = i;
        char quote = 0;
        // Stops at a dot only while no quote is open. In "a.b".c the dot at index 2 is passed and
        // the one at index 5 splits, giving "a.b" and c.
        while (j < n && (quote || name[j] != '.')) {
            if (quote && name[j] == quote)
                quote = 0;
            else if (!quote && IsQuote(name[j]))
                quote = name[j];
            ++j;
        }
        std::string part = name.substr(i, j - i);
        if (!out.empty() || i > 0) out += '.';
        // A quote at either end is enough to keep the part as written, whichever of the three
        // quote characters it is; its inner quotes are not checked here.
        if (!part.empty() && (IsQuote(part.front()) || IsQuote(part.back())))
            out += part;
        else
            out += QuoteIdentifier(UpperAscii(part));
        // Leaving here, before i moves past the dot, ends the loop after the last part; a dot at j
        // means that another part follows, even an empty one.
        if (j >= n) break;
        i = j + 1;
    }
    return out;
}

} // namespace tabwell
