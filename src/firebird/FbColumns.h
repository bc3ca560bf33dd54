#pragma once
// What a result column's description does not say: whether a table's column
// is computed, and how an ARRAY column is laid out. Read from the system
// tables once per session and table.
#include <firebird/Interface.h>

#include <string>
#include <utility>
#include <vector>

namespace tabwell {

class FbSession;

struct ColumnFacts {
    bool computed = false; // COMPUTED BY: the server writes it, nobody else
    bool array = false;
    int elementType = 0;                     // RDB$FIELD_TYPE of an array's elements
    int elementLength = 0;                   // bytes of a text element
    int elementScale = 0;                    // of a scaled integer element (0 or negative)
    std::vector<std::pair<int, int>> bounds; // lower and upper bound per dimension
};

/// The facts of column `field` of table or view `relation`; nullptr when they
/// cannot be read (a system table, no such column, no rights).
const ColumnFacts* FindColumnFacts(FbSession& session, const std::string& relation, const std::string& field);

/// The elements of an array value as text: "{1, 2, 3, 4}", nested braces for
/// more dimensions, text elements in double quotes (inner quotes doubled).
/// Read through the client's array slice call.
std::string ReadArrayText(FbSession& session, Firebird::ITransaction* tra, ISC_QUAD id,
                          const std::string& relation, const std::string& field, const ColumnFacts& facts);

} // namespace tabwell
