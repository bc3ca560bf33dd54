/*
 * Turns field values into text and text back into values, for numbers, dates, times and
 * hexadecimal bytes. AppendStoredText picks the form by the field's type, reads the little-endian
 * bytes through Stored and passes the value to a Put function, which writes at a pointer into a
 * buffer the caller has sized and returns the end, or to an Append function, which grows a string.
 * Date patterns are compiled to tokens that Render writes and ParseTokens reads, so both
 * directions share one understanding of the settings. The Parse functions return false unless the
 * whole text fits. The only state kept between calls is a small per-thread cache of compiled
 * patterns.
 */
#include "values/TextForm.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <langinfo.h>
#include <limits>
#include <vector>

#include "base/ByteOrder.h"

namespace tabwell {

namespace {

// 10^0 to 10^18, the powers of ten that fit in 64 bits.
constexpr auto Pow10U = [] {
    // PutScaled indexes this table with a field's scale, so MaxPutScale is the largest scale it
    // can take. The last multiplication gives 10^19, which is not stored and still fits in 64
    // unsigned bits.
    std::array<uint64_t, MaxPutScale + 1> p{};
    uint64_t v = 1;
    for (auto& x : p) {
        x = v;
        v *= 10;
    }
    return p;
}();

// Rewrites to_chars' exponent ("e+20", "e-05") as the table shows it ("E20",
// "E-5") and the decimal point as the separator, in place; returns the end.
char* TidyNumber(char* begin, char* end, char separator) {
    // The point can only stand before the "e", so the separator is put in there alone. Without an
    // "e" the whole range is searched and nothing else is left to do.
    char* e = std::find(begin, end, 'e');
    if (separator != '.')
        for (char* q = begin; q != e; ++q)
            if (*q == '.') *q = separator;
    if (e == end) return end;
    // Reading and writing share the buffer. That works because q does not get ahead of s: a "+"
    // and leading zeros are passed over, so the text can only shrink. "1.5e-05" becomes "1.5E-5".
    char* q = e;
    *q++ = 'E';
    const char* s = e + 1;
    if (*s == '-')
        *q++ = *s++;
    else if (*s == '+')
        ++s;
    // Stops short of the last digit, so that an exponent of nothing but zeros would keep one.
    while (s + 1 < end && *s == '0')
        ++s;
    while (s < end)
        *q++ = *s++;
    return q;
}

// One piece of a date or time pattern.
struct Token {
    // Space stands for a run of blanks. The long and short kinds of a month or day name differ
    // only in writing; ParseTokens takes either name for both.
    enum Kind : uint8_t {
        Literal,
        Year4,
        Year2,
        Month,
        Day,
        Hour24,
        Hour12,
        Minute,
        Second,
        AmPm,
        MonthAbbr,
        MonthName,
        DayAbbr,
        DayName,
        Space
    } kind;
    bool pad = true;     // two digits with a leading zero
    std::string literal; // for Literal
};

// Breaks a pattern into the tokens that Render and ParseTokens walk. Plain characters gather into
// one Literal until a blank or a field comes: "%H h %M" gives Hour24, Space, "h", Space, Minute.
std::vector<Token> Compile(const std::string& pattern) {
    std::vector<Token> out;
    auto literal = [&](char c) {
        if (c == ' ') {
            // One Space for a run of blanks: written as a single blank, while in reading it takes
            // any number of blanks and tabs, even none.
            if (out.empty() || out.back().kind != Token::Space) out.push_back({Token::Space, true, {}});
            return;
        }
        if (out.empty() || out.back().kind != Token::Literal) out.push_back({Token::Literal, true, {}});
        out.back().literal += c;
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A lone % at the end is plain text. Past this test a letter is sure to follow, so the ++i
        // below stays inside the pattern.
        if (c != '%' || i + 1 == pattern.size()) {
            literal(c);
            continue;
        }
        bool pad = true;
        char f = pattern[++i];
        // The "-" or "_" counts as a flag only when a letter follows; a pattern ending in "%-"
        // falls to the default case and gives "-". The flag changes writing alone, as reading
        // takes one or two digits either way.
        if ((f == '-' || f == '_') && i + 1 < pattern.size()) {
            pad = false;
            f = pattern[++i];
        }
        switch (f) {
        case 'Y':
            out.push_back({Token::Year4, true, {}});
            break;
        case 'y':
            out.push_back({Token::Year2, true, {}});
            break;
        case 'm':
            out.push_back({Token::Month, pad, {}});
            break;
        case 'd':
            out.push_back({Token::Day, pad, {}});
            break;
        case 'e':
            out.push_back({Token::Day, false, {}});
            break;
        case 'H':
            out.push_back({Token::Hour24, pad, {}});
            break;
        case 'k':
            out.push_back({Token::Hour24, false, {}});
            break;
        case 'I':
            out.push_back({Token::Hour12, pad, {}});
            break;
        case 'l':
            out.push_back({Token::Hour12, false, {}});
            break;
        case 'M':
            out.push_back({Token::Minute, pad, {}});
            break;
        case 'S':
            out.push_back({Token::Second, pad, {}});
            break;
        case 'p':
        case 'P':
            out.push_back({Token::AmPm, true, {}});
            break;
        case 'b':
        case 'h':
            out.push_back({Token::MonthAbbr, true, {}});
            break;
        case 'B':
            out.push_back({Token::MonthName, true, {}});
            break;
        case 'a':
            out.push_back({Token::DayAbbr, true, {}});
            break;
        case 'A':
            out.push_back({Token::DayName, true, {}});
            break;
        case 'D': // %m/%d/%y
            out.push_back({Token::Month, true, {}});
            literal('/');
            out.push_back({Token::Day, true, {}});
            literal('/');
            out.push_back({Token::Year2, true, {}});
            break;
        case 'F': // %Y-%m-%d
            out.push_back({Token::Year4, true, {}});
            literal('-');
            out.push_back({Token::Month, true, {}});
            literal('-');
            out.push_back({Token::Day, true, {}});
            break;
        case 'T': // %H:%M:%S
        case 'r': // %I:%M:%S %p
            out.push_back({f == 'T' ? Token::Hour24 : Token::Hour12, true, {}});
            literal(':');
            out.push_back({Token::Minute, true, {}});
            literal(':');
            out.push_back({Token::Second, true, {}});
            if (f == 'r') {
                literal(' ');
                out.push_back({Token::AmPm, true, {}});
            }
            break;
        case 'R':
            out.push_back({Token::Hour24, true, {}});
            literal(':');
            out.push_back({Token::Minute, true, {}});
            break;
        case 'n':
        case 't':
            literal(' ');
            break;
        default:
            literal(f);
            break; // "%%" and what has no meaning here
        }
    }
    return out;
}

// The patterns are few and change only with the settings: the last ones
// compiled are kept per thread and found by their text.
const std::vector<Token>& Compiled(const std::string& pattern) {
    struct Entry {
        std::string pattern;
        std::vector<Token> tokens;
    };
    // The reference returned points into a slot, and slots are refilled in turn without regard to
    // use. ParseDateTimeText therefore finishes with the date tokens before it asks for the time
    // tokens.
    thread_local std::array<Entry, 4> cache;
    thread_local size_t next = 0;
    for (auto& e : cache)
        if (!e.tokens.empty() && e.pattern == pattern) return e.tokens;
    Entry& e = cache[next++ % cache.size()];
    e.pattern = pattern;
    e.tokens = Compile(pattern);
    // Keeps the list from being empty, which is the mark of an unfilled slot. The empty literal
    // writes nothing and, in reading, takes nothing.
    if (e.tokens.empty()) e.tokens.push_back({Token::Literal, true, {}});
    return e.tokens;
}

// The tens digit is left out only for a value below 10 without pad: 7 gives "7", or "07" with pad.
// Expects 0 to 99.
void Put2(std::string& out, int v, bool pad) {
    if (v >= 10 || pad) out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

// Fills with zeros up to four digits after the sign: 812 gives "0812". Longer years are not cut.
void PutYear4(std::string& out, int y) {
    if (y < 0) {
        out += '-';
        y = -y;
    }
    char buf[12];
    char* e = std::to_chars(buf, buf + sizeof buf, y).ptr;
    for (auto n = e - buf; n < 4; ++n)
        out += '0';
    out.append(buf, e);
}

// Month and day names in the language of the LC_TIME locale, for Render and MatchName alike. The
// pointer may be overwritten by the next nl_langinfo call, so it is not to be kept.
const char* LangInfo(nl_item item) {
    const char* s = nl_langinfo(item);
    return s ? s : "";
}

// Writes what `tokens` ask for of a date and time. Fractions of a second are
// not shown, as the long time form never showed them; they are read back.
void Render(std::string& out, const std::vector<Token>& tokens, int32_t days, uint32_t t,
            const FormatSettings& fs) {
    int y = 0, mo = 1, d = 1, h, mi, s, f;
    DecodeTime(t, h, mi, s, f);
    bool dateKnown = false;
    // Run by each token that shows y, mo or d; only the first run decodes. Day names do without
    // it, as they are worked out from the day number itself.
    auto date = [&] {
        if (!dateKnown) DecodeDate(days, y, mo, d);
        dateKnown = true;
    };
    for (const Token& k : tokens) {
        switch (k.kind) {
        case Token::Literal:
            out += k.literal;
            break;
        case Token::Space:
            out += ' ';
            break;
        case Token::Year4:
            date();
            PutYear4(out, y);
            break;
        case Token::Year2:
            date();
            // Brings a negative remainder back into 0 to 99, the range Put2 expects: -5 gives 95.
            Put2(out, ((y % 100) + 100) % 100, true);
            break;
        case Token::Month:
            date();
            Put2(out, mo, k.pad);
            break;
        case Token::Day:
            date();
            Put2(out, d, k.pad);
            break;
        case Token::Hour24:
            Put2(out, h, k.pad);
            break;
        case Token::Hour12:
            // 0 and 12 are both written 12, 23 is written 11; ParseDateTimeText undoes this with
            // the AM or PM it has read.
            Put2(out, h % 12 == 0 ? 12 : h % 12, k.pad);
            break;
        case Token::Minute:
            Put2(out, mi, k.pad);
            break;
        case Token::Second:
            Put2(out, s, k.pad);
            break;
        case Token::AmPm:
            out += h < 12 ? fs.TimeAMString : fs.TimePMString;
            break;
        case Token::MonthAbbr:
            date();
            out += LangInfo(static_cast<nl_item>(ABMON_1 + mo - 1));
            break;
        case Token::MonthName:
            date();
            out += LangInfo(static_cast<nl_item>(MON_1 + mo - 1));
            break;
        case Token::DayAbbr:
        case Token::DayName: {
            // Counts days from 1970-01-01, in 64 bits so that the subtraction cannot overflow.
            // That day was a Thursday, index 4 from Sunday, hence the 4; the 7 keeps the index
            // positive for earlier days. Day 40590 gives (3 + 7 + 4) % 7 = 0, a Sunday.
            int64_t unixDays = static_cast<int64_t>(days) - 40587;
            int wd = static_cast<int>(((unixDays % 7) + 7 + 4) % 7);
            out += LangInfo(static_cast<nl_item>((k.kind == Token::DayAbbr ? ABDAY_1 : DAY_1) + wd));
            break;
        }
        }
    }
}

bool IsIso(const std::string& pattern, bool date) {
    return pattern == (date ? "%Y-%m-%d" : "%H:%M:%S");
}

void PutIsoDate(std::string& out, int32_t days) {
    int y, m, d;
    DecodeDate(days, y, m, d);
    PutYear4(out, y);
    out += '-';
    Put2(out, m, true);
    out += '-';
    Put2(out, d, true);
}

void PutIsoTime(std::string& out, uint32_t t) {
    int h, m, s, f;
    DecodeTime(t, h, m, s, f);
    Put2(out, h, true);
    out += ':';
    Put2(out, m, true);
    out += ':';
    Put2(out, s, true);
}

// ---- reading

struct Cursor {
    // The text is viewed, not owned, and must outlive the cursor. i stays at or below s.size(),
    // which the subtraction in text() relies on.
    std::string_view s;
    size_t i = 0;
    bool end() const { return i >= s.size(); }
    void skipSpace() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    // Takes the digits at the cursor, at most maxDigits, and needs at least one. The limit lets
    // fields stand without anything between them: "20240131" read as 4, 2 and 2 digits gives 2024,
    // 1 and 31. When no digit is there, v is 0 and the cursor stays.
    bool number(int maxDigits, int& v) {
        size_t start = i;
        v = 0;
        while (i < s.size() && i - start < static_cast<size_t>(maxDigits) && s[i] >= '0' && s[i] <= '9')
            v = v * 10 + (s[i++] - '0');
        return i > start;
    }
    // Moves the cursor only on a full match, so a caller can try one text after another from the
    // same place. An empty t does not match: otherwise an empty AM text in the settings would fit
    // everything. noCase covers the letters a to z only; other bytes must be equal.
    bool text(std::string_view t, bool noCase) {
        if (t.empty() || s.size() - i < t.size()) return false;
        for (size_t k = 0; k < t.size(); ++k) {
            char a = s[i + k], b = t[k];
            if (noCase && a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
            if (noCase && b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
            if (a != b) return false;
        }
        i += t.size();
        return true;
    }
    // The fraction of a second after the seconds: a separator and 1 to 4 digits.
    bool fraction(char separator, int& f) {
        // A missing fraction is no failure: f is 0 and the cursor stays. The same holds for a
        // separator without a digit after it, which is then left over for the caller to deal with.
        f = 0;
        if (i < s.size() && (s[i] == '.' || s[i] == separator) && i + 1 < s.size() && s[i + 1] >= '0' &&
            s[i + 1] <= '9') {
            ++i;
            int digits = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                // Four digits are kept, and zeros after them do no harm: "2500000" gives 2500,
                // while "25001" is refused.
                if (digits < 4) {
                    f = f * 10 + (s[i] - '0');
                    ++digits;
                } else if (s[i] != '0') {
                    return false; // finer than the engine keeps
                }
                ++i;
            }
            // Brings a short fraction to ten-thousandths: "5" becomes 5000 and "05" becomes 500.
            for (; digits < 4; ++digits)
                f *= 10;
        }
        return true;
    }
};

// What has been read so far, not yet checked for range. Time parts the text does not give count as
// 0; a date part left at 0 is refused by ParseDateTimeText, so a date pattern has to supply year,
// month and day.
struct Parts {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, f = 0;
    int pm = -1; // 0 am, 1 pm, -1 not given
    bool twoDigitYear = false;
};

// Tries `count` names from `first` on, in order, and takes the first that the text at the cursor
// begins with. index counts from 0 and is left alone when none fits.
bool MatchName(Cursor& c, nl_item first, int count, int& index) {
    for (int k = 0; k < count; ++k)
        if (c.text(LangInfo(static_cast<nl_item>(first + k)), true)) {
            index = k;
            return true;
        }
    return false;
}

// Walks the tokens along the text and stops at the first that does not fit; the cursor and p may
// have moved by then. Text left over after the last token is the caller's to judge, since a time
// may follow a date.
bool ParseTokens(Cursor& c, const std::vector<Token>& tokens, Parts& p, const FormatSettings& fs) {
    for (const Token& k : tokens) {
        int v = 0;
        switch (k.kind) {
        case Token::Literal: {
            // Blanks inside a literal are as loose as blanks elsewhere.
            for (char ch : k.literal) {
                if (ch == ' ') {
                    c.skipSpace();
                    continue;
                }
                if (c.end() || c.s[c.i] != ch) return false;
                ++c.i;
            }
            break;
        }
        case Token::Space:
            c.skipSpace();
            break;
        case Token::Year4:
            if (!c.number(4, p.y)) return false;
            break;
        case Token::Year2:
            // Up to four digits, so a full year is accepted under %y too. Only a value below 100
            // is marked for a century: "24" is, "2024" is not.
            if (!c.number(4, v)) return false;
            p.twoDigitYear = v < 100;
            p.y = v;
            break;
        case Token::Month:
            if (!c.number(2, p.mo)) return false;
            break;
        case Token::Day:
            if (!c.number(2, p.d)) return false;
            break;
        case Token::Hour24:
        case Token::Hour12:
            if (!c.number(2, p.h)) return false;
            break;
        case Token::Minute:
            if (!c.number(2, p.mi)) return false;
            break;
        case Token::Second:
            // A fraction may follow the seconds although no pattern asks for it and Render does
            // not write one.
            if (!c.number(2, p.s) || !c.fraction(fs.DecimalSeparator, p.f)) return false;
            break;
        case Token::AmPm:
            // The settings' texts come first, then plain AM and PM, so the English marks are
            // understood under other settings as well.
            if (c.text(fs.TimeAMString, true) || c.text("AM", true))
                p.pm = 0;
            else if (c.text(fs.TimePMString, true) || c.text("PM", true))
                p.pm = 1;
            else
                return false;
            break;
        case Token::MonthAbbr:
        case Token::MonthName:
            // Full names go first: if "Mar" were tried before "March", it would match and leave
            // "ch" over.
            if (!MatchName(c, MON_1, 12, v) && !MatchName(c, ABMON_1, 12, v)) return false;
            p.mo = v + 1;
            break;
        case Token::DayAbbr:
        case Token::DayName:
            // The day name has to be a real one, but it is not compared with the date.
            if (!MatchName(c, DAY_1, 7, v) && !MatchName(c, ABDAY_1, 7, v)) return false;
            break;
        }
    }
    return true;
}

// Reads year-month-day with an optional time, or a time alone, without regard to the settings'
// patterns. Only the shape is checked here; a month of 13 passes and is refused later by
// ParseDateTimeText.
bool ParseIso(std::string_view text, bool wantDate, Parts& p, char separator) {
    Cursor c{text};
    if (wantDate) {
        if (!c.number(4, p.y) || !c.text("-", false) || !c.number(2, p.mo) || !c.text("-", false) ||
            !c.number(2, p.d))
            return false;
        // A date alone is complete and leaves the time at midnight. It also makes sure there is a
        // character to look at in the next line.
        if (c.end()) return true;
        if (c.s[c.i] == 'T' || c.s[c.i] == 't')
            ++c.i;
        else
            c.skipSpace();
    }
    if (!c.number(2, p.h) || !c.text(":", false) || !c.number(2, p.mi)) return false;
    // Seconds may be left out, as in "12:30", but a second colon must have digits after it.
    if (c.text(":", false) && (!c.number(2, p.s) || !c.fraction(separator, p.f))) return false;
    return c.end();
}

} // namespace

// ---------------------------------------------------------------- numbers

char* PutScaled(char* p, int64_t unscaled, int scale, char separator) {
    // Writes unscaled / 10^scale without trailing zeros. scale must lie between 0 and MaxPutScale.
    // -10050 at scale 4 splits into 1 and 0050; dropping the last zero leaves 5 with three digits,
    // so the text is "-1.005".
    if (unscaled == 0) {
        *p++ = '0';
        return p;
    }
    // The magnitude as unsigned, so that INT64_MIN is safe.
    uint64_t mag = static_cast<uint64_t>(unscaled);
    // Negation is done on the unsigned value: for INT64_MIN it gives 2^63, which int64_t cannot
    // hold.
    if (unscaled < 0) {
        *p++ = '-';
        mag = ~mag + 1;
    }
    const uint64_t unit = Pow10U[static_cast<size_t>(scale)];
    uint64_t fraction = mag % unit;
    p = std::to_chars(p, p + 20, mag / unit).ptr;
    if (fraction != 0) {
        int digits = scale;
        // Ends because the fraction is not 0 here. digits goes down along with it and so keeps
        // count of the places to fill.
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        *p++ = separator;
        // Leading zeros of the fraction included.
        for (int i = digits - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        p += digits;
    }
    return p;
}

namespace {

/// The common case of PutDouble without to_chars: a decimal of at most 15
/// significant digits below 10^15, which is what nearly every stored number
/// is; nullptr otherwise.
///
/// Why it is exact: when the double nearest to m * 10^-d (m < 10^15) is v,
/// and v is normal, v lies within half a unit in its last binary place of
/// that decimal, about 1.1e-16 of v, while rounding to 15 significant digits
/// only moves at half a unit of the 15th digit, at least 5e-16 of v. So the
/// 15-digit rounding of v is that decimal, whose digits are those of m.
char* PutShortDecimal(char* p, double v, char separator) {
    static constexpr double Pow10D[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22}; // all exact
    // Expects v to be finite, normal and not zero, as PutDouble sees to.
    const double a = std::fabs(v);
    uint64_t m = 0;
    int d = 0;
    // Looks for the fewest decimals that give v back. For 12.5, d = 0 rounds to 12, which is not
    // v; d = 1 gives 125, and 125 / 10 is v, so m = 125 and d = 1.
    for (;; ++d) {
        if (d == static_cast<int>(std::size(Pow10D))) return nullptr;
        const double scaled = a * Pow10D[d];
        // More than 15 digits before the point of the scaled value cannot be a short decimal, and
        // a larger d only adds to them. 1/3 leaves here at d = 16.
        if (scaled >= 1e15) return nullptr;
        const double rounded = std::nearbyint(scaled);
        // Both operands are exact, so the division is the correctly rounded
        // quotient: equality means v is the double nearest to m * 10^-d.
        if (rounded / Pow10D[d] == a) {
            m = static_cast<uint64_t>(rounded);
            if (m >= Pow10U[15]) return nullptr; // 16 digits: not a case for this
            break;
        }
    }
    char digits[24];
    int k = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    // Has to be worked out before the zeros are cut off: 1200 has k = 4 and exponent 3, and the
    // cut then leaves k = 2.
    const int exponent = k - 1 - d; // of the first digit; at most 14 here
    while (k > 1 && digits[k - 1] == '0')
        --k;
    if (v < 0) *p++ = '-';
    if (exponent >= 0) {
        // Places past the kept digits are the zeros cut off above: "12" with exponent 3 is written
        // as 1200.
        for (int i = 0; i <= exponent; ++i)
            *p++ = i < k ? digits[i] : '0';
        if (k > exponent + 1) {
            *p++ = separator;
            for (int i = exponent + 1; i < k; ++i)
                *p++ = digits[i];
        }
    } else if (exponent >= -4) {
        *p++ = '0';
        *p++ = separator;
        // 0.00025 has the digits "25" and exponent -4, so three zeros follow the separator before
        // them.
        for (int i = 0; i < -exponent - 1; ++i)
            *p++ = '0';
        std::memcpy(p, digits, static_cast<size_t>(k));
        p += k;
    } else {
        *p++ = digits[0];
        if (k > 1) {
            *p++ = separator;
            std::memcpy(p, digits + 1, static_cast<size_t>(k - 1));
            p += k - 1;
        }
        *p++ = 'E';
        *p++ = '-';
        p = std::to_chars(p, p + 4, -exponent).ptr;
    }
    return p;
}

// The separator plays no part here. NaN is tested first, because it would fail v > 0 and come out
// as "-INF"; its sign is not shown.
char* PutSpecial(char* p, double v) {
    const char* t = std::isnan(v) ? "NAN" : v > 0 ? "INF" : "-INF";
    size_t n = std::strlen(t);
    std::memcpy(p, t, n);
    return p + n;
}

} // namespace

// p needs room for NumberTextBytes characters, and no terminator is written. The order of the
// tests matters: zero and the non-finite values must be gone before PutShortDecimal, which could
// not deal with them. A negative zero keeps its sign.
char* PutDouble(char* p, double v, char separator) {
    if (v == 0) {
        if (std::signbit(v)) *p++ = '-';
        *p++ = '0';
        return p;
    }
    if (!std::isfinite(v)) return PutSpecial(p, v);
    if (std::isnormal(v))
        if (char* e = PutShortDecimal(p, v, separator)) return e;
    // Subnormal numbers, which the fast way's proof does not cover, and numbers with more digits
    // end up here: 1/3 gives "0.333333333333333" and 1e15 gives "1E15".
    char* e = std::to_chars(p, p + NumberTextBytes, v, std::chars_format::general, 15).ptr;
    return TidyNumber(p, e, separator);
}

// Works on the float itself: the widened double of 0.1f would show the digits 0.100000001490116,
// while its shortest form is "0.1".
char* PutSingle(char* p, float v, char separator) {
    if (!std::isfinite(v)) return PutSpecial(p, v);
    // Shortest round trip, fixed or exponent as printf's %g would choose:
    // exponent form below 1e-4 and from 1e15 on, as for doubles.
    const float a = std::fabs(v);
    char* e;
    // Zero is kept out of the exponent form, since it too is below 1e-4.
    if (a != 0 && (a < 1e-4f || a >= 1e15f))
        e = std::to_chars(p, p + NumberTextBytes, v, std::chars_format::scientific).ptr;
    else
        e = std::to_chars(p, p + NumberTextBytes, v, std::chars_format::fixed).ptr;
    return TidyNumber(p, e, separator);
}

// ---------------------------------------------------------------- dates

void AppendDate(std::string& out, int32_t days, const FormatSettings& fs) {
    // Both branches give the same text for the ISO pattern; the first only spares the search and
    // the tokens. The 0 passed to Render is midnight.
    if (IsIso(fs.ShortDateFormat, true)) return PutIsoDate(out, days);
    Render(out, Compiled(fs.ShortDateFormat), days, 0, fs);
}

void AppendTime(std::string& out, uint32_t t, const FormatSettings& fs) {
    if (IsIso(fs.LongTimeFormat, false)) return PutIsoTime(out, t);
    // Date tokens in a time pattern show 2000-01-01, as a bare time carries no date.
    Render(out, Compiled(fs.LongTimeFormat), EncodeDate(2000, 1, 1), t, fs);
}

// The date is always written; the time follows only from the first full second on, so 0 to 9999
// ten-thousandths leave the date alone. ParseDateTimeText reads such a text back as midnight.
void AppendTimeStamp(std::string& out, TimeStampValue ts, const FormatSettings& fs) {
    AppendDate(out, ts.date, fs);
    // Midnight shows the date alone (fractions of a second do not count).
    if (ts.time / 10000 != 0) {
        out += ' ';
        AppendTime(out, ts.time, fs);
    }
}

// ---------------------------------------------------------------- fields

// A stored value is little-endian (RowStore's form); bytes missing from a
// short one read as zeros.
template <typename T> static T Stored(std::string_view raw) {
    // Going through a zeroed local array keeps the read inside raw and free of alignment demands.
    // A raw value of the single byte 5 gives 5, and bytes beyond sizeof(T) are ignored.
    char bytes[sizeof(T)] = {};
    std::memcpy(bytes, raw.data(), std::min(sizeof bytes, raw.size()));
    return GetLE<T>(bytes);
}

void AppendHex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const size_t at = out.size();
    // Grows the string once, two characters per byte, and then fills them in place. What out
    // already held stays in front.
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (char c : bytes) {
        // Unsigned, because a char of 0x80 or more may be negative and the shift would then give a
        // negative index.
        auto b = static_cast<unsigned char>(c);
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 15];
    }
}

// The reverse of AppendHex, taking small letters as well: "4a" gives 4 * 16 + 10 = 74. Blanks are
// refused. out is replaced only when every pair was good; an empty text gives no bytes and
// succeeds.
bool ParseHex(std::string_view text, std::string& out) {
    if (text.size() % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes(text.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<char>(hi * 16 + lo);
    }
    out = std::move(bytes);
    return true;
}

// The caller has to deal with null first: RowDecoder::raw returns an empty view for it, which
// would show here as 0 or False.
void AppendStoredText(std::string& out, const FieldDef& def, std::string_view raw, const FormatSettings& fs) {
    char buf[NumberTextBytes];
    switch (def.DataType) {
    case FieldType::String:
        if (def.Octets) {
            AppendHex(out, raw);
            return;
        }
        [[fallthrough]];
    case FieldType::Memo:
    case FieldType::Binary:
        out.append(raw.data(), raw.size());
        return;
    // Both integer types are read as four bytes.
    case FieldType::Smallint:
    case FieldType::Integer:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, Stored<int32_t>(raw)).ptr);
        return;
    case FieldType::LargeInt:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, Stored<int64_t>(raw)).ptr);
        return;
    case FieldType::Float: {
        // Single precision is held as a double too. Narrowing a widened float gives the same float
        // back, so PutSingle sees the original.
        double v = Stored<double>(raw);
        out.append(buf, def.SinglePrecision ? PutSingle(buf, static_cast<float>(v), fs.DecimalSeparator)
                                            : PutDouble(buf, v, fs.DecimalSeparator));
        return;
    }
    case FieldType::Fixed:
        // This type has four decimals whatever def.Scale says; only Decimal goes by the scale.
        out.append(buf, PutScaled(buf, Stored<int64_t>(raw), 4, fs.DecimalSeparator));
        return;
    case FieldType::Decimal:
        AppendDecimal(out, Stored<int64_t>(raw), def.Scale, fs);
        return;
    case FieldType::Date:
        AppendDate(out, Stored<int32_t>(raw), fs);
        return;
    case FieldType::Time:
        AppendTime(out, Stored<uint32_t>(raw), fs);
        return;
    case FieldType::TimeStamp:
        // The first four bytes are the date and the next four the time. substr throws when its
        // start is past the end, so the start is held to the size of a short value.
        AppendTimeStamp(
            out, {Stored<int32_t>(raw), Stored<uint32_t>(raw.substr(std::min<size_t>(4, raw.size())))}, fs);
        return;
    case FieldType::Boolean:
        out += raw.empty() || raw[0] == 0 ? "False" : "True";
        return;
    default:
        return;
    }
}

