// Dates, times and time stamps as text, in the settings' forms.
#include "values/TextDates.h"

#include <array>
#include <charconv>

#include "values/DatePatterns.h"

namespace tabwell {

namespace date_pattern {

namespace {

// Turns a strftime-like pattern into tokens once, so that Render need not look at % signs again.
// Neighbouring literal characters gather in one token: "%d.%m.%Y" gives Day, ".", Month, "." and
// Year4. A pattern with nothing in it gives no tokens.
std::vector<Token> Compile(const std::string& pattern) {
    std::vector<Token> out;
    auto literal = [&](char c) {
        // A run of blanks becomes one Space token, so two blanks in a pattern are written as one.
        if (c == ' ') {
            if (out.empty() || out.back().kind != Token::Space) out.push_back({Token::Space, true, {}});
            return;
        }
        if (out.empty() || out.back().kind != Token::Literal) out.push_back({Token::Literal, true, {}});
        out.back().literal += c;
    };
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // A % that ends the pattern has no letter after it and stands for itself; the test also
        // keeps the ++i below inside the string.
        if (c != '%' || i + 1 == pattern.size()) {
            literal(c);
            continue;
        }
        bool pad = true;
        char f = pattern[++i];
        // A "-" or "_" after the % drops the leading zero: "%-d" writes 5, not 05. It matters only
        // to the cases below that pass pad on, so "%-Y" is the same as "%Y".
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
            // The letter stays and the % goes: "%%" gives "%", and "%q" gives "q".
            literal(f);
            break; // "%%" and what has no meaning here
        }
    }
    return out;
}

} // namespace

// The patterns are few and change only with the settings: the last ones
// compiled are kept per thread and found by their text.
const std::vector<Token>& Compiled(const std::string& pattern) {
    struct Entry {
        std::string pattern;
        std::vector<Token> tokens;
    };
    // One cache per thread needs no lock. The slots are refilled in turn, whichever was used last,
    // so a later call with a new pattern may overwrite the tokens handed out here: use them up
    // before calling again.
    thread_local std::array<Entry, 4> cache;
    thread_local size_t next = 0;
    for (auto& e : cache)
        if (!e.tokens.empty() && e.pattern == pattern) return e.tokens;
    Entry& e = cache[next++ % cache.size()];
    e.pattern = pattern;
    e.tokens = Compile(pattern);
    // An empty token list marks a slot not yet filled. A pattern without tokens gets an empty
    // literal, which writes nothing, so that it too is found next time.
    if (e.tokens.empty()) e.tokens.push_back({Token::Literal, true, {}});
    return e.tokens;
}

// The text follows the LC_TIME locale, and nl_langinfo may reuse its buffer, so copy it before the
// next call, as Render does by appending it at once.
const char* LangInfo(nl_item item) {
    const char* s = nl_langinfo(item);
    return s ? s : "";
}

} // namespace date_pattern

namespace {

using date_pattern::Compiled;
using date_pattern::LangInfo;
using date_pattern::Token;

// Meant for 0 to 99: 7 gives "07" with pad and "7" without. Hundreds are dropped, and a negative
// number would not come out as digits.
void Put2(std::string& out, int v, bool pad) {
    if (v >= 10 || pad) out += static_cast<char>('0' + (v / 10) % 10);
    out += static_cast<char>('0' + v % 10);
}

// At least four digits, the sign not counted: 33 gives "0033", -44 gives "-0044", and 12345 keeps
// its five.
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

// Writes what `tokens` ask for of a date and time. Fractions of a second are
// not shown, as the long time form never showed them; they are read back.
void Render(std::string& out, const std::vector<Token>& tokens, int32_t days, uint32_t t,
            const FormatSettings& fs) {
    int y = 0, mo = 1, d = 1, h, mi, s, f;
    DecodeTime(t, h, mi, s, f);
    bool dateKnown = false;
    // Decodes the date at the first token that needs it and keeps the result, so a pattern of time
    // tokens alone does without.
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
            // The remainder of a negative year is negative; adding 100 brings it back to 0 to 99,
            // so year -1 shows 99.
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
            // Hours 0 and 12 both show as 12, and 13 as 1.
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
            // Day 40587 is 1970-01-01, a Thursday, which is 4 when Sunday (DAY_1) is 0: (0 + 7 +
            // 4) % 7 = 4. The day before gives (-1 + 7 + 4) % 7 = 3; the added 7 keeps earlier
            // dates from giving a negative index.
            int64_t unixDays = static_cast<int64_t>(days) - 40587;
            int wd = static_cast<int>(((unixDays % 7) + 7 + 4) % 7);
            out += LangInfo(static_cast<nl_item>((k.kind == Token::DayAbbr ? ABDAY_1 : DAY_1) + wd));
            break;
        }
        }
    }
}

// Compares the pattern's text, not its meaning: "%F" writes the same as "%Y-%m-%d" but goes
// through the tokens.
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

} // namespace

void AppendDate(std::string& out, int32_t days, const FormatSettings& fs) {
    // The ISO form skips the cache and the tokens. Other patterns are rendered at time 0, so an
    // hour token in a date pattern shows midnight.
    if (IsIso(fs.ShortDateFormat, true)) return PutIsoDate(out, days);
    Render(out, Compiled(fs.ShortDateFormat), days, 0, fs);
}

void AppendTime(std::string& out, uint32_t t, const FormatSettings& fs) {
    if (IsIso(fs.LongTimeFormat, false)) return PutIsoTime(out, t);
    // A time has no date of its own; 2000-01-01 gives a date token in a time pattern a valid day
    // to show.
    Render(out, Compiled(fs.LongTimeFormat), EncodeDate(2000, 1, 1), t, fs);
}

// The time counts ten-thousandths of a second: 9999 is still within the first second and adds
// nothing, while 10000 adds a blank and one second past midnight.
void AppendTimeStamp(std::string& out, TimeStampValue ts, const FormatSettings& fs) {
    AppendDate(out, ts.date, fs);
    // Midnight shows the date alone (fractions of a second do not count).
    if (ts.time / 10000 != 0) {
        out += ' ';
        AppendTime(out, ts.time, fs);
    }
}

} // namespace tabwell
