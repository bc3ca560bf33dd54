// Reading texts back into values: integers, floats, decimals, dates and times.
#include "values/TextParse.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "values/DatePatterns.h"

namespace tabwell {

namespace {

using date_pattern::Compiled;
using date_pattern::LangInfo;
using date_pattern::Token;

// A read position over a text it does not own. `i` never passes the end of `s`, which keeps the
// subtraction in text() from wrapping. number() and text() leave `i` in place when they fail, so a
// caller can try an alternative at the same spot.
struct Cursor {
    std::string_view s;
    size_t i = 0;
    bool end() const { return i >= s.size(); }
    void skipSpace() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    // Takes as many digits as are there, up to maxDigits, so fewer also pass. The cap lets fields
    // that touch be split: "19600501" read with 4, 2 and 2 gives 1960, 5 and 1.
    bool number(int maxDigits, int& v) {
        size_t start = i;
        v = 0;
        while (i < s.size() && i - start < static_cast<size_t>(maxDigits) && s[i] >= '0' && s[i] <= '9')
            v = v * 10 + (s[i++] - '0');
        return i > start;
    }
    bool text(std::string_view t, bool noCase) {
        // An empty text counts as no match; otherwise an empty name or AM/PM string would match
        // anywhere without consuming anything.
        if (t.empty() || s.size() - i < t.size()) return false;
        for (size_t k = 0; k < t.size(); ++k) {
            char a = s[i + k], b = t[k];
            // Only ASCII letters are folded; other bytes have to be identical.
            if (noCase && a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
            if (noCase && b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
            if (a != b) return false;
        }
        i += t.size();
        return true;
    }
    // The fraction of a second after the seconds: a separator and 1 to 4 digits.
    bool fraction(char separator, int& f) {
        f = 0;
        // The separator is consumed only when a digit follows it. Otherwise it stays for the next
        // token, and the missing fraction is a success with f = 0.
        if (i < s.size() && (s[i] == '.' || s[i] == separator) && i + 1 < s.size() && s[i + 1] >= '0' &&
            s[i + 1] <= '9') {
            ++i;
            int digits = 0;
            while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                if (digits < 4) {
                    f = f * 10 + (s[i] - '0');
                    ++digits;
                } else if (s[i] != '0') {
                    return false; // finer than the engine keeps
                }
                ++i;
            }
            // Pads to ten-thousandths of a second: ".5" gives 5, then 5000; ".12340" gives 1234,
            // its last zero having been skipped above.
            for (; digits < 4; ++digits)
                f *= 10;
        }
        return true;
    }
};

// What the parsers collect before any range check. Fields the text does not give keep their
// defaults, so a date alone ends up with the time 00:00:00.
struct Parts {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, f = 0;
    int pm = -1; // 0 am, 1 pm, -1 not given
    bool twoDigitYear = false;
};

// Tries `count` consecutive language items from `first`; `index` is 0-based and set only on a
// match.
bool MatchName(Cursor& c, nl_item first, int count, int& index) {
    for (int k = 0; k < count; ++k)
        if (c.text(LangInfo(static_cast<nl_item>(first + k)), true)) {
            index = k;
            return true;
        }
    return false;
}

// Walks the compiled pattern and the text together. It may stop before the end of the text: the
// caller checks for leftovers, or goes on with the time pattern on the same cursor and Parts.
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
            // Up to four digits, so a full year typed for a two-digit pattern is taken as it is;
            // only values below 100 are marked for the century choice in ParseDateTimeText.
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
            if (!c.number(2, p.s) || !c.fraction(fs.DecimalSeparator, p.f)) return false;
            break;
        case Token::AmPm:
            if (c.text(fs.TimeAMString, true) || c.text("AM", true))
                p.pm = 0;
            else if (c.text(fs.TimePMString, true) || c.text("PM", true))
                p.pm = 1;
            else
                return false;
            break;
        case Token::MonthAbbr:
        case Token::MonthName:
            // Full names go first: an abbreviation such as "Mar" would also match the start of
            // "March" and leave "ch" to fail the next token.
            if (!MatchName(c, MON_1, 12, v) && !MatchName(c, ABMON_1, 12, v)) return false;
            p.mo = v + 1;
            break;
        case Token::DayAbbr:
        case Token::DayName:
            // The weekday has to be a known name, but its index is not kept; the date comes from
            // the other tokens.
            if (!MatchName(c, DAY_1, 7, v) && !MatchName(c, ABDAY_1, 7, v)) return false;
            break;
        }
    }
    return true;
}

