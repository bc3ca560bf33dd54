// The XML data packet of client-table engines: DATAPACKET > METADATA > FIELDS
// with one FIELD per field, an empty PARAMS, then ROWDATA with one ROW per
// row and one attribute per non-null field.
//
// Written through a libxml2 output buffer, with the library's own attribute
// escaping, and read with its SAX2 push parser, a block at a time: never a
// whole document in memory, and values pass as UTF-8 bytes both ways, with
// no conversion to another encoding.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include "db/ByteOrder.h"
#include "db/Errors.h"
#include "db/Snapshot.h"
#include "db/TextForm.h"

namespace tabwell {

namespace {

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// ------------------------------------------------------------------- text

/// Decodes one UTF-8 character at s[i]; 0 length for malformed UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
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
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}

/// Whether bytes are UTF-8 text that XML 1.0 can carry (no control
/// characters other than tab, line feed and carriage return).
bool IsXmlText(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80) { // the common case first
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len = DecodeUtf8(s, i, cp);
        if (len == 0) return false;
        if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        i += len;
    }
    return true;
}

bool IsNameStart(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool IsNameChar(uint32_t c) {
    return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

/// The attribute name a field's values take in a ROW. A field name that is
/// no XML name (the database allows "$", blanks, a leading digit) has each
/// character that may not stand where it is written as "_xHHHH_", and so has
/// a "_" that would read as the start of such an escape, so distinct field
/// names stay distinct. FIELD's attrname keeps the name itself. `name` is
/// XML text (IsXmlText).
std::string RowAttrName(std::string_view name) {
    if (name.empty()) return "_x_";
    std::string out;
    for (size_t i = 0; i < name.size();) {
        uint32_t cp = 0;
        size_t len = DecodeUtf8(name, i, cp);
        if (len == 0) len = 1, cp = static_cast<unsigned char>(name[i]);
        bool escapeLike = cp == '_' && i + 1 < name.size() && name[i + 1] == 'x';
        bool ok = !escapeLike && (i == 0 ? IsNameStart(cp) : IsNameChar(cp));
        if (ok) {
            out.append(name.substr(i, len));
        } else {
            char buf[16];
            int n = std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "_x%08X_" : "_x%04X_", cp);
            out.append(buf, static_cast<size_t>(n));
        }
        i += len;
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trimmed(std::string_view v) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front()))
        v.remove_prefix(1);
    while (!v.empty() && blank(v.back()))
        v.remove_suffix(1);
    return v;
}

// ------------------------------------------------------------ field types

struct XmlType {
    const char* fieldType;
    const char* subType;
};

XmlType XmlTypeOf(const FieldDef& d) {
    switch (d.DataType) {
    case FieldType::String:
        return {"string", d.FixedChar ? "FixedChar" : nullptr};
    case FieldType::Smallint:
        return {"i2", nullptr};
    case FieldType::Integer:
        return {"i4", nullptr};
    case FieldType::LargeInt:
        return {"i8", nullptr};
    case FieldType::Float:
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
        return {"bin.hex", "Binary"};
    case FieldType::Boolean:
        return {"boolean", nullptr};
    default:
        return {nullptr, nullptr};
    }
}

/// The field type a packet's fieldtype and SUBTYPE stand for; Unknown when none.
FieldType FieldTypeOf(std::string_view type, std::string_view sub, int decimals, bool& fixedChar) {
    auto is = [](std::string_view a, std::string_view b) { return EqualsNoCase(a, b); };
    fixedChar = false;
    if (is(type, "string") || is(type, "string.uni")) {
        fixedChar = is(sub, "FixedChar");
        return FieldType::String;
    }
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
        return FieldType::Binary;
    }
    return FieldType::Unknown;
}

// ------------------------------------------------------------ value texts

char* Put2(char* p, int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}

// yyyymmdd
char* PutDate(char* p, int32_t days) {
    int y, m, d;
    DecodeDate(days, y, m, d);
    p = Put2(p, (y / 100) % 100);
    p = Put2(p, y % 100);
    p = Put2(p, m);
    return Put2(p, d);
}

// hh:nn:sszzz, and the tenth of a millisecond after it when it is not zero,
// so the database's 1/10000 s survive a round trip.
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
    if (f % 10) *p++ = static_cast<char>('0' + f % 10);
    return p;
}

bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
}

