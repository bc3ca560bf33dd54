// The names, types and value texts of the XML data packet, shared by its
// writer and its reader (SnapshotXmlFields.h).
#include "snapshot/SnapshotXmlFields.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "base/Strings.h"
#include "values/TextForm.h"

namespace tabwell::xml_packet {

// ------------------------------------------------------------------- text

size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    // The caller must pass i below s.size(), as this byte is read without a check. The cast keeps
    // bytes from 0x80 up positive where char is signed.
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // C0 and C1 could only start overlong forms of ASCII, so they are left out here and a two-byte
    // character needs no range check after the loop. Stray continuation bytes and F5 to FF match
    // no branch and return 0.
    if (c >= 0xC2 && c <= 0xDF)
        len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
        len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
        len = 4, cp = c & 0x07;
    else
        return 0;
    if (s.size() - i < len) return 0;
    for (size_t j = 1; j < len; ++j) {
        auto cc = static_cast<unsigned char>(s[i + j]);
        if ((cc & 0xC0) != 0x80) return 0;
        // Each continuation byte adds its low six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would give 0) and UTF-16 surrogates. cp is already
    // overwritten by now, so a caller must look at the length before it uses cp.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    // An F4 lead byte can reach 0x13FFFF, past the end of Unicode, so the upper bound is needed as
    // well as the overlong check.
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

bool IsXmlText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80) { // the common case first
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len = DecodeUtf8(s, i, cp);
        // This must come before the advance below: a length of 0 would leave i in place and the
        // loop would not end.
        if (len == 0) return false;
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        // Surrogates need no test here, since DecodeUtf8 has already refused them.
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        i += len;
    }
    return true;
}

namespace {

// The colon is left out on purpose of the test: a namespace-aware parser would split the name at
// it. A field "a:b" is therefore written "a_x003A_b".
bool IsXmlNameStart(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool IsXmlNameChar(uint32_t c) {
    return IsXmlNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

} // namespace

// Goes through the name a character at a time and copies or escapes each: "2nd" becomes
// "_x0032_nd". The reader runs the same function on each FIELD's name to recognise ROW attributes,
// so a change to the output also changes how packets already written are matched.
std::string RowAttrName(std::string_view name) {
    // An attribute must have some name. This one stays distinct, because a field really called
    // "_x_" comes out as "_x005F_x_".
    if (name.empty()) return "_x_";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        size_t len = DecodeUtf8(name, i, cp);
        if (len == 0) len = 1, cp = static_cast<unsigned char>(name[i]);
        // Only a "_" directly before a lowercase "x" is escaped, so "a_b" stays as it is.
        bool escapeLike = cp == '_' && i + 1 < name.size() && name[i + 1] == 'x';
        bool ok = !escapeLike && (i == 0 ? IsXmlNameStart(cp) : IsXmlNameChar(cp));
        if (ok) {
            out.append(name.substr(i, len));
        } else {
            char buf[16];
            // The longest result, such as "_x0001F600_", is 11 characters and its terminator,
            // which fits buf.
            int n = std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "_x%08X_" : "_x%04X_", cp);
            out.append(buf, static_cast<size_t>(n));
        }
        i += len;
    }
    return out;
}

// ------------------------------------------------------------ field types

XmlType XmlTypeOf(const FieldDef& d) {
    switch (d.DataType) {
    case FieldType::String:
        // OCTETS are bytes: the packet's type for bytes (base64 values), with
        // its width; an "octets" attribute beside it tells a CHAR from a VARCHAR.
        if (d.Octets) return {"bin.hex", nullptr};
        return {"string", d.FixedChar ? "FixedChar" : nullptr};
    case FieldType::Smallint:
        return {"i2", nullptr};
    case FieldType::Integer:
        return {"i4", nullptr};
    case FieldType::LargeInt:
        return {"i8", nullptr};
    case FieldType::Float:
        // FieldTypeOf gives Float for both names; the reader sets SinglePrecision again from the
        // "r4" text itself.
        return {d.SinglePrecision ? "r4" : "r8", nullptr};
    case FieldType::Fixed:
        return {"fixed", nullptr};
    case FieldType::Decimal:
        return {"fixedFMT", nullptr};
    case FieldType::Date:
        return {"date", nullptr};
    case FieldType::Time:
        return {"time", nullptr};
    case FieldType::TimeStamp:
        return {"dateTime", nullptr};
    case FieldType::Memo:
        return {"bin.hex", "Text"};
    case FieldType::Binary:
        // The subtype matters: readField takes a "bin.hex" field for an OCTETS string only when
        // its subtype is empty and an octets attribute is present.
        return {"bin.hex", "Binary"};
    case FieldType::Boolean:
        return {"boolean", nullptr};
    default:
        return {nullptr, nullptr};
    }
}