// The same for a value already in a Variant. Only the field definition knows that a string is
// bytes or a double was a float, so these two cases are settled here; the others do not depend on
// it.
void AppendValueText(std::string& out, const FieldDef& def, const Variant& v, const FormatSettings& fs) {
    if (def.Octets && v.kind() == Variant::Kind::String) {
        AppendHex(out, v.str());
        return;
    }
    if (v.kind() == Variant::Kind::Float && def.SinglePrecision) {
        char buf[NumberTextBytes];
        out.append(buf, PutSingle(buf, static_cast<float>(v.f64()), fs.DecimalSeparator));
        return;
    }
    AppendVariantText(out, v, fs);
}

// ---------------------------------------------------------------- reading

bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    // from_chars takes a "-" but no "+"; one sign at most.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        // Without this, "+-5" would pass as -5 once its plus is gone.
        if (!s.empty() && s.front() == '-') return false;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Refuses an empty text, a number too large for 64 bits, anything after the digits and a value
    // outside lo to hi, both ends included. out is then left as it was.
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParseFloat(std::string_view s, char separator, double& out) {
    // Stands outside the block because s may go on to view it.
    std::string dotted;
    if (separator != '.' && s.find(separator) != std::string_view::npos) {
        dotted.assign(s);
        // With a comma as separator, "1,5" and "1.5" both give 1.5. "1.234,5" turns into "1.234.5"
        // and is refused at the second point, so digit grouping is not understood.
        std::replace(dotted.begin(), dotted.end(), separator, '.');
        s = dotted;
    }
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    // from_chars also takes INF and NAN in either case, so the texts PutSpecial writes can be read
    // back.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
    out = v;
    return true;
}

