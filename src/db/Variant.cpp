/*
 * Holds one tagged value per cell and turns it into display text. The Variant factories set a kind
 * and put the payload in a few shared members, which operator== and VariantToText read back
 * according to that kind. Dates are day counts and times are counts of 1/10000 second, converted
 * to and from calendar parts by the Encode and Decode functions. VariantToText sends each kind to
 * its formatter, with separators and patterns taken from a FormatSettings; dates and times pass
 * through MakeTm and Strftime.
 */
#include "db/Variant.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <mutex>

namespace tabwell {

const char* FieldTypeName(FieldType t) {
    switch (t) {
    case FieldType::String: return "String";
    case FieldType::Smallint: return "Smallint";
    case FieldType::Integer: return "Integer";
    case FieldType::LargeInt: return "LargeInt";
    case FieldType::Float: return "Float";
    case FieldType::Fixed: return "BCD";
    case FieldType::Decimal: return "FMTBcd";
    case FieldType::Date: return "Date";
    case FieldType::Time: return "Time";
    case FieldType::TimeStamp: return "TimeStamp";
    case FieldType::Memo: return "Memo";
    case FieldType::Binary: return "Blob";
    case FieldType::Boolean: return "Boolean";
    default: return "Unknown";
    }
}

bool IsBlobType(FieldType t) { return t == FieldType::Memo || t == FieldType::Binary; }

// Like the other factories, sets the kind and only the members that kind uses; readers must check
// the kind before picking a member.
Variant Variant::FromString(std::string s) {
    Variant v;
    v.kind_ = Kind::String;
    v.str_ = std::move(s);
    return v;
}
Variant Variant::FromInteger(int32_t x) {
    Variant v;
    v.kind_ = Kind::Integer;
    v.i_ = x;
    return v;
}
Variant Variant::FromLargeInt(int64_t x) {
    Variant v;
    v.kind_ = Kind::LargeInt;
    v.i_ = x;
    return v;
}
Variant Variant::FromFloat(double x) {
    Variant v;
    v.kind_ = Kind::Float;
    v.d_ = x;
    return v;
}
// `scaled` is the amount times 10000, so 12.5 is passed as 125000.
Variant Variant::FromCurrency(int64_t scaled) {
    Variant v;
    v.kind_ = Kind::Currency;
    v.i_ = scaled;
    v.scale_ = 4;
    return v;
}
Variant Variant::FromDecimal(DecimalValue d) {
    Variant v;
    v.kind_ = Kind::Decimal;
    v.i_ = d.unscaled;
    v.scale_ = d.scale;
    return v;
}
Variant Variant::FromDate(int32_t days) {
    Variant v;
    v.kind_ = Kind::Date;
    v.i_ = days;
    return v;
}
Variant Variant::FromTime(uint32_t t) {
    Variant v;
    v.kind_ = Kind::Time;
    v.t_ = t;
    return v;
}
// The two halves share members with other kinds: the date sits in i_ as for Date, the time in t_
// as for Time.
Variant Variant::FromTimeStamp(TimeStampValue ts) {
    Variant v;
    v.kind_ = Kind::TimeStamp;
    v.i_ = ts.date;
    v.t_ = ts.time;
    return v;
}
Variant Variant::FromBoolean(bool b) {
    Variant v;
    v.kind_ = Kind::Boolean;
    v.i_ = b ? 1 : 0;
    return v;
}

// Kinds must match first, so Integer 5 and LargeInt 5 are unequal. Decimals compare by
// representation, not by amount: 10 at scale 1 differs from 100 at scale 2. Two NaNs count as
// equal here, unlike with plain ==, so a NaN value equals its own copy.
bool Variant::operator==(const Variant& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
    case Kind::Null: return true;
    case Kind::String: return str_ == o.str_;
    case Kind::Float: return d_ == o.d_ || (std::isnan(d_) && std::isnan(o.d_));
    case Kind::Decimal: return i_ == o.i_ && scale_ == o.scale_;
    case Kind::Time: return t_ == o.t_;
    case Kind::TimeStamp: return i_ == o.i_ && t_ == o.t_;
    // The remaining kinds, Integer, LargeInt, Currency, Date and Boolean, keep their whole value
    // in i_.
    default: return i_ == o.i_;
    }
}