// Seconds are optional, but a second ":" must be followed by them. On failure `p` may be partly
// filled.
bool ParseIso(std::string_view text, bool wantDate, Parts& p, char separator) {
    Cursor c{text};
    if (wantDate) {
        if (!c.number(4, p.y) || !c.text("-", false) || !c.number(2, p.mo) || !c.text("-", false) ||
            !c.number(2, p.d))
            return false;
        if (c.end()) return true;
        if (c.s[c.i] == 'T' || c.s[c.i] == 't')
            ++c.i;
        else
            c.skipSpace();
    }
    if (!c.number(2, p.h) || !c.text(":", false) || !c.number(2, p.mi)) return false;
    if (c.text(":", false) && (!c.number(2, p.s) || !c.fraction(separator, p.f))) return false;
    return c.end();
}

} // namespace

bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    // from_chars takes a "-" but no "+"; one sign at most.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end check refuses trailing characters, blanks included; an empty text or one beyond 64
    // bits already fails through `ec`. `out` is written only on success.
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool ParseFloat(std::string_view s, char separator, double& out) {
    // Declared outside the block because `s` may point into it until from_chars is done.
    std::string dotted;
    if (separator != '.' && s.find(separator) != std::string_view::npos) {
        dotted.assign(s);
        std::replace(dotted.begin(), dotted.end(), separator, '.');
        s = dotted;
    }
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
    out = v;
    return true;
}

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
        if ((c == '.' || c == separator) && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        digits = true;
        if (point && decimals >= scale) {
            if (c != '0') {
                if (excess == ExcessDecimals::Refuse) return false; // would lose a digit
                // Only the first digit past the scale decides: at scale 2, "-2.345" keeps 234,
                // rounds to 235 and gives -235, while "2.3449" stays 234.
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
    // Fills up the decimals the text left out: "1.5" at scale 3 goes from 15 to 1500. Rounding
    // never meets this loop, as it needs more decimals than the scale.
    for (int k = std::min(decimals, scale); k < scale; ++k) {
        mag *= 10;
        if (mag > limit) return false;
    }
    if (roundUp) ++mag;
    const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    // The negative side reaches one further, so that INT64_MIN can be read; negating in 128 bits
    // keeps that case from overflowing.
    if (mag > (neg ? max + 1 : max)) return false;
    out = neg ? static_cast<int64_t>(-static_cast<__int128>(mag)) : static_cast<int64_t>(mag);
    return true;
}

bool ParseDateTimeText(std::string_view text, bool wantDate, TimeStampValue& out, const FormatSettings& fs) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    Parts p;
    bool ok = ParseIso(text, wantDate, p, fs.DecimalSeparator);
    if (!ok) {
        // Drops whatever the failed ISO attempt left behind, so that it cannot mix with the fields
        // of the settings' forms.
        p = Parts{};
        Cursor c{text};
        if (wantDate) {
            ok = ParseTokens(c, Compiled(fs.ShortDateFormat), p, fs);
            // The time is optional after a date, but anything that follows the date must match the
            // time pattern.
            if (ok && !c.end()) {
                c.skipSpace();
                ok = ParseTokens(c, Compiled(fs.LongTimeFormat), p, fs);
            }
        } else {
            ok = ParseTokens(c, Compiled(fs.LongTimeFormat), p, fs);
        }
        ok = ok && c.end();
        // 49 becomes 2049 and 50 becomes 1950.
        if (ok && p.twoDigitYear) p.y += p.y < 50 ? 2000 : 1900; // a pattern someone set with %y
    }
    if (!ok) return false;
    if (p.pm >= 0) {
        if (p.h < 1 || p.h > 12) return false;
        // 12 AM becomes 0, 12 PM stays 12 and 1 PM becomes 13.
        p.h = p.h % 12 + (p.pm ? 12 : 0);
    }
    if (p.h > 23 || p.mi > 59 || p.s > 59) return false;
    // `out` is written from here on, so a date refused below still leaves it changed.
    out.time = EncodeTime(p.h, p.mi, p.s, p.f);
    out.date = 0;
    if (wantDate) {
        if (p.y < 1 || p.mo < 1 || p.mo > 12 || p.d < 1 || p.d > 31) return false;
        out.date = EncodeDate(p.y, p.mo, p.d);
        int yy, mm, dd;
        DecodeDate(out.date, yy, mm, dd);
        // A day the month lacks, such as 1961-02-29, passes the range test above; comparing the
        // parts after the round trip is what refuses it.
        if (yy != p.y || mm != p.mo || dd != p.d) return false;
    }
    return true;
}

} // namespace tabwell
