// The server's SQL types and the client table's field types, in one table.
#include "firebird/SqlFieldTypes.h"

#include <firebird/Interface.h>

#include "base/CharSets.h"

namespace tabwell {

namespace {

struct SqlTypeRow {
    unsigned Sql;          // the server's type
    FieldType Type;        // the field's; of an integer type, without a scale
    bool SizedInChars;     // a text: the field's size in characters of its set
    bool FixedChar;        // CHAR
    int Precision;         // digits of an integer type, which a scale makes a decimal; 0 otherwise
    bool Single;           // FLOAT: single precision
    FieldType TextSubType; // of a BLOB of subtype 1 (text); Unknown: as Type
    bool Array;            // shown as the text of its elements; never written back
};

constexpr SqlTypeRow kSqlTypes[] = {
    // Sql, Type, SizedInChars, FixedChar, Precision, Single, TextSubType, Array
    {SQL_TEXT, FieldType::String, true, true, 0, false, FieldType::Unknown, false},
    {SQL_VARYING, FieldType::String, true, false, 0, false, FieldType::Unknown, false},
    {SQL_SHORT, FieldType::Smallint, false, false, 4, false, FieldType::Unknown, false},
    {SQL_LONG, FieldType::Integer, false, false, 9, false, FieldType::Unknown, false},
    {SQL_INT64, FieldType::LargeInt, false, false, 18, false, FieldType::Unknown, false},
    {SQL_FLOAT, FieldType::Float, false, false, 0, true, FieldType::Unknown, false},
    {SQL_DOUBLE, FieldType::Float, false, false, 0, false, FieldType::Unknown, false},
    {SQL_D_FLOAT, FieldType::Float, false, false, 0, false, FieldType::Unknown, false},
    {SQL_TYPE_DATE, FieldType::Date, false, false, 0, false, FieldType::Unknown, false},
    {SQL_TYPE_TIME, FieldType::Time, false, false, 0, false, FieldType::Unknown, false},
    {SQL_TIMESTAMP, FieldType::TimeStamp, false, false, 0, false, FieldType::Unknown, false},
    {SQL_BLOB, FieldType::Binary, false, false, 0, false, FieldType::Memo, false},
    {SQL_BOOLEAN, FieldType::Boolean, false, false, 0, false, FieldType::Unknown, false},
    {SQL_ARRAY, FieldType::Memo, false, false, 0, false, FieldType::Unknown, true},
};

} // namespace

void SetFieldType(FieldDef& d, const SqlColumnType& c) {
    const SqlTypeRow* row = nullptr;
    for (const SqlTypeRow& r : kSqlTypes)
        if (r.Sql == c.Type) row = &r;
    if (!row) {
        // A type this table does not know: its bytes, as a text.
        d.DataType = FieldType::String;
        d.Size = static_cast<int>(c.Length);
        return;
    }
    d.DataType = row->TextSubType != FieldType::Unknown && c.SubType == 1 ? row->TextSubType : row->Type;
    d.FixedChar = row->FixedChar;
    d.SinglePrecision = row->Single;
    if (row->SizedInChars) {
        d.Size = static_cast<int>(c.Length / c.BytesPerChar);
        d.Octets = (c.CharSet & 0xFF) == kCsOctets;
    }
    if (row->Precision && c.Scale != 0) {
        // Up to nine digits with at most four decimals fit the fixed-point type.
        d.DataType = row->Precision <= 9 && c.Scale >= -4 ? FieldType::Fixed : FieldType::Decimal;
        d.Scale = -c.Scale;
        d.Precision = row->Precision;
    }
    if (row->Array) {
        d.Array = true;
        d.ReadOnly = true;
    }
}

} // namespace tabwell
