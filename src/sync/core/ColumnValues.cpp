#include "sync/core/ColumnValues.h"

#include "base/Errors.h"
#include "base/Strings.h"

namespace tabwell {

namespace {

bool IsTextType(FieldType t) {
    return t == FieldType::String || t == FieldType::Memo;
}

/// What a column of this type takes, as the refusal says it.
const char* WhatColumnTakes(FieldType t) {
    switch (t) {
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::LargeInt:
        return "an integer (digits, an optional sign)";
    case FieldType::Float:
    case FieldType::Fixed:
    case FieldType::Decimal:
        return "a number (digits with \".\" before the decimals)";
    case FieldType::Date:
        return "a date (YYYY-MM-DD)";
    case FieldType::Time:
        return "a time (hh:mm:ss)";
    case FieldType::TimeStamp:
        return "a time stamp (YYYY-MM-DD hh:mm:ss)";
    case FieldType::Boolean:
        return "True or False";
    default:
        return "a value of its column";
    }
}

const FieldDef* ColumnNamed(const std::vector<FieldDef>& dest, const std::string& name) {
    for (const FieldDef& d : dest)
        if (SameText(d.Name, name)) return &d;
    return nullptr;
}

} // namespace

bool AnyTextField(const std::vector<FieldDef>& defs) {
    for (const FieldDef& d : defs)
        if (IsTextType(d.DataType)) return true;
    return false;
}

Variant ColumnValue(const std::vector<FieldDef>& dest, const TField& f) {
    Variant v = f.AsVariant();
    if (v.isNull() || !IsTextType(f.DataType())) return v;
    const FieldDef* col = ColumnNamed(dest, f.FieldName());
    if (!col || IsTextType(col->DataType) || col->DataType == FieldType::Binary) return v;
    try {
        return ConvertToField(*col, v);
    } catch (const ValueError&) {
        // The words every refused value has, then what was found and what the column takes.
        throw ValueError("Invalid value for field '" + f.FieldName() + "': \"" + v.str() + "\" is not " +
                         WhatColumnTakes(col->DataType));
    }
}

std::string ColumnRefusal(const std::vector<FieldDef>& dest, TClientDataSet& snap) {
    for (int i = 0; i < snap.FieldCount(); ++i) {
        try {
            ColumnValue(dest, snap.Fields(i));
        } catch (const ValueError& e) {
            return e.what();
        }
    }
    return {};
}

} // namespace tabwell