bool ParseFloat(std::string_view s, double& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

/// "-12.345" at `scale` decimals; false when it has more non-zero decimals
/// than the scale holds or does not fit 64 bits.
bool ParseDecimal(std::string_view s, int scale, int64_t& out) {
    size_t i = 0, n = s.size();
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    unsigned __int128 mag = 0;
    const auto limit = static_cast<unsigned __int128>(1) << 64;
    bool digits = false, dot = false;
    int decimals = 0;
    for (; i < n; ++i) {
        char c = s[i];
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') return false;
        digits = true;
        if (dot) {
            if (decimals == scale) {
                if (c != '0') return false; // would lose a digit
                continue;
            }
            ++decimals;
        }
        mag = mag * 10 + static_cast<unsigned>(c - '0');
        if (mag > limit) return false;
    }
    if (!digits) return false;
    for (; decimals < scale; ++decimals) {
        mag *= 10;
        if (mag > limit) return false;
    }
    const auto max = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max());
    if (neg) {
        if (mag > max + 1) return false;
        out = static_cast<int64_t>(-static_cast<__int128>(mag));
    } else {
        if (mag > max) return false;
        out = static_cast<int64_t>(mag);
    }
    return true;
}

bool Digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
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
            for (size_t k = rest; k < 4; ++k)
                frac *= 10;
        } else if (rest == 3 || rest == 4) { // zzz milliseconds (z: a tenth of one)
            if (!Digits(p, rest)) return false;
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
    if (EqualsNoCase(v, "true") || v == "1") return out = true, true;
    if (EqualsNoCase(v, "false") || v == "0") return out = false, true;
    return false;
}

bool AttrTrue(std::string_view v) {
    return EqualsNoCase(v, "true") || v == "1" || EqualsNoCase(v, "yes");
}

} // namespace

// ---------------------------------------------------------------------- write

namespace {

/// libxml2's output goes to the sink; an exception from the sink is kept
/// (it must not cross the C library) and rethrown after the writer stops.
struct OutputContext {
    ByteSink* sink;
    std::exception_ptr error;
};

int WriteToSink(void* ctx, const char* buf, int len) {
    auto* c = static_cast<OutputContext*>(ctx);
    if (c->error) return -1;
    try {
        c->sink->write(buf, static_cast<size_t>(len));
    } catch (...) {
        c->error = std::current_exception();
        return -1;
    }
    return len;
}
int CloseSink(void*) {
    return 0;
}

/// How each byte of a text stands in an attribute value: as it is, escaped
/// (quote, markup, and the white space an attribute value would fold), not
/// at all (control characters XML 1.0 cannot carry), or as the start of a
/// multi-byte UTF-8 character that needs checking.
enum : unsigned char { kPlain, kEscape, kControl, kMultiByte };

constexpr auto kByteClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c)
        t[c] = kControl;
    for (int c = 0x80; c < 0x100; ++c)
        t[c] = kMultiByte;
    for (unsigned char c : {'\t', '\n', '\r', '"', '<', '>', '&'})
        t[c] = kEscape;
    return t;
}();

enum class TextKind { Plain, NeedsEscape, NotXml };

/// IsXmlText and whether the text needs escaping, in one pass.
TextKind ClassifyText(std::string_view s) {
    bool escape = false;
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0, n = s.size(); i < n;) {
        switch (kByteClass[u[i]]) {
        case kPlain:
            ++i;
            continue;
        case kEscape:
            escape = true;
            ++i;
            continue;
        case kControl:
            return TextKind::NotXml;
        default: {
            uint32_t cp;
            size_t len = DecodeUtf8(s, i, cp);
            if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) return TextKind::NotXml;
            i += len;
        }
        }
    }
    return escape ? TextKind::NeedsEscape : TextKind::Plain;
}

/// Writes the packet through a libxml2 output buffer. Markup and values are
/// gathered a batch at a time (one call into the library per batch rather
/// than several per attribute); a value with characters that need escaping
/// is escaped by libxml2's own attribute serializer, so the file reads
/// exactly as the library's writers would write it.
class PacketWriter {
public:
    explicit PacketWriter(ByteSink& sink) : ctx_{&sink, nullptr}, buf_(kBatch + kSlack) {
        InitLibxml();
        out_.reset(xmlOutputBufferCreateIO(WriteToSink, CloseSink, &ctx_, nullptr));
        // The serializer leaves UTF-8 as it is for a document that declares
        // an encoding (and writes character references otherwise); this empty
        // document only carries that declaration.
        doc_.reset(xmlNewDoc(X("1.0")));
        escaped_.reset(xmlBufferCreate());
        if (!out_ || !doc_ || !escaped_) throw std::bad_alloc();
        doc_->encoding = xmlStrdup(X("UTF-8"));
        if (!doc_->encoding) throw std::bad_alloc();
    }

