/*
 * Holds one typed or null value and turns it into text in the forms of the user's locale. The
 * factories tag a value with its kind and fill the members that kind uses, and equality and the
 * text functions choose by that tag. The format settings come from the process's locale: Qt's date
 * and time patterns are translated once into strftime style, then kept in one shared, changeable
 * object. Formatters take their settings as an argument, so a caller passes that object or its
 * own. Dates are day numbers and times are counts of 1/10000 second, each with an encode and
 * decode pair.
 */
#include "values/Variant.h"

#include <QLocale>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <langinfo.h>
#include <mutex>

#include "values/TextForm.h"

namespace tabwell {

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
Variant Variant::FromCurrency(int64_t scaled) {
    Variant v;
    v.kind_ = Kind::Currency;
    v.i_ = scaled;
    // Setting the scale here lets decimal() serve currency too: 12.5 arrives as 125000 and reads
    // back as {125000, 4}.
    v.scale_ = 4;
    return v;
}
Variant Variant::FromDecimal(DecimalValue d) {
    Variant v;
    v.kind_ = Kind::Decimal;
    v.i_ = d.unscaled;
    // The pair is kept as given, not reduced: 1.50 stays {150, 2}. operator== depends on this.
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
Variant Variant::FromTimeStamp(TimeStampValue ts) {
    Variant v;
    v.kind_ = Kind::TimeStamp;
    // Date and time sit in the members FromDate and FromTime use, so date() and time() also work
    // on a timestamp.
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

bool Variant::operator==(const Variant& o) const {
    // Kinds must match before values are looked at: Integer 5 and LargeInt 5 are not equal.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
    case Kind::Null:
        return true;
    case Kind::String:
        return str_ == o.str_;
    case Kind::Float:
        // NaN counts as equal to NaN, unlike plain ==, so a value holding one still equals its own
        // copy.
        return d_ == o.d_ || (std::isnan(d_) && std::isnan(o.d_));
    case Kind::Decimal:
        // Compares the representation, not the number: {15, 1} and {150, 2} are both 1.5 but
        // differ here.
        return i_ == o.i_ && scale_ == o.scale_;
    case Kind::Time:
        return t_ == o.t_;
    case Kind::TimeStamp:
        return i_ == o.i_ && t_ == o.t_;
    // Integer, LargeInt, Currency, Date and Boolean live wholly in i_. Currency's scale is fixed,
    // so it needs no comparing. A new kind that uses another member needs its own case.
    default:
        return i_ == o.i_;
    }
}

// ---------------------------------------------------------------- formats

namespace {

bool IsPortableLocale(const std::string& name) {
    // The dot in the prefix tests matters: "C.UTF-8" is portable, but a name that merely begins
    // with C is not.
    return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0 ||
           name.rfind("POSIX.", 0) == 0;
}

// A Qt date or time pattern ("yyyy/M/d", "Bh:mm:ss [t]") as the strftime-style
// pattern the formatter reads: the year always in four digits, no time zone.
std::string FromQtPattern(const QString& qt) {
    // The scan goes over UTF-8 bytes. Bytes of non-ASCII characters match no case below and are
    // copied unchanged.
    const std::string s = qt.toStdString();
    std::string out;
    size_t i = 0;
    auto run = [&](char c) {
        size_t n = 0;
        while (i + n < s.size() && s[i + n] == c)
            ++n;
        return n;
    };
    while (i < s.size()) {
        char c = s[i];
        if (c == '\'') {
            // Quoted text; two quotes stand for one.
            size_t j = i + 1;
            if (j < s.size() && s[j] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            while (j < s.size()) {
                if (s[j] == '\'') {
                    if (j + 1 < s.size() && s[j + 1] == '\'') {
                        out += '\'';
                        j += 2;
                        continue;
                    }
                    break;
                }
                // A literal percent sign is doubled, or the formatter would take it for the start
                // of a directive.
                out += s[j] == '%' ? std::string("%%") : std::string(1, s[j]);
                ++j;
            }
            // Steps past the closing quote. If the quote is never closed, j is at the end and the
            // outer loop stops.
            i = j + 1;
            continue;
        }
        // The length of the run picks the form, so "yyyy/M/d" becomes "%Y/%-m/%-d" and "MM" would
        // give "%m".
        size_t n = run(c);
        switch (c) {
        case 'y':
            out += "%Y";
            break;
        case 'M':
            out += n == 1 ? "%-m" : n == 2 ? "%m" : n == 3 ? "%b" : "%B";
            break;
        case 'd':
            out += n == 1 ? "%-d" : n == 2 ? "%d" : n == 3 ? "%a" : "%A";
            break;
        case 'H':
            out += n == 1 ? "%-H" : "%H";
            break;
        case 'h': {
            // 12-hour only with a day period in the pattern, as Qt reads it.
            bool ampm = s.find_first_of("aApPB") != std::string::npos;
            // The day period is looked for in the whole pattern because it may stand before the
            // hours: "Bh:mm:ss" becomes "%p%-I:%M:%S".
            out += ampm ? (n == 1 ? "%-I" : "%I") : (n == 1 ? "%-H" : "%H");
            break;
        }
        case 'm':
            out += n == 1 ? "%-M" : "%M";
            break;
        case 's':
            out += n == 1 ? "%-S" : "%S";
            break;
        case 'z':
            break; // fractions follow the seconds when there are any
        case 'a':
        case 'A':
            // "AP", "ap", "Ap", "aP" and a lone "A" or "a" are all one day
            // period (the locale's own text, as the long time form shows it);
            // a "p" only counts as part of it.
            out += "%p";
            // Counting the "p" into n makes the step at the end of the loop pass over it;
            // otherwise it would be copied as text.
            if (n == 1 && i + 1 < s.size() && (s[i + 1] == 'p' || s[i + 1] == 'P')) ++n;
            break;
        case 'B':
            out += "%p";
            break;
        case 't':
            break; // no time zone: the values have none
        case '%':
            out += std::string(n * 2, '%');
            break;
        default:
            out.append(n, c);
            break;
        }
        i += n;
    }
    // What a dropped time zone leaves: empty brackets and blanks at the ends.
    for (const char* empty : {"[]", "()", "[ ]", "( )"})
        for (size_t at; (at = out.find(empty)) != std::string::npos;)
            out.erase(at, std::strlen(empty));
    // Must follow the bracket removal: "H:mm:ss [t]" first becomes "%-H:%M:%S []", and only
    // dropping the brackets exposes the blank at the end.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(0, 1);
    return out;
}

} // namespace

FormatSettings FormatSettings::ForLocale(const std::string& name) {
    // Starts from the ISO defaults, so each early return yields those. The decimal separator is
    // not touched here; FromLocale sets it.
    FormatSettings fs;
    if (IsPortableLocale(name)) return fs;
    QLocale loc(QString::fromStdString(name));
    // QLocale falls back to its C locale for a name it does not know, so such a name keeps the ISO
    // forms too.
    if (loc.language() == QLocale::C) return fs;
    fs.ShortDateFormat = FromQtPattern(loc.dateFormat(QLocale::ShortFormat));
    // The long form has the seconds (the short one often has not) and a time zone, which goes.
    fs.LongTimeFormat = FromQtPattern(loc.timeFormat(QLocale::LongFormat));
    if (fs.ShortDateFormat.empty()) fs.ShortDateFormat = "%Y-%m-%d";
    if (fs.LongTimeFormat.empty()) fs.LongTimeFormat = "%H:%M:%S";
    fs.TimeAMString = loc.amText().toStdString();
    fs.TimePMString = loc.pmText().toStdString();
    return fs;
}

FormatSettings FormatSettings::FromLocale() {
    // The program's locale is the environment's; Qt and the command line set it at start.
    const char* time = std::setlocale(LC_TIME, nullptr);
    FormatSettings fs = ForLocale(time ? time : "C");
    const char* radix = nl_langinfo(RADIXCHAR);
    // The separator is a single char, so a radix of several bytes cannot be held and "." stays.
    if (radix && radix[0] && !radix[1]) fs.DecimalSeparator = radix[0];
    return fs;
}

FormatSettings& CurrentFormatSettings() {
    // Built at the first call, so the program's locale must be set before that; a later setlocale
    // changes nothing here.
    static FormatSettings fs = FormatSettings::FromLocale();
    return fs;
}

// Day numbers count from 1858-11-17, as the engine's dates do.
int32_t EncodeDate(int year, int month, int day) {
    // Days from civil (Howard Hinnant's algorithm), shifted to the engine's epoch.
    int y = year - (month <= 2);
    // Years are counted from March, which puts the leap day last. Subtracting 399 makes the
    // division round down for negative years.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March is month 0 and February month 11. The 153 is the length of five months, March to July,
    // and yields the days before each month without a table.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1858-11-17 gives era 4, yoe 258, doy 261 and doe 94493, so unixDays is -40587 and the result
    // 0. Dates are not checked: 30 February 2023 gets the number of 2 March.
    int64_t unixDays = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
    return static_cast<int32_t>(unixDays + 40587);
}

void DecodeDate(int32_t days, int& year, int& month, int& day) {
    // Undoes EncodeDate's shifts; the two functions must keep the same constants. Day 0 gives z =
    // 678881, era 4 and doe 94493.
    int64_t z = static_cast<int64_t>(days) - 40587 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so that the last day of a leap cycle stays
    // in its own year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next calendar year, so month must be set before this
    // line.
    year = static_cast<int>(y + (month <= 2));
}

uint32_t EncodeTime(int h, int m, int s, int fractions) {
    // 13:05:09.25 has fractions 2500 and gives 47109 * 10000 + 2500 = 471092500. A whole day is
    // 864000000, which fits an int.
    return static_cast<uint32_t>(((h * 60 + m) * 60 + s) * 10000 + fractions);
}

void DecodeTime(uint32_t t, int& h, int& m, int& s, int& fractions) {
    fractions = static_cast<int>(t % 10000);
    uint32_t secs = t / 10000;
    s = static_cast<int>(secs % 60);
    m = static_cast<int>((secs / 60) % 60);
    // Hours are not wrapped at 24, so a count beyond one day shows as 24 or more.
    h = static_cast<int>(secs / 3600);
}

std::string FormatFloat(double v, const FormatSettings& fs) {
    char buf[NumberTextBytes];
    return std::string(buf, PutDouble(buf, v, fs.DecimalSeparator));
}

void AppendDecimal(std::string& out, int64_t unscaled, int scale, const FormatSettings& fs) {
    // The rest of the function serves negative scales and those above 18, the last whose power of
    // ten fits an int64_t.
    if (scale >= 0 && scale <= 18) {
        char buf[NumberTextBytes];
        out.append(buf, PutScaled(buf, unscaled, scale, fs.DecimalSeparator));
        return;
    }
    // Without this, a negative scale would write zero as a row of zeros.
    if (unscaled == 0) {
        out += '0';
        return;
    }
    bool neg = unscaled < 0;
    // Work on the magnitude as unsigned so INT64_MIN is safe.
    uint64_t mag = neg ? (~static_cast<uint64_t>(unscaled) + 1) : static_cast<uint64_t>(unscaled);
    char digits[48];
    char* end = std::to_chars(digits, digits + 24, mag).ptr;
    size_t n = static_cast<size_t>(end - digits);
    if (scale < 0) {
        if (neg) out += '-';
        out.append(digits, n);
        // A negative scale multiplies: 12 with scale -3 is "12000".
        out.append(static_cast<size_t>(-scale), '0');
        return;
    }
    size_t sc = static_cast<size_t>(scale);
    // The scale is at least 19 here and the magnitude has at most 19 digits, so the integer part
    // comes out as a single 0. For -50 with scale 20, the two digits move up 19 places, n becomes
    // 21, and one trailing zero is cut below, leaving the 5 in the 19th decimal place.
    if (n <= sc) {
        // Leading zeros so that one digit stands before the separator.
        std::memmove(digits + (sc + 1 - n), digits, n);
        std::memset(digits, '0', sc + 1 - n);
        n = sc + 1;
    }
    size_t intLen = n - sc;
    size_t fracLen = sc;
    while (fracLen > 0 && digits[intLen + fracLen - 1] == '0')
        --fracLen;
    if (neg) out += '-';
    out.append(digits, intLen);
    if (fracLen) {
        out += fs.DecimalSeparator;
        out.append(digits + intLen, fracLen);
    }
}

std::string FormatDecimal(int64_t unscaled, int scale, const FormatSettings& fs) {
    std::string out;
    // This and the Format functions below wrap their appenders; code building a longer text can
    // append to one string directly.
    AppendDecimal(out, unscaled, scale, fs);
    return out;
}

std::string FormatDate(int32_t days, const FormatSettings& fs) {
    std::string out;
    AppendDate(out, days, fs);
    return out;
}

std::string FormatTime(uint32_t t, const FormatSettings& fs) {
    std::string out;
    AppendTime(out, t, fs);
    return out;
}

std::string FormatTimeStamp(TimeStampValue ts, const FormatSettings& fs) {
    std::string out;
    AppendTimeStamp(out, ts, fs);
    return out;
}

void AppendVariantText(std::string& out, const Variant& v, const FormatSettings& fs) {
    char buf[NumberTextBytes];
    // There is no default case, so a kind added to the enum appends nothing until it gets a case
    // here.
    switch (v.kind()) {
    case Variant::Kind::Null:
        // Null leaves the output as it was, so in the text it cannot be told from an empty string.
        return;
    case Variant::Kind::String:
        out += v.str();
        return;
    case Variant::Kind::Integer:
    case Variant::Kind::LargeInt:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.i64()).ptr);
        return;
    case Variant::Kind::Float:
        out.append(buf, PutDouble(buf, v.f64(), fs.DecimalSeparator));
        return;
    case Variant::Kind::Currency:
        AppendDecimal(out, v.i64(), 4, fs);
        return;
    case Variant::Kind::Decimal:
        AppendDecimal(out, v.i64(), v.scale(), fs);
        return;
    case Variant::Kind::Date:
        AppendDate(out, v.date(), fs);
        return;
    case Variant::Kind::Time:
        AppendTime(out, v.time(), fs);
        return;
    case Variant::Kind::TimeStamp:
        AppendTimeStamp(out, v.timestamp(), fs);
        return;
    case Variant::Kind::Boolean:
        // These words are fixed and do not follow the locale.
        out += v.boolean() ? "True" : "False";
        return;
    }
}

std::string VariantToText(const Variant& v, const FormatSettings& fs) {
    std::string out;
    AppendVariantText(out, v, fs);
    return out;
}

} // namespace tabwell
