#include "sync/core/ColumnValues.h"

#include <QList>
#include <QString>
#include <cmath>
#include <optional>

#include "base/Errors.h"
#include "base/Strings.h"
#include "values/TextParse.h"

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

/// What the server stores a NUMERIC of `col` in: 32 bits up to 9 digits,
/// else 64. It holds more digits than the declared precision (which the
/// columns' types do not keep); a NUMERIC of at most 4 digits may be 16 bits,
/// whose overflow is then told in the server's words.
int64_t NumericMost(const FieldDef& col) {
    return col.Precision > 0 && col.Precision <= 9 ? INT32_MAX : INT64_MAX;
}

/// An unscaled number as its text with `scale` decimals: 2147483647, 2 → "21474836.47".
std::string ScaledText(int64_t unscaled, int scale) {
    std::string digits =
        std::to_string(unscaled < 0 ? -(unscaled + 1) + 1ull : static_cast<uint64_t>(unscaled));
    if (scale > 0) {
        if (digits.size() <= static_cast<size_t>(scale))
            digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    }
    return (unscaled < 0 ? "-" : "") + digits;
}

/// The bound a value passed, with the column's type: "an INTEGER holds", "a
/// NUMERIC of 2 decimals holds (at most 21474836.47)".
std::string WhatColumnHolds(const FieldDef& col, int beyond) {
    switch (col.DataType) {
    case FieldType::Smallint:
        return "a SMALLINT holds";
    case FieldType::Integer:
        return "an INTEGER holds";
    case FieldType::LargeInt:
        return "a BIGINT holds";
    case FieldType::Fixed:
    case FieldType::Decimal: {
        const int64_t most = NumericMost(col);
        return "a NUMERIC of " + std::to_string(col.Scale) + (col.Scale == 1 ? " decimal" : " decimals") +
               " holds" +
               (beyond > 0 ? " (at most " + ScaledText(most, col.Scale)
                           : " (at least " + ScaledText(-most - 1, col.Scale)) +
               ")";
    }
    default:
        return "its column holds";
    }
}

/// The number a value names, read as a typed-in number is; none for other
/// values and texts that are no finite number.
std::optional<long double> NumberOf(const Variant& v) {
    using K = Variant::Kind;
    switch (v.kind()) {
    case K::Integer:
    case K::LargeInt:
        return static_cast<long double>(v.i64());
    case K::Float:
        if (!std::isfinite(v.f64())) return std::nullopt;
        return static_cast<long double>(v.f64());
    case K::Currency:
    case K::Decimal:
        return static_cast<long double>(v.i64()) / std::pow(10.0L, v.scale());
    case K::String: {
        double x = 0;
        if (!ParseFloat(Trim(v.str()), CurrentFormatSettings().DecimalSeparator, x) || !std::isfinite(x))
            return std::nullopt;
        return static_cast<long double>(x);
    }
    default:
        return std::nullopt;
    }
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
        throw ValueError("Invalid value for field '" + f.FieldName() + "': " + RefusedValueReason(*col, v));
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

std::string ShownValue(const Variant& v) {
    if (v.isNull()) return "null";
    if (v.kind() != Variant::Kind::String) return VariantToText(v, CurrentFormatSettings());
    // Characters, not bytes: a cut never splits one.
    QString text = QString::fromLocal8Bit(v.str().data(), static_cast<qsizetype>(v.str().size()));
    const QList<uint> chars = text.toUcs4();
    if (chars.size() > kShownValueChars) {
        text = QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), kShownValueChars);
        const QByteArray cut = text.toLocal8Bit();
        return "\"" + std::string(cut.constData(), static_cast<size_t>(cut.size())) + "...\"";
    }
    return "\"" + v.str() + "\"";
}

int BeyondColumn(const FieldDef& col, const Variant& v) {
    long double lo = 0, hi = 0;
    switch (col.DataType) {
    case FieldType::Smallint:
        lo = -32768.0L, hi = 32767.0L;
        break;
    case FieldType::Integer:
        lo = -2147483648.0L, hi = 2147483647.0L;
        break;
    case FieldType::LargeInt:
        lo = -9223372036854775808.0L, hi = 9223372036854775807.0L;
        break;
    case FieldType::Fixed:
    case FieldType::Decimal: {
        const long double most = static_cast<long double>(NumericMost(col));
        hi = most / std::pow(10.0L, col.Scale);
        lo = -(most + 1) / std::pow(10.0L, col.Scale);
        break;
    }
    default:
        return 0;
    }
    const std::optional<long double> x = NumberOf(v);
    if (!x) return 0;
    return *x > hi ? 1 : *x < lo ? -1 : 0;
}

std::string RefusedValueReason(const FieldDef& col, const Variant& v) {
    if (const int beyond = BeyondColumn(col, v); beyond != 0)
        return ShownValue(v) + (beyond > 0 ? " is more than " : " is less than ") +
               WhatColumnHolds(col, beyond);
    return ShownValue(v) + " is not " + WhatColumnTakes(col.DataType);
}

} // namespace tabwell