    /// `p`, the end of what is gathered so far, with room for `n` more bytes
    /// after it; what is gathered may go out first to make the room.
    char* extend(char* p, size_t n) {
        if (static_cast<size_t>(buf_.data() + buf_.size() - p) >= n) return p;
        used_ = static_cast<size_t>(p - buf_.data());
        flush();
        if (n > buf_.size()) buf_.resize(n);
        return buf_.data();
    }
    /// Takes what is gathered up to `end` (a pointer from extend()).
    void commit(const char* end) {
        used_ = static_cast<size_t>(end - buf_.data());
        if (used_ >= kBatch) flush();
    }
    char* cursor() { return buf_.data() + used_; }
    void raw(std::string_view s) {
        char* p = extend(cursor(), s.size());
        commit(std::copy(s.begin(), s.end(), p));
    }
    /// A value that is XML text (ClassifyText), escaped as needed; valid
    /// until the next call.
    std::string_view escaped(std::string_view v, TextKind kind) {
        if (kind == TextKind::Plain) return v;
        scratch_.assign(v);
        xmlBufferEmpty(escaped_.get());
        xmlAttrSerializeTxtContent(escaped_.get(), doc_.get(), nullptr, X(scratch_.c_str()));
        return {reinterpret_cast<const char*>(xmlBufferContent(escaped_.get())),
                static_cast<size_t>(xmlBufferLength(escaped_.get()))};
    }
    /// A whole attribute of text that may need escaping, outside the rows.
    void attr(std::string_view name, std::string_view v) {
        TextKind kind = ClassifyText(v);
        if (kind == TextKind::NotXml) throw TabwellError("Writing the XML form failed");
        std::string_view text = escaped(v, kind);
        char* p = extend(cursor(), name.size() + 4 + text.size());
        *p++ = ' ';
        p = std::copy(name.begin(), name.end(), p);
        *p++ = '=';
        *p++ = '"';
        p = std::copy(text.begin(), text.end(), p);
        *p++ = '"';
        commit(p);
    }
    void finish() {
        flush();
        check(xmlOutputBufferFlush(out_.get()));
        // Closing reports the bytes written as an int, which a large file
        // overflows: only a failure kept from the sink counts here.
        xmlOutputBufferClose(out_.release());
        check(0);
    }

private:
    // What is gathered goes out once it reaches kBatch; the slack lets most
    // rows that start before that point end in the same buffer.
    static constexpr size_t kBatch = 1u << 16;
    static constexpr size_t kSlack = 1u << 12;
    struct Deleter {
        void operator()(xmlOutputBuffer* p) const { xmlOutputBufferClose(p); }
        void operator()(xmlDoc* p) const { xmlFreeDoc(p); }
        void operator()(xmlBuffer* p) const { xmlBufferFree(p); }
    };

    void flush() {
        if (!used_) return;
        int rc = xmlOutputBufferWrite(out_.get(), static_cast<int>(used_), buf_.data());
        used_ = 0;
        check(rc);
    }
    void check(int rc) {
        if (ctx_.error) std::rethrow_exception(ctx_.error);
        if (rc < 0) throw TabwellError("Writing the XML form failed");
    }

    OutputContext ctx_;
    // Declared after ctx_, so the buffer closes (and writes out) before it goes.
    std::unique_ptr<xmlOutputBuffer, Deleter> out_;
    std::unique_ptr<xmlDoc, Deleter> doc_;
    std::unique_ptr<xmlBuffer, Deleter> escaped_;
    std::vector<char> buf_;
    size_t used_ = 0;
    std::string scratch_;
};

/// The most text a fixed-width value takes (a double's shortest form, a
/// 64-bit integer, a timestamp), with room to spare; a decimal takes up to
/// its scale in zeros besides.
constexpr size_t kMaxNumberText = 48;

} // namespace

