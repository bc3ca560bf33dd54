#pragma once
// Which field of the client table a result column becomes, by the type the
// server describes it with.
#include "values/RowStore.h"

namespace tabwell {

/// A result column as the server describes it.
struct SqlColumnType {
    unsigned Type;         // SQL_TEXT, SQL_LONG, ... (without the null flag)
    unsigned SubType;      // of a BLOB: 1 for text
    unsigned Length;       // bytes in the message
    int Scale;             // of an integer type: 0 or negative
    unsigned CharSet;      // of a text
    unsigned BytesPerChar; // of the longest character of that set
};

/// Sets the type of `d` and what goes with it (size, scale and precision,
/// CHAR, OCTETS, single precision, array) for a column of type `c`.
void SetFieldType(FieldDef& d, const SqlColumnType& c);

} // namespace tabwell
