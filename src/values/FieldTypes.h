#pragma once
// The field types of a client table and what each one is, in one table: a
// type added is a row here (and a case in the codecs that must treat each
// type its own way: the row store, the file forms, the database boundary).
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace tabwell {

/// The field types of a client table.
enum class FieldType : uint8_t {
    Unknown = 0,
    String,    // CHAR / VARCHAR; FieldDef::FixedChar tells CHAR apart
    Smallint,  // SMALLINT (integer field, 16-bit in files)
    Integer,   // INTEGER
    LargeInt,  // BIGINT
    Float,     // FLOAT, DOUBLE PRECISION
    Fixed,     // NUMERIC/DECIMAL that fits 4 decimals: int64 scaled by 10^4
    Decimal,   // other NUMERIC/DECIMAL: int64 unscaled with the field's scale
    Date,      // days since 1858-11-17
    Time,      // 1/10000 seconds since midnight
    TimeStamp, // date and time
    Memo,      // text BLOB
    Binary,    // other BLOB
    Boolean,   // BOOLEAN columns and boolean parameters
};

/// What a field type is, whatever holds its values.
struct FieldTypeInfo {
    const char* Name;    // as field definitions and messages name it
    unsigned char Width; // bytes of a non-null value in a row; 0 for variable-width types
    bool Blob;           // a BLOB column's
    bool Numeric;        // a number (integers, floats, fixed and exact decimals)
    bool Text;           // a text (CHAR, VARCHAR, text BLOB)
};

/// One row per FieldType, in its order.
inline constexpr FieldTypeInfo kFieldTypes[] = {
    // Name, Width, Blob, Numeric, Text
    {"Unknown", 0, false, false, false},   // Unknown
    {"String", 0, false, false, true},     // String
    {"Smallint", 4, false, true, false},   // Smallint
    {"Integer", 4, false, true, false},    // Integer
    {"LargeInt", 8, false, true, false},   // LargeInt
    {"Float", 8, false, true, false},      // Float
    {"BCD", 8, false, true, false},        // Fixed
    {"FMTBcd", 8, false, true, false},     // Decimal
    {"Date", 4, false, false, false},      // Date
    {"Time", 4, false, false, false},      // Time
    {"TimeStamp", 8, false, false, false}, // TimeStamp
    {"Memo", 0, true, false, true},        // Memo
    {"Blob", 0, true, false, false},       // Binary
    {"Boolean", 1, false, false, false},   // Boolean
};
static_assert(std::size(kFieldTypes) == static_cast<size_t>(FieldType::Boolean) + 1, "a row per field type");

/// The row of type `t`; Unknown's for a value outside the enumeration.
inline const FieldTypeInfo& TypeInfo(FieldType t) {
    const auto i = static_cast<size_t>(t);
    return kFieldTypes[i < std::size(kFieldTypes) ? i : 0];
}

inline const char* FieldTypeName(FieldType t) {
    return TypeInfo(t).Name;
}
inline bool IsBlobType(FieldType t) {
    return TypeInfo(t).Blob;
}
/// SMALLINT, INTEGER or BIGINT.
inline bool IsIntegerType(FieldType t) {
    return t == FieldType::Smallint || t == FieldType::Integer || t == FieldType::LargeInt;
}
/// Bytes a non-null value of a fixed-width type takes in a row; 0 for
/// variable-width types. Inline: every row decode asks it per field.
inline unsigned FixedWidth(FieldType t) {
    return TypeInfo(t).Width;
}

} // namespace tabwell