void WriteXmlSnapshot(const std::vector<FieldDef>& defs, const RowStore& rows, ByteSink& out) {
    const size_t n = defs.size();
    // ' NAME="' for each field, and the most text a fixed-width value of it takes.
    std::vector<std::string> prefixes(n);
    std::vector<size_t> room(n);
    std::set<std::string> seen;
    for (size_t i = 0; i < n; ++i) {
        if (!IsXmlText(defs[i].Name))
            throw TabwellError("Field name '" + defs[i].Name + "' cannot be written in the XML form");
        std::string attr = RowAttrName(defs[i].Name);
        if (!seen.insert(attr).second)
            throw TabwellError("Field name '" + defs[i].Name +
                               "' occurs twice; the XML form needs distinct field names");
        if (!XmlTypeOf(defs[i]).fieldType)
            throw TabwellError("Field '" + defs[i].Name + "' has a type the XML form cannot hold");
        prefixes[i] = " " + attr + "=\"";
        room[i] =
            prefixes[i].size() + 1 + kMaxNumberText +
            (defs[i].DataType == FieldType::Decimal ? static_cast<size_t>(std::max(defs[i].Scale, 0)) : 0);
    }

    PacketWriter w(out);
    // One line per element keeps the file readable and diffable without the
    // cost of indentation.
    w.raw("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<DATAPACKET Version=\"2.0\">\n"
          "<METADATA>\n");
    w.raw(n ? "<FIELDS>\n" : "<FIELDS/>\n");
    for (const FieldDef& d : defs) {
        XmlType t = XmlTypeOf(d);
        w.raw("<FIELD");
        w.attr("attrname", d.Name);
        w.attr("fieldtype", t.fieldType);
        if (t.subType) w.attr("SUBTYPE", t.subType);
        if (d.DataType == FieldType::Fixed || d.DataType == FieldType::Decimal) {
            w.attr("DECIMALS", std::to_string(d.Scale));
            if (d.Precision) w.attr("WIDTH", std::to_string(d.Precision));
        } else if (d.DataType == FieldType::String || d.Size) {
            w.attr("WIDTH", std::to_string(d.Size));
        }
        if (d.Required) w.attr("required", "true");
        if (d.ReadOnly) w.attr("readonly", "true");
        // An ARRAY column's elements travel as the text of a read-only memo.
        if (d.Array) w.attr("array", "true");
        w.raw("/>\n");
    }
    if (n) w.raw("</FIELDS>\n");
    w.raw("<PARAMS/>\n"
          "</METADATA>\n");
    w.raw(rows.size() ? "<ROWDATA>\n" : "<ROWDATA/>\n");

    const size_t nullBytes = (n + 7) / 8;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string_view row = rows.row(r);
        const char* base = row.data();
        const char* v = base + nullBytes;
        char* p = w.extend(w.cursor(), 4);
        p = std::copy_n("<ROW", 4, p);
        for (size_t i = 0; i < n; ++i) {
            if (static_cast<unsigned char>(base[i / 8]) & (1u << (i % 8))) continue;
            const FieldDef& d = defs[i];
            const std::string& prefix = prefixes[i];
            size_t len = FixedWidth(d.DataType);
            if (!len) {
                uint64_t l = 0;
                for (int shift = 0;; shift += 7) {
                    auto b = static_cast<unsigned char>(*v++);
                    l |= static_cast<uint64_t>(b & 0x7F) << shift;
                    if (!(b & 0x80)) break;
                }
                len = l;
            }
            std::string_view bytes(v, len);
            v += len;
            std::string_view text; // a value of variable length, ready to go out
            QByteArray b64;
            switch (d.DataType) {
            case FieldType::String:
            case FieldType::Memo: {
                TextKind kind = ClassifyText(bytes);
                if (kind == TextKind::NotXml)
                    throw TabwellError("Field '" + d.Name + "' of row " + std::to_string(r + 1) +
                                       " holds text the XML form cannot carry (not UTF-8, or a control "
                                       "character)");
                text = w.escaped(bytes, kind);
                break;
            }
            case FieldType::Binary:
                b64 = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
                text = std::string_view(b64.constData(), static_cast<size_t>(b64.size()));
                break;
            default: {
                const char* x = bytes.data();
                p = w.extend(p, room[i]);
                p = std::copy(prefix.begin(), prefix.end(), p);
                switch (d.DataType) {
                case FieldType::Smallint:
                case FieldType::Integer:
                    p = std::to_chars(p, p + kMaxNumberText, GetLE<int32_t>(x)).ptr;
                    break;
                case FieldType::LargeInt:
                    p = std::to_chars(p, p + kMaxNumberText, GetLE<int64_t>(x)).ptr;
                    break;
                case FieldType::Float: // the shortest text that reads back as the same value
                    if (d.SinglePrecision)
                        p = std::to_chars(p, p + kMaxNumberText, static_cast<float>(GetLE<double>(x))).ptr;
                    else
                        p = std::to_chars(p, p + kMaxNumberText, GetLE<double>(x)).ptr;
                    break;
                case FieldType::Fixed:
                    p = PutScaled(p, GetLE<int64_t>(x), 4, '.');
                    break;
                case FieldType::Decimal:
                    p = PutScaled(p, GetLE<int64_t>(x), d.Scale, '.');
                    break;
                case FieldType::Date:
                    p = PutDate(p, GetLE<int32_t>(x));
                    break;
                case FieldType::Time:
                    p = PutTime(p, GetLE<uint32_t>(x));
                    break;
                case FieldType::TimeStamp:
                    p = PutDate(p, GetLE<int32_t>(x));
                    *p++ = 'T';
                    p = PutTime(p, GetLE<uint32_t>(x + 4));
                    break;
                case FieldType::Boolean:
                    p = *x ? std::copy_n("TRUE", 4, p) : std::copy_n("FALSE", 5, p);
                    break;
                default:
                    break;
                }
                *p++ = '"';
                continue;
            }
            }
            p = w.extend(p, prefix.size() + text.size() + 1);
            p = std::copy(prefix.begin(), prefix.end(), p);
            p = std::copy(text.begin(), text.end(), p);
            *p++ = '"';
        }
        p = w.extend(p, 3);
        p = std::copy_n("/>\n", 3, p);
        w.commit(p);
    }
    if (rows.size()) w.raw("</ROWDATA>\n");
    w.raw("</DATAPACKET>\n");
    w.finish();
}

// ----------------------------------------------------------------------- read