// ---------------------------------------------------------------- formats

FormatSettings FormatSettings::FromLocale() {
    FormatSettings fs;
    // The program's locale is the environment's; Qt and the command line set it at start.
    const char* radix = nl_langinfo(RADIXCHAR);
    // The separator is a single char, so a radix of several bytes is passed over and the default
    // stays.
    if (radix && radix[0] && !radix[1]) fs.DecimalSeparator = radix[0];
    const char* d = nl_langinfo(D_FMT);
    if (d && *d) fs.ShortDateFormat = d;
    const char* t = nl_langinfo(T_FMT);
    if (t && *t) fs.LongTimeFormat = t;
    return fs;
}

// Read from the locale once, at the first call, so the locale must be set before then; a later
// change is not picked up. The reference is to one shared object, and a caller's edit shows
// everywhere it is used.
FormatSettings& CurrentFormatSettings() {
    static FormatSettings fs = FormatSettings::FromLocale();
    return fs;
}

// Day numbers count from 1858-11-17, as the engine's dates do.
int32_t EncodeDate(int year, int month, int day) {
    // Days from civil (Howard Hinnant's algorithm), shifted to the engine's epoch.
    int y = year - (month <= 2);
    // Rounds down for years before 0 as well: y = -1 gives -400 / 400 = -1, which keeps yoe within
    // 0 to 399.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Years are counted from March, so a leap day falls at the end and the month lengths follow
    // one formula.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t unixDays = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
    // 40587 is the number of days from 1858-11-17 to 1970-01-01; for 1970-01-01 unixDays is 0 and
    // the result 40587.
    return static_cast<int32_t>(unixDays + 40587);
}

// Inverse of EncodeDate: the same March-based years and 400-year eras of 146097 days, taken apart
// in reverse order.
void DecodeDate(int32_t days, int& year, int& month, int& day) {
    int64_t z = static_cast<int64_t>(days) - 40587 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// 13:30:15 with 5000 fractions gives 48615 * 10000 + 5000 = 486155000. The parts are not
// range-checked.
uint32_t EncodeTime(int h, int m, int s, int fractions) {
    return static_cast<uint32_t>(((h * 60 + m) * 60 + s) * 10000 + fractions);
}

void DecodeTime(uint32_t t, int& h, int& m, int& s, int& fractions) {
    fractions = static_cast<int>(t % 10000);
    uint32_t secs = t / 10000;
    s = static_cast<int>(secs % 60);
    m = static_cast<int>((secs / 60) % 60);
    h = static_cast<int>(secs / 3600);
}

std::string FormatFloat(double v, const FormatSettings& fs) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
    // General form with 15 significant digits; exponent without "+" and leading zeros.
    char buf[64];
    // to_chars ignores the locale and writes ".", which is why the separator is replaced at the
    // end.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
    std::string s(buf, res.ptr);
    auto e = s.find('e');
    if (e != std::string::npos) {
        std::string mant = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        bool neg = !exp.empty() && exp[0] == '-';
        // Skips the sign, then leading zeros but not the last digit: "1e-05" becomes "1E-5" and
        // "1e+20" becomes "1E20".
        size_t i = (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) ? 1 : 0;
        while (i + 1 < exp.size() && exp[i] == '0') ++i;
        s = mant + "E" + (neg ? "-" : "") + exp.substr(i);
    }
    if (fs.DecimalSeparator != '.')
        for (auto& c : s)
            if (c == '.') c = fs.DecimalSeparator;
    return s;
}

