#pragma once
// Field types, field values and their text forms.
#include <cstdint>
#include <string>
#include <string_view>

#include "values/FieldTypes.h"

namespace tabwell {

/// An exact decimal: unscaled * 10^-scale.
struct DecimalValue {
    int64_t unscaled = 0;
    int scale = 0;
    bool operator==(const DecimalValue&) const = default;
};
struct TimeStampValue {
    int32_t date = 0;
    uint32_t time = 0;
    bool operator==(const TimeStampValue&) const = default;
};

/// A field or parameter value: null or one typed value.
class Variant {
public:
    enum class Kind : uint8_t {
        Null,
        String,
        Integer,
        LargeInt,
        Float,
        Currency,
        Decimal,
        Date,
        Time,
        TimeStamp,
        Boolean
    };

    Variant() = default;
    static Variant Null() { return {}; }
    static Variant FromString(std::string s);
    static Variant FromInteger(int32_t v);
    static Variant FromLargeInt(int64_t v);
    static Variant FromFloat(double v);
    /// Currency: value * 10^4.
    static Variant FromCurrency(int64_t scaled);
    static Variant FromDecimal(DecimalValue d);
    static Variant FromDate(int32_t days);
    static Variant FromTime(uint32_t t);
    static Variant FromTimeStamp(TimeStampValue ts);
    static Variant FromBoolean(bool b);

    Kind kind() const { return kind_; }
    bool isNull() const { return kind_ == Kind::Null; }
    const std::string& str() const { return str_; }
    int64_t i64() const { return i_; }
    double f64() const { return d_; }
    int scale() const { return scale_; }
    DecimalValue decimal() const { return {i_, scale_}; }
    int32_t date() const { return static_cast<int32_t>(i_); }
    uint32_t time() const { return t_; }
    TimeStampValue timestamp() const { return {static_cast<int32_t>(i_), t_}; }
    bool boolean() const { return i_ != 0; }

    bool operator==(const Variant& o) const;

private:
    Kind kind_ = Kind::Null;
    int scale_ = 0;
    uint32_t t_ = 0;
    int64_t i_ = 0;
    double d_ = 0;
    std::string str_;
};

/// The system's formats for text forms: decimal separator, short date and long
/// time formats (strftime-style patterns: %Y %m %d %H %I %M %S %p, "%-m" without
/// the leading zero) and the texts of %p. Read from the locale once; tests may
/// set them. The defaults are ISO 8601, the forms of the C and POSIX locales.
struct FormatSettings {
    char DecimalSeparator = '.';
    std::string ShortDateFormat = "%Y-%m-%d";
    std::string LongTimeFormat = "%H:%M:%S";
    std::string TimeAMString = "AM";
    std::string TimePMString = "PM";
    /// The settings of the process's locale (LC_NUMERIC, LC_TIME).
    static FormatSettings FromLocale();
    /// The date and time forms of a locale by name ("zh_TW.UTF-8"): ISO 8601
    /// for C and POSIX, otherwise the locale's short date and its time with
    /// seconds as Qt's QLocale gives them, the year always in four digits.
    static FormatSettings ForLocale(const std::string& name);
};
/// The settings text forms use; initialised from the locale at first use.
FormatSettings& CurrentFormatSettings();

// Calendar helpers on the engine's day numbers.
int32_t EncodeDate(int year, int month, int day);
void DecodeDate(int32_t days, int& year, int& month, int& day);
uint32_t EncodeTime(int h, int m, int s, int fractions);
void DecodeTime(uint32_t t, int& h, int& m, int& s, int& fractions);

std::string FormatFloat(double v, const FormatSettings& fs);
/// Shortest decimal text of unscaled*10^-scale without trailing zeros.
std::string FormatDecimal(int64_t unscaled, int scale, const FormatSettings& fs);
/// Appends what FormatDecimal gives to `out`.
void AppendDecimal(std::string& out, int64_t unscaled, int scale, const FormatSettings& fs);
std::string FormatDate(int32_t days, const FormatSettings& fs);
std::string FormatTime(uint32_t t, const FormatSettings& fs);
std::string FormatTimeStamp(TimeStampValue ts, const FormatSettings& fs);

/// Text form of a value as a field of type `type` shows it (null gives "").
std::string VariantToText(const Variant& v, const FormatSettings& fs);
/// Appends what VariantToText gives to `out`.
void AppendVariantText(std::string& out, const Variant& v, const FormatSettings& fs);

} // namespace tabwell