namespace {

constexpr size_t kReadBlock = 1u << 20;

struct ParserDeleter {
    void operator()(xmlParserCtxt* c) const {
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        xmlFreeParserCtxt(c);
    }
};

/// One field of the packet being read, with the names its values may come under.
struct ReadField {
    std::string name;    // attrname
    std::string encoded; // as RowAttrName writes it
};

class XmlPacketReader {
public:
    XmlPacketReader(ByteSource& in, const std::string& fileName) : in_(in), fileName_(fileName) {}

    SnapshotContents read() {
        InitLibxml();
        // Every parse error reaches OnError; the library's own reports to
        // standard error (of encoding errors, say) would only repeat them.
        struct Silenced {
            xmlGenericErrorFunc func = xmlGenericError;
            void* ctx = xmlGenericErrorContext;
            Silenced() { xmlSetGenericErrorFunc(nullptr, Ignore); }
            ~Silenced() { xmlSetGenericErrorFunc(ctx, func); }
            static void Ignore(void*, const char*, ...) {}
        } silenced;
        xmlSAXHandler sax;
        std::memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = OnStart;
        sax.endElementNs = OnEnd;
        sax.serror = OnError;
        // A data packet has no document type: one is refused as soon as it
        // starts, and with no entity or external-subset handlers nothing is
        // declared, fetched or expanded beyond XML's own five entities.
        sax.internalSubset = OnDoctype;

        std::unique_ptr<char[]> buf(new char[kReadBlock]);
        size_t got = in_.read(buf.get(), kReadBlock);
        std::unique_ptr<xmlParserCtxt, ParserDeleter> ctxt(xmlCreatePushParserCtxt(
            &sax, this, buf.get(), static_cast<int>(std::min<size_t>(got, 4)), nullptr));
        if (!ctxt) throw std::bad_alloc();
        ctxt_ = ctxt.get();
        // Large memos and binaries need more than the default limit per value.
        // NOENT hands out "&amp;" in a value as "&" (without it the parser
        // keeps it as "&#38;" for a tree builder); with no entity handlers
        // only XML's own entities exist to be replaced.
        xmlCtxtUseOptions(ctxt_, XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOENT);
        size_t offset = std::min<size_t>(got, 4);
        bool last = got < kReadBlock;
        while (!stopped()) {
            int rc = xmlParseChunk(ctxt_, buf.get() + offset, static_cast<int>(got - offset), last ? 1 : 0);
            if (rc != 0 || last || stopped()) break;
            got = in_.read(buf.get(), kReadBlock);
            offset = 0;
            last = got < kReadBlock;
        }
        if (error_) std::rethrow_exception(error_);
        if (foreign_) throw TabwellError(SnapshotForeignText(fileName_));
        if (!parseError_.empty() || !ctxt_->wellFormed)
            throw invalid(parseError_.empty() ? "it is not well-formed" : parseError_);
        if (!rootSeen_) throw TabwellError(SnapshotForeignText(fileName_));
        if (!haveFields_) throw invalid("it has no field definitions (METADATA/FIELDS)");
        return std::move(out_);
    }

private:
    enum class Kind { Packet, Metadata, Fields, RowData, Other };

    bool stopped() const { return error_ || foreign_ || !parseError_.empty(); }

    TabwellError invalid(const std::string& detail) const {
        return TabwellError("Snapshot file \"" + fileName_ + "\" is not a valid XML data packet: " + detail);
    }

    void stop() { xmlStopParser(ctxt_); }

    // -- SAX callbacks: no exception may leave them into the C library.

    static void OnStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar*, int,
                        const xmlChar**, int nbAttributes, int, const xmlChar** attributes) {
        auto* self = static_cast<XmlPacketReader*>(ctx);
        if (self->stopped()) return;
        try {
            // Rows are nearly all of a packet; their tag, once seen, is known
            // by its pointer into the parser's dictionary.
            if (localname == self->rowTag_ && !prefix && !self->stack_.empty() &&
                self->stack_.back() == Kind::RowData) {
                self->readRow(nbAttributes, attributes);
                self->stack_.push_back(Kind::Other);
                return;
            }
            self->start(Name(localname, prefix, self->elementName_), nbAttributes, attributes);
            if (!prefix && !self->rowTag_ && self->lastWasRow_ && self->inDictionary(localname))
                self->rowTag_ = localname;
        } catch (...) {
            self->error_ = std::current_exception();
            self->stop();
        }
    }