void AppendDecimal(std::string& out, int64_t unscaled, int scale, const FormatSettings& fs) {
    // Zero is handled first, at any scale; otherwise a negative scale would append its zeros to
    // "0".
    if (unscaled == 0) {
        out += '0';
        return;
    }
    bool neg = unscaled < 0;
    // Work on the magnitude as unsigned so INT64_MIN is safe.
    uint64_t mag = neg ? (~static_cast<uint64_t>(unscaled) + 1) : static_cast<uint64_t>(unscaled);
    // The magnitude takes at most 20 digits; the padding below needs scale + 1 bytes.
    char digits[48];
    char* end = std::to_chars(digits, digits + 24, mag).ptr;
    size_t n = static_cast<size_t>(end - digits);
    if (scale < 0) {
        if (neg) out += '-';
        out.append(digits, n);
        out.append(static_cast<size_t>(-scale), '0');
        return;
    }
    size_t sc = static_cast<size_t>(scale);
    // With 5 at scale 3, the digit moves three places and the text becomes "0005", later split as
    // "0" and "005" to give 0.005.
    if (n <= sc) {
        // Leading zeros so that one digit stands before the separator.
        std::memmove(digits + (sc + 1 - n), digits, n);
        std::memset(digits, '0', sc + 1 - n);
        n = sc + 1;
    }
    size_t intLen = n - sc;
    // Trailing zeros of the fraction are dropped, and the separator with them if none is left:
    // 1200 at scale 2 gives "12".
    size_t fracLen = sc;
    while (fracLen > 0 && digits[intLen + fracLen - 1] == '0') --fracLen;
    if (neg) out += '-';
    out.append(digits, intLen);
    if (fracLen) {
        out += fs.DecimalSeparator;
        out.append(digits + intLen, fracLen);
    }
}

std::string FormatDecimal(int64_t unscaled, int scale, const FormatSettings& fs) {
    std::string out;
    AppendDecimal(out, unscaled, scale, fs);
    return out;
}

static std::string Strftime(const std::string& pattern, const std::tm& tm) {
    if (pattern.empty()) return {};
    std::string out(128, '\0');
    // strftime returns 0 when the buffer is too small, but also when the result is really empty,
    // so the growth is bounded: 128, 512, 2048, then 8192 bytes, after which the text is empty.
    for (int tries = 0; tries < 4; ++tries) {
        size_t n = std::strftime(out.data(), out.size(), pattern.c_str(), &tm);
        if (n > 0) {
            out.resize(n);
            return out;
        }
        out.resize(out.size() * 4);
    }
    return {};
}

static std::tm MakeTm(int32_t days, uint32_t t) {
    std::tm tm{};
    int y, mo, d, h, mi, s, f;
    DecodeDate(days, y, mo, d);
    DecodeTime(t, h, mi, s, f);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Day of week and of year, for patterns that name them.
    int64_t unixDays = static_cast<int64_t>(days) - 40587;
    // 1970-01-01 was a Thursday, hence the 4; adding 7 first keeps days before it from giving a
    // negative result.
    tm.tm_wday = static_cast<int>(((unixDays % 7) + 7 + 4) % 7);
    tm.tm_yday = days - EncodeDate(y, 1, 1);
    return tm;
}

std::string FormatDate(int32_t days, const FormatSettings& fs) {
    return Strftime(fs.ShortDateFormat, MakeTm(days, 0));
}

std::string FormatTime(uint32_t t, const FormatSettings& fs) {
    // The fixed date only fills the calendar fields with valid values, should the pattern name
    // them.
    return Strftime(fs.LongTimeFormat, MakeTm(EncodeDate(2000, 1, 1), t));
}

std::string FormatTimeStamp(TimeStampValue ts, const FormatSettings& fs) {
    std::string s = FormatDate(ts.date, fs);
    // Midnight shows the date alone (fractions of a second do not count).
    if (ts.time / 10000 != 0) s += " " + FormatTime(ts.time, fs);
    return s;
}

// Null gives the same text as an empty string, so a caller that must tell them apart checks the
// kind.
std::string VariantToText(const Variant& v, const FormatSettings& fs) {
    switch (v.kind()) {
    case Variant::Kind::Null: return {};
    case Variant::Kind::String: return v.str();
    case Variant::Kind::Integer:
    case Variant::Kind::LargeInt: return std::to_string(v.i64());
    case Variant::Kind::Float: return FormatFloat(v.f64(), fs);
    // Currency is always at scale 4, as FromCurrency stores it.
    case Variant::Kind::Currency: return FormatDecimal(v.i64(), 4, fs);
    case Variant::Kind::Decimal: return FormatDecimal(v.i64(), v.scale(), fs);
    case Variant::Kind::Date: return FormatDate(v.date(), fs);
    case Variant::Kind::Time: return FormatTime(v.time(), fs);
    case Variant::Kind::TimeStamp: return FormatTimeStamp(v.timestamp(), fs);
    case Variant::Kind::Boolean: return v.boolean() ? "True" : "False";
    }
    return {};
}

} // namespace tabwell