FieldType FieldTypeOf(std::string_view type, std::string_view sub, int decimals, bool& fixedChar) {
    auto is = [](std::string_view a, std::string_view b) { return SameText(a, b); };
    // Cleared on every call, so the caller never keeps an earlier field's value.
    fixedChar = false;
    if (is(type, "string") || is(type, "string.uni")) {
        fixedChar = is(sub, "FixedChar");
        return FieldType::String;
    }
    // Unsigned types take the next wider signed type where their own width would be too small: 255
    // fits a Smallint, 65535 needs an Integer and 4294967295 a LargeInt.
    if (is(type, "i1") || is(type, "ui1") || is(type, "i2")) return FieldType::Smallint;
    if (is(type, "ui2") || is(type, "i4")) return FieldType::Integer;
    if (is(type, "ui4") || is(type, "i8")) return FieldType::LargeInt;
    if (is(type, "r8") || is(type, "r4")) return FieldType::Float;
    // "fixed" is the engine's 4-decimal fixed point; more decimals need the exact type.
    if (is(type, "fixed")) return decimals <= 4 ? FieldType::Fixed : FieldType::Decimal;
    if (is(type, "fixedFMT")) return FieldType::Decimal;
    if (is(type, "date")) return FieldType::Date;
    if (is(type, "time")) return FieldType::Time;
    if (is(type, "dateTime") || is(type, "SQLdateTime")) return FieldType::TimeStamp;
    if (is(type, "boolean")) return FieldType::Boolean;
    if (is(type, "bin.hex")) {
        if (is(sub, "Text") || is(sub, "WideText") || is(sub, "Formatted") || is(sub, "HMemo"))
            return FieldType::Memo;
        // Any other subtype, or none, is read as bytes.
        return FieldType::Binary;
    }
    return FieldType::Unknown;
}

// ------------------------------------------------------------ value texts