    static void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* self = static_cast<XmlPacketReader*>(ctx);
        if (self->stopped() || self->stack_.empty()) return;
        if (self->stack_.back() == Kind::Fields) self->haveFields_ = true;
        self->stack_.pop_back();
    }

    static void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* self = static_cast<XmlPacketReader*>(ctx);
        if (self->stopped()) return;
        self->parseError_ = "it has a document type declaration, which a data packet does not use";
        self->stop();
    }

    static void OnError(void* ctx, xmlErrorPtr err) {
        auto* self = static_cast<XmlPacketReader*>(ctx);
        // Namespace complaints and warnings do not make a packet unreadable.
        if (!err || err->level != XML_ERR_FATAL || !self->parseError_.empty() || self->stopped()) return;
        std::string msg = err->message ? err->message : "malformed XML";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
            msg.pop_back();
        // At the end of the input with elements still open, the parser's
        // words ("Extra content...") would mislead: the file is cut short.
        if (err->code == XML_ERR_DOCUMENT_END && !self->stack_.empty())
            msg = "the file ends before the packet does (truncated)";
        self->parseError_ =
            "line " + std::to_string(err->line) + ", column " + std::to_string(err->int2) + ": " + msg;
        self->stop();
    }

    /// The name as written: prefix and local name, joined in `buf` when there is a prefix.
    static std::string_view Name(const xmlChar* localname, const xmlChar* prefix, std::string& buf) {
        if (!prefix) return reinterpret_cast<const char*>(localname);
        buf.assign(reinterpret_cast<const char*>(prefix))
            .append(":")
            .append(reinterpret_cast<const char*>(localname));
        return buf;
    }

    struct Attr {
        std::string_view name, value;
    };
    /// Attribute i of an element; its name stays valid until the next call.
    Attr attrAt(const xmlChar** a, int i) {
        const xmlChar** p = a + 5 * i; // localname, prefix, URI, value, end
        auto* v = reinterpret_cast<const char*>(p[3]);
        auto* e = reinterpret_cast<const char*>(p[4]);
        return {Name(p[0], p[1], attrName_), std::string_view(v, static_cast<size_t>(e - v))};
    }

    void start(std::string_view name, int nAttrs, const xmlChar** attrs) {
        lastWasRow_ = false;
        if (stack_.empty()) {
            if (rootSeen_ || !EqualsNoCase(name, "DATAPACKET")) {
                foreign_ = true;
                stop();
                return;
            }
            rootSeen_ = true;
            stack_.push_back(Kind::Packet);
            return;
        }
        Kind parent = stack_.back();
        Kind kind = Kind::Other;
        if (parent == Kind::Packet && EqualsNoCase(name, "METADATA")) {
            kind = Kind::Metadata;
        } else if (parent == Kind::Packet && EqualsNoCase(name, "ROWDATA")) {
            if (!haveFields_) throw invalid("ROWDATA comes before the field definitions");
            kind = Kind::RowData;
        } else if (parent == Kind::Metadata && EqualsNoCase(name, "FIELDS")) {
            if (haveFields_ || inFields_) throw invalid("it defines its fields twice");
            inFields_ = true;
            kind = Kind::Fields;
        } else if (parent == Kind::Fields && EqualsNoCase(name, "FIELD")) {
            readField(nAttrs, attrs);
        } else if (parent == Kind::RowData && EqualsNoCase(name, "ROW")) {
            readRow(nAttrs, attrs);
            lastWasRow_ = true;
        }
        stack_.push_back(kind);
    }

    void readField(int nAttrs, const xmlChar** attrs) {
        std::string_view name, type, sub, width, decimals;
        bool hasName = false, required = false, readOnly = false, hasWidth = false, hasDecimals = false,
             array = false;
        for (int k = 0; k < nAttrs; ++k) {
            Attr a = attrAt(attrs, k);
            if (EqualsNoCase(a.name, "attrname"))
                name = a.value, hasName = true;
            else if (EqualsNoCase(a.name, "fieldtype"))
                type = a.value;
            else if (EqualsNoCase(a.name, "subtype"))
                sub = a.value;
            else if (EqualsNoCase(a.name, "width"))
                width = a.value, hasWidth = true;
            else if (EqualsNoCase(a.name, "decimals"))
                decimals = a.value, hasDecimals = true;
            else if (EqualsNoCase(a.name, "required"))
                required = AttrTrue(a.value);
            else if (EqualsNoCase(a.name, "readonly"))
                readOnly = AttrTrue(a.value);
            else if (EqualsNoCase(a.name, "array"))
                array = AttrTrue(a.value);
        }
        std::string where = "field " + std::to_string(out_.Defs.size() + 1);
        if (!hasName) throw invalid(where + " has no name (attrname)");
        FieldDef d;
        d.Name.assign(name);
        where = "field '" + d.Name + "'";
        auto number = [&](bool present, std::string_view v, const char* what, int64_t max) {
            int64_t x = 0;
            if (present && !ParseInt(Trimmed(v), 0, max, x))
                throw invalid(where + " has an invalid " + what + " '" + std::string(v) + "'");
            return static_cast<int>(x);
        };
        int w = number(hasWidth, width, "WIDTH", std::numeric_limits<int32_t>::max());
        int scale = number(hasDecimals, decimals, "DECIMALS", 18);
        d.DataType = FieldTypeOf(type, sub, scale, d.FixedChar);
        if (d.DataType == FieldType::Unknown)
            throw invalid(where + " has the type '" + std::string(type) + (sub.empty() ? "" : ":") +
                          std::string(sub) + "', which this program cannot read");
        if (d.DataType == FieldType::Fixed || d.DataType == FieldType::Decimal) {
            d.Scale = scale;
            d.Precision = w > 38 ? 0 : w;
        } else {
            d.Size = w;
        }
        d.Required = required;
        d.ReadOnly = readOnly;
        d.SinglePrecision = EqualsNoCase(type, "r4");
        d.Array = array && d.DataType == FieldType::Memo;
        if (d.Array) d.ReadOnly = true;
        fields_.push_back({d.Name, RowAttrName(d.Name)});
        if (EqualsNoCase(d.Name, "RowState")) rowStateIsField_ = true;
        out_.Defs.push_back(std::move(d));
        values_.resize(out_.Defs.size());
        present_.resize(out_.Defs.size());
    }

    /// The field an attribute of a ROW belongs to, or -1. Rows name their
    /// fields in field order, so the search starts after the last hit; names
    /// as this program writes them come first, then names as written by
    /// engines that do not escape them, then either in another letter case.
    long fieldOf(std::string_view an) {
        size_t n = fields_.size();
        if (n == 0) return -1;
        for (size_t k = 0; k < n; ++k) {
            size_t i = (hint_ + k) % n;
            if (an == fields_[i].encoded) return hint_ = (i + 1) % n, static_cast<long>(i);
        }
        for (size_t i = 0; i < n; ++i)
            if (an == fields_[i].name) return static_cast<long>(i);
        for (size_t i = 0; i < n; ++i)
            if (EqualsNoCase(an, fields_[i].encoded) || EqualsNoCase(an, fields_[i].name))
                return static_cast<long>(i);
        return -1;
    }

    /// Whether the parser's dictionary holds `name`: such a pointer stands
    /// for the same name for as long as the parser lives.
    bool inDictionary(const xmlChar* name) const { return xmlDictOwns(ctxt_->dict, name) == 1; }

    /// What a ROW's attribute stands for: a field's index, or one of these.
    static constexpr long kIgnored = -1, kRowState = -2;

    /// The meaning of a ROW's attribute name: the RowState flags, a field
    /// (fieldOf) or nothing. Names come as pointers into the parser's
    /// dictionary, the same pointer for the same name, so each distinct name
    /// is resolved once and then found by its pointer, in the order the rows
    /// list them. That takes the field names as this packet's rows will
    /// always resolve them: when two fields share a name as rows write it,
    /// every attribute takes the long way.
    long attrField(const xmlChar* local, const xmlChar* prefix) {
        const size_t n = names_.size();
        for (size_t j = 0, s = nameNext_; j < n; ++j, ++s) {
            if (s == n) s = 0;
            if (names_[s].local == local && names_[s].prefix == prefix) {
                nameNext_ = s + 1;
                return names_[s].field;
            }
        }
        std::string_view name = Name(local, prefix, attrName_);
        long f = !rowStateIsField_ && EqualsNoCase(name, "RowState") ? kRowState : fieldOf(name);
        if (namesCacheable_ && n < kMaxCachedNames + 4 * fields_.size() && inDictionary(local) &&
            (!prefix || inDictionary(prefix)))
            names_.push_back({local, prefix, f});
        return f;
    }

    void readRow(int nAttrs, const xmlChar** attrs) {
        if (rowNo_ == 0) { // the fields are complete once rows begin
            std::set<std::string_view> encoded;
            namesCacheable_ = true;
            for (const ReadField& f : fields_)
                if (!encoded.insert(f.encoded).second) namesCacheable_ = false;
        }
        ++rowNo_;
        std::fill(present_.begin(), present_.end(), 0);
        int64_t rowState = 0;
        for (int k = 0; k < nAttrs; ++k) {
            const xmlChar** p = attrs + 5 * k; // localname, prefix, URI, value, end
            long i = attrField(p[0], p[1]);
            if (i == kIgnored) continue; // another engine's extra: ignored
            auto* v = reinterpret_cast<const char*>(p[3]);
            std::string_view value(v, static_cast<size_t>(reinterpret_cast<const char*>(p[4]) - v));
            if (i == kRowState) {
                ParseInt(Trimmed(value), 0, INT32_MAX, rowState);
                continue;
            }
            values_[static_cast<size_t>(i)] = value;
            present_[static_cast<size_t>(i)] = 1;
        }
        // An original or deleted version of a changed row is not a row the table shows.
        if (rowState & (1 | 2)) return;
        enc_.begin();
        for (size_t i = 0; i < out_.Defs.size(); ++i) {
            if (!present_[i])
                enc_.setNull(i);
            else
                putValue(i, values_[i]);
        }
        out_.Rows.append(enc_.finish());
    }

    void putValue(size_t i, std::string_view v) {
        const FieldDef& d = out_.Defs[i];
        auto bad = [&]() {
            return invalid("row " + std::to_string(rowNo_) + ", field '" + d.Name + "': '" + std::string(v) +
                           "' is not a valid " + FieldTypeName(d.DataType) + " value");
        };
        if (d.DataType == FieldType::String || d.DataType == FieldType::Memo) {
            enc_.putBytes(i, v); // the parser hands out checked UTF-8
            return;
        }
        if (d.DataType == FieldType::Binary) {
            // Other writers may wrap long base64 lines.
            scratch_.assign(v);
            std::erase_if(scratch_, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
            auto res = QByteArray::fromBase64Encoding(
                QByteArray::fromRawData(scratch_.data(), static_cast<qsizetype>(scratch_.size())),
                QByteArray::AbortOnBase64DecodingErrors);
            if (!res) throw bad();
            enc_.putBytes(i,
                          std::string_view(res.decoded.constData(), static_cast<size_t>(res.decoded.size())));
            return;
        }
        std::string_view s = Trimmed(v);
        if (s.empty()) { // an empty number or date says nothing: null
            enc_.setNull(i);
            return;
        }
        int64_t x = 0;
        switch (d.DataType) {
        case FieldType::Smallint:
            if (!ParseInt(s, INT16_MIN, INT16_MAX, x)) throw bad();
            enc_.putInt32(i, static_cast<int32_t>(x));
            break;
        case FieldType::Integer:
            if (!ParseInt(s, INT32_MIN, INT32_MAX, x)) throw bad();
            enc_.putInt32(i, static_cast<int32_t>(x));
            break;
        case FieldType::LargeInt:
            if (!ParseInt(s, INT64_MIN, INT64_MAX, x)) throw bad();
            enc_.putInt64(i, x);
            break;
        case FieldType::Float: {
            double f = 0;
            if (!ParseFloat(s, f)) throw bad();
            // A FLOAT field's text is the float's shortest; it holds that float.
            if (d.SinglePrecision && std::isfinite(f)) f = static_cast<double>(static_cast<float>(f));
            enc_.putDouble(i, f);
            break;
        }
        case FieldType::Fixed:
            if (!ParseDecimal(s, 4, x)) throw bad();
            enc_.putInt64(i, x);
            break;
        case FieldType::Decimal:
            if (!ParseDecimal(s, d.Scale, x)) throw bad();
            enc_.putInt64(i, x);
            break;
        case FieldType::Date: {
            int32_t days = 0;
            if (!ParseDatePart(s, days) || !s.empty()) throw bad();
            enc_.putInt32(i, days);
            break;
        }
        case FieldType::Time: {
            uint32_t t = 0;
            if (!ParseTimePart(s, t)) throw bad();
            enc_.putInt32(i, static_cast<int32_t>(t));
            break;
        }
        case FieldType::TimeStamp: {
            TimeStampValue ts;
            if (!ParseDatePart(s, ts.date)) throw bad();
            if (!s.empty()) {
                if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') throw bad();
                if (!ParseTimePart(s.substr(1), ts.time)) throw bad();
            }
            enc_.putTimeStamp(i, ts);
            break;
        }
        case FieldType::Boolean: {
            bool b = false;
            if (!ParseBool(s, b)) throw bad();
            enc_.putBool(i, b);
            break;
        }
        default:
            throw bad();
        }
    }

    ByteSource& in_;
    std::string fileName_;
    xmlParserCtxt* ctxt_ = nullptr;
    SnapshotContents out_;
    std::vector<ReadField> fields_;
    std::vector<Kind> stack_;
    std::vector<std::string_view> values_;
    std::vector<char> present_;
    RowEncoder enc_{&out_.Defs};
    std::string scratch_, elementName_, attrName_;
    size_t hint_ = 0;
    struct NameSlot {
        const xmlChar* local;
        const xmlChar* prefix;
        long field;
    };
    // Attribute names resolved so far (attrField), at most this many more
    // than four per field, so that rows full of ever new names stay linear.
    static constexpr size_t kMaxCachedNames = 32;
    std::vector<NameSlot> names_;
    size_t nameNext_ = 0;
    bool namesCacheable_ = false, lastWasRow_ = false;
    const xmlChar* rowTag_ = nullptr;
    uint64_t rowNo_ = 0;
    bool rootSeen_ = false, inFields_ = false, haveFields_ = false, rowStateIsField_ = false,
         foreign_ = false;
    std::exception_ptr error_;
    std::string parseError_;
};

} // namespace

SnapshotContents ReadXmlSnapshot(ByteSource& in, const std::string& fileName) {
    XmlPacketReader reader(in, fileName);
    return reader.read();
}

} // namespace tabwell