// Reads a decimal into an integer scaled by 10^scale, without going through a double. "1.5" at
// scale 4 gives 15000; "12.345" at scale 2 gives 1235 when rounding and is refused under Refuse.
// ".5" and "5." are accepted, a sign or point alone is not, and neither blanks nor an exponent
// are.
bool ParseDecimal(std::string_view s, int scale, ExcessDecimals excess, char separator, int64_t& out) {
    size_t i = 0, n = s.size();
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    // The magnitude only grows as digits come, and past 2^64 neither the sign
    // nor rounding brings it back into 64 bits: there the text is refused,
    // long before 128 bits could overflow.
    unsigned __int128 mag = 0;
    const auto limit = static_cast<unsigned __int128>(1) << 64;
    bool digits = false, point = false, roundUp = false;
    int decimals = 0; // digits after the point, those past the scale included
    for (; i < n; ++i) {
        char c = s[i];
        // A second point fails this test and is then refused as a character that is no digit.
        if ((c == '.' || c == separator) && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        digits = true;
        if (point && decimals >= scale) {
            if (c != '0') {
                if (excess == ExcessDecimals::Refuse) return false; // would lose a digit
                // Only the first digit past the scale decides: at scale 0, "0.49" gives 0 and
                // "0.5" gives 1. The sign is applied at the end, so halves round away from zero
                // and "-0.5" gives -1.
                if (decimals == scale && c >= '5') roundUp = true;
            }
            ++decimals;
            continue;
        }
        mag = mag * 10 + static_cast<unsigned>(c - '0');
        if (point) ++decimals;
        if (mag > limit) return false;
    }
    if (!digits) return false;
    // Fills up the decimals not typed. decimals may exceed the scale, hence the min; in that case
    // nothing is multiplied.
    for (int k = std::min(decimals, scale); k < scale; ++k) {
        mag *= 10;
        if (mag > limit) return false;
    }
    if (roundUp) ++mag;
    const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    // Checked after rounding, which may have carried the value over the edge. A negative number
    // may be one larger in magnitude, and the 128-bit negation below turns 2^63 into INT64_MIN.
    if (mag > (neg ? max + 1 : max)) return false;
    out = neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
    return true;
}

// Tries the ISO form first and the settings' patterns second, then checks the ranges. Text in ISO
// form is thus read as such under all settings. out is to be used only when true is returned, as
// its time is set before the date is checked.
bool ParseDateTimeText(std::string_view text, bool wantDate, TimeStampValue& out, const FormatSettings& fs) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    Parts p;
    bool ok = ParseIso(text, wantDate, p, fs.DecimalSeparator);
    if (!ok) {
        // The first attempt may have left numbers behind: "31.01.2024" gets as far as year 31
        // before it fails.
        p = Parts{};
        Cursor c{text};
        if (wantDate) {
            ok = ParseTokens(c, Compiled(fs.ShortDateFormat), p, fs);
            // Whatever follows the date must be a time in the settings' form; a date alone is
            // enough.
            if (ok && !c.end()) {
                c.skipSpace();
                ok = ParseTokens(c, Compiled(fs.LongTimeFormat), p, fs);
            }
        } else {
            ok = ParseTokens(c, Compiled(fs.LongTimeFormat), p, fs);
        }
        ok = ok && c.end();
        // 00 to 49 become 2000 to 2049, and 50 to 99 become 1950 to 1999.
        if (ok && p.twoDigitYear) p.y += p.y < 50 ? 2000 : 1900; // a pattern someone set with %y
    }
    if (!ok) return false;
    if (p.pm >= 0) {
        // Beside AM or PM only 1 to 12 make sense. 12 AM becomes 0, 12 PM stays 12 and 1 PM
        // becomes 13.
        if (p.h < 1 || p.h > 12) return false;
        p.h = p.h % 12 + (p.pm ? 12 : 0);
    }
    if (p.h > 23 || p.mi > 59 || p.s > 59) return false;
    out.time = EncodeTime(p.h, p.mi, p.s, p.f);
    out.date = 0;
    if (wantDate) {
        // The lower limits also catch parts that the pattern did not contain and that are still 0.
        if (p.y < 1 || p.mo < 1 || p.mo > 12 || p.d < 1 || p.d > 31) return false;
        out.date = EncodeDate(p.y, p.mo, p.d);
        int yy, mm, dd;
        DecodeDate(out.date, yy, mm, dd);
        // Encoding and decoding must give the same day back, which refuses one the month does not
        // have, such as 30 February.
        if (yy != p.y || mm != p.mo || dd != p.d) return false;
    }
    return true;
}

} // namespace tabwell