namespace {

// Writes exactly two digits and no terminator; v must be from 0 to 99.
char* Put2(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

} // namespace

char* PutDate(char* p, int32_t days) {
    int y, m, d;
    DecodeDate(days, y, m, d);
    // The year goes out in two halves, 2024 as "20" and "24".
    p = Put2(p, (y / 100) % 100);
    p = Put2(p, y % 100);
    p = Put2(p, m);
    return Put2(p, d);
}

char* PutTime(char* p, uint32_t t) {
    int h, m, s, f;
    DecodeTime(t, h, m, s, f);
    p = Put2(p, h);
    *p++ = ':';
    p = Put2(p, m);
    *p++ = ':';
    p = Put2(p, s);
    *p++ = static_cast<char>('0' + f / 1000);
    *p++ = static_cast<char>('0' + (f / 100) % 10);
    *p++ = static_cast<char>('0' + (f / 10) % 10);
    // With f in 1/10000 s, 1230 is written "123" and 1234 "1234". The first three digits are
    // written even when zero, because ParseTimePart takes only three or four digits after the
    // seconds when there is no point.
    if (f % 10) *p++ = static_cast<char>('0' + f % 10);
    return p;
}

size_t FixedTextRoom(const FieldDef& d) {
    // max keeps a negative scale from turning into a huge size_t. A scale of 10 gives 58 bytes.
    return kMaxNumberText +
           (d.DataType == FieldType::Decimal ? static_cast<size_t>(std::max(d.Scale, 0)) : 0);
}

namespace {

bool Digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
// The characters must have passed Digits first. Callers pass at most four, so v cannot overflow.
int Num(const char* s, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v * 10 + (s[i] - '0');
    return v;
}

/// yyyymmdd, or yyyy-mm-dd / yyyy/mm/dd; takes the date from the front of s.
bool ParseDatePart(std::string_view& s, int32_t& days) {
    int y, m, d;
    const char* p = s.data();
    // The length test has to come first, as it guards p[4] and p[7]. Both separators must be the
    // same, so "2024-03/05" is refused.
    if (s.size() >= 10 && (p[4] == '-' || p[4] == '/') && p[7] == p[4] && Digits(p, 4) && Digits(p + 5, 2) &&
        Digits(p + 8, 2)) {
        y = Num(p, 4), m = Num(p + 5, 2), d = Num(p + 8, 2);
        s.remove_prefix(10);
    } else if (s.size() >= 8 && Digits(p, 8)) {
        y = Num(p, 4), m = Num(p + 4, 2), d = Num(p + 6, 2);
        s.remove_prefix(8);
    } else {
        return false;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The month is checked before it indexes kDays. The bool adds one day to February in a leap
    // year: 29 February passes for 2024 but not for 1900. s has already moved past the date here,
    // so callers must give up on false.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap)) return false;
    days = EncodeDate(y, m, d);
    return true;
}

/// hh:nn[:ss[zzz[z] | .f...]], the whole of s.
bool ParseTimePart(std::string_view s, uint32_t& t) {
    const char* p = s.data();
    if (s.size() < 5 || !Digits(p, 2) || p[2] != ':' || !Digits(p + 3, 2)) return false;
    int h = Num(p, 2), mi = Num(p + 3, 2), sec = 0, frac = 0;
    s.remove_prefix(5);
    if (!s.empty()) {
        p = s.data();
        if (s.size() < 3 || p[0] != ':' || !Digits(p + 1, 2)) return false;
        sec = Num(p + 1, 2);
        s.remove_prefix(3);
        p = s.data();
        size_t rest = s.size();
        if (rest && *p == '.') { // a decimal fraction of the second
            ++p;
            --rest;
            if (rest == 0 || rest > 4 || !Digits(p, rest)) return false;
            frac = Num(p, rest);
            // Scales the fraction to 1/10000 s: ".5" gives 5, then 5000.
            for (size_t k = rest; k < 4; ++k)
                frac *= 10;
        } else if (rest == 3 || rest == 4) { // zzz milliseconds (z: a tenth of one)
            if (!Digits(p, rest)) return false;
            // "250" means 250 ms and becomes 2500; "2505" is already in 1/10000 s.
            frac = Num(p, rest) * (rest == 3 ? 10 : 1);
        } else if (rest != 0) {
            return false;
        }
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    t = EncodeTime(h, mi, sec, frac);
    return true;
}

bool ParseBool(std::string_view v, bool& out) {
    // The comma operator sets out and then returns true. A text that is neither value leaves out
    // untouched.
    if (SameText(v, "true") || v == "1") return out = true, true;
    if (SameText(v, "false") || v == "0") return out = false, true;
    return false;
}

} // namespace

bool PutFixedFromText(RowEncoder& enc, size_t field, const FieldDef& d, std::string_view s) {
    int64_t x = 0;
    switch (d.DataType) {
    case FieldType::Smallint:
        // The range is enforced here, because a Smallint is stored through putInt32 just like an
        // Integer.
        if (!ParseIntAttr(s, INT16_MIN, INT16_MAX, x)) return false;
        enc.putInt32(field, static_cast<int32_t>(x));
        return true;
    case FieldType::Integer:
        if (!ParseIntAttr(s, INT32_MIN, INT32_MAX, x)) return false;
        enc.putInt32(field, static_cast<int32_t>(x));
        return true;
    case FieldType::LargeInt:
        if (!ParseIntAttr(s, INT64_MIN, INT64_MAX, x)) return false;
        enc.putInt64(field, x);
        return true;
    case FieldType::Float: {
        double f = 0;
        if (!ParseFloat(s, '.', f)) return false;
        // A FLOAT field's text is the float's shortest; it holds that float.
        if (d.SinglePrecision && std::isfinite(f)) f = static_cast<double>(static_cast<float>(f));
        enc.putDouble(field, f);
        return true;
    }
    // A packet's value with more decimals than its field holds is refused,
    // not rounded: a file read back holds what was written.
    case FieldType::Fixed:
        // The value is kept as an integer scaled by 10000, so "12.5" is stored as 125000;
        // PutFixedText writes it back with the same scale of 4.
        if (!ParseDecimal(s, 4, ExcessDecimals::Refuse, '.', x)) return false;
        enc.putInt64(field, x);
        return true;
    case FieldType::Decimal:
        if (!ParseDecimal(s, d.Scale, ExcessDecimals::Refuse, '.', x)) return false;
        enc.putInt64(field, x);
        return true;
    case FieldType::Date: {
        int32_t days = 0;
        // ParseDatePart takes only the front of s, so whatever is left, such as a time, makes the
        // text invalid for a Date.
        if (!ParseDatePart(s, days) || !s.empty()) return false;
        enc.putInt32(field, days);
        return true;
    }
    case FieldType::Time: {
        uint32_t t = 0;
        if (!ParseTimePart(s, t)) return false;
        // The cast only carries the bits through putInt32; PutFixedText reads them back as
        // uint32_t.
        enc.putInt32(field, static_cast<int32_t>(t));
        return true;
    }
    case FieldType::TimeStamp: {
        TimeStampValue ts;
        if (!ParseDatePart(s, ts.date)) return false;
        if (!s.empty()) {
            if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') return false;
            // A separator with nothing after it, as in "20240305T", fails here because
            // ParseTimePart needs at least "hh:nn".
            if (!ParseTimePart(s.substr(1), ts.time)) return false;
        }
        enc.putTimeStamp(field, ts);
        return true;
    }
    case FieldType::Boolean: {
        bool b = false;
        if (!ParseBool(s, b)) return false;
        enc.putBool(field, b);
        return true;
    }
    // Text and byte fields end here; the reader's putValue stores those itself before it would
    // call this function.
    default:
        return false;
    }
}

bool ParseIntAttr(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    // This reader has always dropped a "+" and let the rest be read as a
    // signed number, so "+-5" reads as -5, where ParseInt takes one sign at
    // most; kept, so that a packet reads as it always did.
    if (s.starts_with("+-")) s.remove_prefix(1);
    return ParseInt(s, lo, hi, out);
}

bool AttrTrue(std::string_view v) {
    // The text is not trimmed, and anything else, an empty value included, counts as no rather
    // than as an error.
    return SameText(v, "true") || v == "1" || SameText(v, "yes");
}

} // namespace tabwell::xml_packet
