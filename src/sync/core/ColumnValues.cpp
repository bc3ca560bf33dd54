#include "sync/core/ColumnValues.h"

#include <cmath>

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

bool IsIntegerType(FieldType t) {
    return t == FieldType::Smallint || t == FieldType::Integer || t == FieldType::LargeInt;
}

/// Whether a number holds a part after the decimal point.
bool HasFraction(const Variant& v) {
    switch (v.kind()) {
    case Variant::Kind::Float:
        return std::isfinite(v.f64()) && v.f64() != std::trunc(v.f64());
    case Variant::Kind::Currency:
    case Variant::Kind::Decimal: {
        int64_t unit = 1;
        for (int k = 0; k < v.scale() && k < 18; ++k)
            unit *= 10;
        return v.i64() % unit != 0;
    }
    default:
        return false;
    }
}

const FieldDef* ColumnNamed(const std::vector<FieldDef>& dest, const std::string& name) {
    for (const FieldDef& d : dest)
        if (SameText(d.Name, name)) return &d;
    return nullptr;
}

} // namespace

bool AnyFieldToCheck(const std::vector<FieldDef>& defs) {
    for (const FieldDef& d : defs)
        if (IsTextType(d.DataType) || d.DataType == FieldType::Float || d.DataType == FieldType::Fixed ||
            d.DataType == FieldType::Decimal)
            return true;
    return false;
}

Variant ColumnValue(const std::vector<FieldDef>& dest, const TField& f) {
    Variant v = f.AsVariant();
    if (v.isNull()) return v;
    if (!IsTextType(f.DataType())) {
        // A number with decimals (a spreadsheet's 2.5) into an integer column
        // is refused as its text would be, not rounded.
        const FieldDef* col = ColumnNamed(dest, f.FieldName());
        if (col && IsIntegerType(col->DataType) && HasFraction(v))
            throw ValueError("Invalid value for field '" + f.FieldName() + "': \"" +
                             VariantToText(v, CurrentFormatSettings()) + "\" is not " +
                             WhatColumnTakes(col->DataType));
        return v;
    }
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
