// The XML data packet of client-table engines: DATAPACKET > METADATA > FIELDS
// with one FIELD per field, an empty PARAMS, then ROWDATA with one ROW per
// row and one attribute per non-null field. Written and read as a stream
// (QXmlStreamWriter/Reader), never as a whole document in memory.
#include <QByteArray>
#include <QIODevice>
#include <QString>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <set>

#include "db/Errors.h"
#include "db/Snapshot.h"

namespace tabwell {

namespace {

// ------------------------------------------------------------ device adapters

// Qt must not see our exceptions unwind through its frames: the adapters
// keep the first one and report an I/O failure, and the caller rethrows it.
class SinkDevice : public QIODevice {
public:
    explicit SinkDevice(ByteSink& sink) : sink_(sink) { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    std::exception_ptr error;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override {
        if (error) return -1;
        try {
            sink_.write(data, static_cast<size_t>(len));
        } catch (...) {
            error = std::current_exception();
            return -1;
        }
        return len;
    }

private:
    ByteSink& sink_;
};

class SourceDevice : public QIODevice {
public:
    explicit SourceDevice(ByteSource& src) : src_(src) { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    std::exception_ptr error;

protected:
    qint64 writeData(const char*, qint64) override { return -1; }
    qint64 readData(char* data, qint64 maxlen) override {
        if (error) return -1;
        try {
            return static_cast<qint64>(src_.read(data, static_cast<size_t>(maxlen)));
        } catch (...) {
            error = std::current_exception();
            return -1;
        }
    }

private:
    ByteSource& src_;
};

// -------------------------------------------------------------------- helpers

template <typename T> T GetLE(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

/// Decodes UTF-8 into `out` (reusing its storage); false for malformed
/// UTF-8 or a character XML 1.0 cannot carry.
bool Utf8ToXmlText(std::string_view s, QString& out) {
    out.resize(static_cast<qsizetype>(s.size()));
    auto* d = reinterpret_cast<char16_t*>(out.data());
    size_t i = 0, k = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            d[k++] = c;
            ++i;
            continue;
        }
        uint32_t cp;
        size_t len;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (size_t j = 1; j < len; ++j) {
            auto cc = static_cast<unsigned char>(s[i + j]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        if (cp == 0xFFFE || cp == 0xFFFF) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            d[k++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            d[k++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            d[k++] = static_cast<char16_t>(cp);
        }
        i += len;
    }
    out.resize(static_cast<qsizetype>(k));
    return true;
}

/// Encodes UTF-16 as UTF-8 into `out` (reusing its storage); false for a lone surrogate.
bool Utf16ToUtf8(QStringView s, std::string& out) {
    out.resize(static_cast<size_t>(s.size()) * 3);
    char* d = out.data();
    size_t k = 0;
    const char16_t* p = s.utf16();
    qsizetype n = s.size();
    for (qsizetype i = 0; i < n; ++i) {
        uint32_t c = p[i];
        if (c < 0x80) {
            d[k++] = static_cast<char>(c);
        } else if (c < 0x800) {
            d[k++] = static_cast<char>(0xC0 | (c >> 6));
            d[k++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            if (c > 0xDBFF || i + 1 >= n || p[i + 1] < 0xDC00 || p[i + 1] > 0xDFFF) return false;
            uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
            ++i;
            d[k++] = static_cast<char>(0xF0 | (cp >> 18));
            d[k++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            d[k++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            d[k++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            d[k++] = static_cast<char>(0xE0 | (c >> 12));
            d[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            d[k++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(k);
    return true;
}

/// Sets `out` to ASCII text (reusing its storage).
void SetAscii(QString& out, const char* s, size_t n) {
    out.resize(static_cast<qsizetype>(n));
    QChar* d = out.data();
    for (size_t i = 0; i < n; ++i) d[i] = QLatin1Char(s[i]);
}

bool IsNameStart(char16_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD);
}
bool IsNameChar(char16_t c) {
    return IsNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
}

/// The attribute name a field's values take in a ROW. A field name that is
/// no XML name (the database allows "$", blanks, a leading digit) has each
/// character that may not stand where it is written as "_xHHHH_", and so has
/// a "_" that would read as the start of such an escape, so distinct field
/// names stay distinct. FIELD's attrname keeps the name itself.
QString RowAttrName(const QString& name) {
    if (name.isEmpty()) return QStringLiteral("_x_");
    QString out;
    qsizetype n = name.size();
    for (qsizetype i = 0; i < n; ++i) {
        char16_t c = name[i].unicode();
        bool surrogatePair = QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(name[i + 1].unicode());
        bool escapeLike = c == '_' && i + 1 < n && name[i + 1] == QLatin1Char('x');
        bool ok = !surrogatePair && !escapeLike && (i == 0 ? IsNameStart(c) : IsNameChar(c));
        if (ok) {
            out += QChar(c);
            continue;
        }
        uint32_t cp = c;
        if (surrogatePair) cp = QChar::surrogateToUcs4(c, name[++i].unicode());
        char buf[16];
        int len = std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "_x%08X_" : "_x%04X_", cp);
        out += QLatin1StringView(buf, len);
    }
    return out;
}

// Field types as the packet names them: fieldtype and SUBTYPE.
struct XmlType {
    const char* fieldType;
    const char* subType;
};

XmlType XmlTypeOf(const FieldDef& d) {
    switch (d.DataType) {
    case FieldType::String: return {"string", d.FixedChar ? "FixedChar" : nullptr};
    case FieldType::Smallint: return {"i2", nullptr};
    case FieldType::Integer: return {"i4", nullptr};
    case FieldType::LargeInt: return {"i8", nullptr};
    case FieldType::Float: return {"r8", nullptr};
    case FieldType::Fixed: return {"fixed", nullptr};
    case FieldType::Decimal: return {"fixedFMT", nullptr};
    case FieldType::Date: return {"date", nullptr};
    case FieldType::Time: return {"time", nullptr};
    case FieldType::TimeStamp: return {"dateTime", nullptr};
    case FieldType::Memo: return {"bin.hex", "Text"};
    case FieldType::Binary: return {"bin.hex", "Binary"};
    case FieldType::Boolean: return {"boolean", nullptr};
    default: return {nullptr, nullptr};
    }
}

/// The field type a packet's fieldtype and SUBTYPE stand for; Unknown when none.
FieldType FieldTypeOf(QStringView type, QStringView sub, int decimals, bool& fixedChar) {
    auto is = [](QStringView a, const char* b) { return a.compare(QLatin1StringView(b), Qt::CaseInsensitive) == 0; };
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

/// Shortest decimal text of unscaled * 10^-scale with "." (no trailing zeros).
size_t PutDecimal(char* out, int64_t unscaled, int scale) {
    static const FormatSettings dot = [] {
        FormatSettings fs;
        fs.DecimalSeparator = '.';
        return fs;
    }();
    std::string s = FormatDecimal(unscaled, scale, dot);
    std::memcpy(out, s.data(), s.size());
    return s.size();
}

// ------------------------------------------------------------ value parsing

/// Copies ASCII text without surrounding blanks into buf; false when it is
/// not ASCII or too long for any value it could hold.
bool ToAscii(QStringView v, char* buf, size_t cap, size_t& len) {
    v = v.trimmed();
    if (static_cast<size_t>(v.size()) >= cap) return false;
    for (qsizetype i = 0; i < v.size(); ++i) {
        char16_t c = v[i].unicode();
        if (c >= 0x80) return false;
        buf[i] = static_cast<char>(c);
    }
    len = static_cast<size_t>(v.size());
    return true;
}

bool ParseInt(const char* s, size_t n, int64_t lo, int64_t hi, int64_t& out) {
    if (n && *s == '+') ++s, --n;
    auto [end, ec] = std::from_chars(s, s + n, out);
    return ec == std::errc() && end == s + n && out >= lo && out <= hi;
}

bool ParseFloat(const char* s, size_t n, double& out) {
    if (n && *s == '+') ++s, --n;
    auto [end, ec] = std::from_chars(s, s + n, out);
    return ec == std::errc() && end == s + n && n > 0;
}

/// "-12.345" at `scale` decimals; false when it has more non-zero decimals
/// than the scale holds or does not fit 64 bits.
bool ParseDecimal(const char* s, size_t n, int scale, int64_t& out) {
    size_t i = 0;
    bool neg = false;
    if (i < n && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    unsigned __int128 mag = 0;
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
        if (mag > (static_cast<unsigned __int128>(1) << 64)) return false;
    }
    if (!digits) return false;
    for (; decimals < scale; ++decimals) {
        mag *= 10;
        if (mag > (static_cast<unsigned __int128>(1) << 64)) return false;
    }
    if (neg) {
        if (mag > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return false;
        out = static_cast<int64_t>(-static_cast<__int128>(mag));
    } else {
        if (mag > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return false;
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
    for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

/// yyyymmdd, or yyyy-mm-dd / yyyy/mm/dd; consumes the date from the front of s.
bool ParseDatePart(const char*& s, const char* end, int32_t& days) {
    int y, m, d;
    size_t n = static_cast<size_t>(end - s);
    if (n >= 10 && (s[4] == '-' || s[4] == '/') && s[7] == s[4] && Digits(s, 4) && Digits(s + 5, 2) &&
        Digits(s + 8, 2)) {
        y = Num(s, 4), m = Num(s + 5, 2), d = Num(s + 8, 2);
        s += 10;
    } else if (n >= 8 && Digits(s, 8)) {
        y = Num(s, 4), m = Num(s + 4, 2), d = Num(s + 6, 2);
        s += 8;
    } else {
        return false;
    }
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap)) return false;
    days = EncodeDate(y, m, d);
    return true;
}

/// hh:nn[:ss[zzz[z] | .f...]]; consumes the whole rest of s.
bool ParseTimePart(const char* s, const char* end, uint32_t& t) {
    size_t n = static_cast<size_t>(end - s);
    if (n < 5 || !Digits(s, 2) || s[2] != ':' || !Digits(s + 3, 2)) return false;
    int h = Num(s, 2), mi = Num(s + 3, 2), sec = 0, frac = 0;
    s += 5;
    if (s < end) {
        if (end - s < 3 || *s != ':' || !Digits(s + 1, 2)) return false;
        sec = Num(s + 1, 2);
        s += 3;
        size_t rest = static_cast<size_t>(end - s);
        if (rest && *s == '.') { // a decimal fraction of the second
            ++s;
            --rest;
            if (rest == 0 || rest > 4 || !Digits(s, rest)) return false;
            frac = Num(s, rest);
            for (size_t k = rest; k < 4; ++k) frac *= 10;
        } else if (rest == 3 || rest == 4) { // zzz milliseconds (z: tenth of one)
            if (!Digits(s, rest)) return false;
            frac = Num(s, rest) * (rest == 3 ? 10 : 1);
        } else if (rest != 0) {
            return false;
        }
    }
    if (h > 23 || mi > 59 || sec > 59) return false;
    t = EncodeTime(h, mi, sec, frac);
    return true;
}

bool ParseBool(const char* s, size_t n, bool& out) {
    std::string_view v(s, n);
    auto eq = [&](std::string_view w) {
        if (v.size() != w.size()) return false;
        for (size_t i = 0; i < v.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(v[i])) != w[i]) return false;
        return true;
    };
    if (eq("true") || v == "1") return out = true, true;
    if (eq("false") || v == "0") return out = false, true;
    return false;
}

bool AttrTrue(QStringView v) {
    return v.compare(QLatin1StringView("true"), Qt::CaseInsensitive) == 0 || v == QLatin1StringView("1") ||
           v.compare(QLatin1StringView("yes"), Qt::CaseInsensitive) == 0;
}

bool AttrIs(QStringView name, const char* what) {
    return name.compare(QLatin1StringView(what), Qt::CaseInsensitive) == 0;
}

std::string ToStd(QStringView v) {
    std::string s;
    if (!Utf16ToUtf8(v, s)) s = v.toString().toStdString();
    return s;
}

/// One field of the packet being read, with the names its values may come under.
struct ReadField {
    QString name;    // attrname
    QString encoded; // as RowAttrName writes it
};

} // namespace

// ---------------------------------------------------------------------- write

void WriteXmlSnapshot(const std::vector<FieldDef>& defs, const RowStore& rows, ByteSink& out) {
    const size_t n = defs.size();
    std::vector<QString> names(n), attrs(n);
    std::set<QString> seen;
    for (size_t i = 0; i < n; ++i) {
        if (!Utf8ToXmlText(defs[i].Name, names[i]))
            throw TabwellError("Field name '" + defs[i].Name + "' cannot be written in the XML form");
        attrs[i] = RowAttrName(names[i]);
        if (!seen.insert(attrs[i]).second)
            throw TabwellError("Field name '" + defs[i].Name +
                               "' occurs twice; the XML form needs distinct field names");
        if (!XmlTypeOf(defs[i]).fieldType)
            throw TabwellError("Field '" + defs[i].Name + "' has a type the XML form cannot hold");
    }

    SinkDevice dev(out);
    QXmlStreamWriter w(&dev);
    // One line per element keeps the file readable and diffable without
    // the cost of indentation.
    w.setAutoFormatting(true);
    w.setAutoFormattingIndent(0);
    w.writeStartDocument(QStringLiteral("1.0"), true);
    w.writeStartElement(QStringLiteral("DATAPACKET"));
    w.writeAttribute(QStringLiteral("Version"), QStringLiteral("2.0"));
    w.writeStartElement(QStringLiteral("METADATA"));
    w.writeStartElement(QStringLiteral("FIELDS"));
    for (size_t i = 0; i < n; ++i) {
        const FieldDef& d = defs[i];
        XmlType t = XmlTypeOf(d);
        w.writeEmptyElement(QStringLiteral("FIELD"));
        w.writeAttribute(QStringLiteral("attrname"), names[i]);
        w.writeAttribute(QStringLiteral("fieldtype"), QLatin1StringView(t.fieldType));
        if (t.subType) w.writeAttribute(QStringLiteral("SUBTYPE"), QLatin1StringView(t.subType));
        if (d.DataType == FieldType::Fixed || d.DataType == FieldType::Decimal) {
            w.writeAttribute(QStringLiteral("DECIMALS"), QString::number(d.Scale));
            if (d.Precision) w.writeAttribute(QStringLiteral("WIDTH"), QString::number(d.Precision));
        } else if (d.DataType == FieldType::String || d.Size) {
            w.writeAttribute(QStringLiteral("WIDTH"), QString::number(d.Size));
        }
        if (d.Required) w.writeAttribute(QStringLiteral("required"), QStringLiteral("true"));
        if (d.ReadOnly) w.writeAttribute(QStringLiteral("readonly"), QStringLiteral("true"));
    }
    w.writeEndElement(); // FIELDS
    w.writeEmptyElement(QStringLiteral("PARAMS"));
    w.writeEndElement(); // METADATA
    w.writeStartElement(QStringLiteral("ROWDATA"));

    const QString rowTag = QStringLiteral("ROW");
    QString value;
    char buf[64];
    const size_t nullBytes = (n + 7) / 8;
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string_view row = rows.row(r);
        const char* base = row.data();
        const char* p = base + nullBytes;
        w.writeEmptyElement(rowTag);
        for (size_t i = 0; i < n; ++i) {
            if (static_cast<unsigned char>(base[i / 8]) & (1u << (i % 8))) continue;
            const FieldDef& d = defs[i];
            unsigned width = FixedWidth(d.DataType);
            std::string_view bytes;
            if (width) {
                bytes = std::string_view(p, width);
                p += width;
            } else {
                uint64_t len = 0;
                for (int shift = 0;; shift += 7) {
                    auto b = static_cast<unsigned char>(*p++);
                    len |= static_cast<uint64_t>(b & 0x7F) << shift;
                    if (!(b & 0x80)) break;
                }
                bytes = std::string_view(p, len);
                p += len;
            }
            switch (d.DataType) {
            case FieldType::String:
            case FieldType::Memo:
                if (!Utf8ToXmlText(bytes, value))
                    throw TabwellError("Field '" + d.Name + "' of row " + std::to_string(r + 1) +
                                       " holds text the XML form cannot carry (not UTF-8, or a control "
                                       "character)");
                break;
            case FieldType::Binary: {
                QByteArray b64 = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()))
                                     .toBase64();
                SetAscii(value, b64.constData(), static_cast<size_t>(b64.size()));
                break;
            }
            case FieldType::Smallint:
            case FieldType::Integer: {
                auto res = std::to_chars(buf, buf + sizeof buf, GetLE<int32_t>(bytes.data()));
                SetAscii(value, buf, static_cast<size_t>(res.ptr - buf));
                break;
            }
            case FieldType::LargeInt: {
                auto res = std::to_chars(buf, buf + sizeof buf, GetLE<int64_t>(bytes.data()));
                SetAscii(value, buf, static_cast<size_t>(res.ptr - buf));
                break;
            }
            case FieldType::Float: {
                // Shortest text that reads back as the same double.
                auto res = std::to_chars(buf, buf + sizeof buf, GetLE<double>(bytes.data()));
                SetAscii(value, buf, static_cast<size_t>(res.ptr - buf));
                break;
            }
            case FieldType::Fixed:
                SetAscii(value, buf, PutDecimal(buf, GetLE<int64_t>(bytes.data()), 4));
                break;
            case FieldType::Decimal:
                SetAscii(value, buf, PutDecimal(buf, GetLE<int64_t>(bytes.data()), d.Scale));
                break;
            case FieldType::Date:
                SetAscii(value, buf, static_cast<size_t>(PutDate(buf, GetLE<int32_t>(bytes.data())) - buf));
                break;
            case FieldType::Time:
                SetAscii(value, buf, static_cast<size_t>(PutTime(buf, GetLE<uint32_t>(bytes.data())) - buf));
                break;
            case FieldType::TimeStamp: {
                char* e = PutDate(buf, GetLE<int32_t>(bytes.data()));
                *e++ = 'T';
                e = PutTime(e, GetLE<uint32_t>(bytes.data() + 4));
                SetAscii(value, buf, static_cast<size_t>(e - buf));
                break;
            }
            case FieldType::Boolean:
                value = *bytes.data() ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
                break;
            default: continue;
            }
            w.writeAttribute(attrs[i], value);
        }
        if ((r & 0xFFF) == 0 && w.hasError()) break; // the sink failed; stop early
    }
    w.writeEndElement(); // ROWDATA
    w.writeEndElement(); // DATAPACKET
    w.writeEndDocument();
    if (dev.error) std::rethrow_exception(dev.error);
    if (w.hasError()) throw TabwellError("Writing the XML form failed");
}

// ----------------------------------------------------------------------- read

namespace {

class XmlPacketReader {
public:
    XmlPacketReader(ByteSource& in, const std::string& fileName)
        : dev_(in), r_(&dev_), fileName_(fileName) {
        r_.setNamespaceProcessing(false);
    }

    SnapshotContents read() {
        if (!r_.readNextStartElement()) fail();
        if (!AttrIs(r_.name(), "DATAPACKET")) throw TabwellError(SnapshotForeignText(fileName_));
        bool haveFields = false;
        while (r_.readNextStartElement()) {
            if (AttrIs(r_.name(), "METADATA")) {
                readMetadata(haveFields);
            } else if (AttrIs(r_.name(), "ROWDATA")) {
                if (!haveFields) throw invalid("ROWDATA comes before the field definitions");
                readRows();
            } else {
                r_.skipCurrentElement();
            }
        }
        // Read to the end so a damaged tail is caught too.
        while (!r_.atEnd()) r_.readNext();
        if (r_.hasError()) fail();
        if (!haveFields) throw invalid("it has no field definitions (METADATA/FIELDS)");
        return std::move(out_);
    }

private:
    [[noreturn]] void fail() {
        if (dev_.error) std::rethrow_exception(dev_.error);
        if (!r_.hasError()) throw TabwellError(SnapshotForeignText(fileName_));
        throw invalid("line " + std::to_string(r_.lineNumber()) + ", column " +
                      std::to_string(r_.columnNumber()) + ": " + r_.errorString().toStdString());
    }
    TabwellError invalid(const std::string& detail) {
        return TabwellError("Snapshot file \"" + fileName_ + "\" is not a valid XML data packet: " + detail);
    }

    void readMetadata(bool& haveFields) {
        while (r_.readNextStartElement()) {
            if (AttrIs(r_.name(), "FIELDS")) {
                if (haveFields) throw invalid("it defines its fields twice");
                while (r_.readNextStartElement()) {
                    if (AttrIs(r_.name(), "FIELD")) readField();
                    r_.skipCurrentElement();
                }
                haveFields = true;
            } else {
                r_.skipCurrentElement();
            }
        }
        if (r_.hasError()) fail();
    }

    void readField() {
        QStringView name, type, sub, width, decimals;
        bool hasName = false, required = false, readOnly = false;
        const QXmlStreamAttributes attrs = r_.attributes();
        for (const QXmlStreamAttribute& a : attrs) {
            QStringView an = a.qualifiedName();
            if (AttrIs(an, "attrname")) name = a.value(), hasName = true;
            else if (AttrIs(an, "fieldtype")) type = a.value();
            else if (AttrIs(an, "subtype")) sub = a.value();
            else if (AttrIs(an, "width")) width = a.value();
            else if (AttrIs(an, "decimals")) decimals = a.value();
            else if (AttrIs(an, "required")) required = AttrTrue(a.value());
            else if (AttrIs(an, "readonly")) readOnly = AttrTrue(a.value());
        }
        std::string where = "field " + std::to_string(out_.Defs.size() + 1);
        if (!hasName) throw invalid(where + " has no name (attrname)");
        FieldDef d;
        if (!Utf16ToUtf8(name, d.Name)) throw invalid(where + " has a malformed name");
        where = "field '" + d.Name + "'";
        auto number = [&](QStringView v, const char* what, int max) {
            if (v.isNull()) return 0;
            bool ok = false;
            int x = v.trimmed().toInt(&ok);
            if (!ok || x < 0 || x > max) throw invalid(where + " has an invalid " + what + " '" + ToStd(v) + "'");
            return x;
        };
        int w = number(width, "WIDTH", std::numeric_limits<int32_t>::max());
        int scale = number(decimals, "DECIMALS", 18);
        d.DataType = FieldTypeOf(type, sub, scale, d.FixedChar);
        if (d.DataType == FieldType::Unknown)
            throw invalid(where + " has the type '" + ToStd(type) + (sub.isEmpty() ? "" : ":" + ToStd(sub)) +
                          "', which this program cannot read");
        if (d.DataType == FieldType::Fixed || d.DataType == FieldType::Decimal) {
            d.Scale = scale;
            d.Precision = w > 38 ? 0 : w;
        } else {
            d.Size = w;
        }
        d.Required = required;
        d.ReadOnly = readOnly;
        ReadField f;
        f.name = name.toString();
        f.encoded = RowAttrName(f.name);
        fields_.push_back(std::move(f));
        out_.Defs.push_back(std::move(d));
    }

    /// The field an attribute of a ROW belongs to, or -1. Rows name their
    /// fields in field order, so the search starts after the last hit.
    long fieldOf(QStringView an) {
        size_t n = fields_.size();
        if (n == 0) return -1;
        for (size_t k = 0; k < n; ++k) {
            size_t i = (hint_ + k) % n;
            if (an == fields_[i].encoded || an == fields_[i].name) return hint_ = (i + 1) % n, static_cast<long>(i);
        }
        for (size_t i = 0; i < n; ++i)
            if (an.compare(fields_[i].encoded, Qt::CaseInsensitive) == 0 ||
                an.compare(fields_[i].name, Qt::CaseInsensitive) == 0)
                return static_cast<long>(i);
        return -1;
    }

    void readRows() {
        const size_t n = out_.Defs.size();
        bool rowStateIsField = false;
        for (const ReadField& f : fields_)
            if (AttrIs(f.name, "RowState")) rowStateIsField = true;
        std::vector<QStringView> values(n);
        std::vector<char> present(n);
        RowEncoder enc(&out_.Defs);
        std::string text;
        uint64_t rowNo = 0;
        while (r_.readNextStartElement()) {
            if (!AttrIs(r_.name(), "ROW")) {
                r_.skipCurrentElement();
                continue;
            }
            ++rowNo;
            std::fill(present.begin(), present.end(), 0);
            int rowState = 0;
            const QXmlStreamAttributes attrs = r_.attributes();
            for (const QXmlStreamAttribute& a : attrs) {
                QStringView an = a.qualifiedName();
                if (!rowStateIsField && AttrIs(an, "RowState")) {
                    rowState = a.value().toInt();
                    continue;
                }
                long i = fieldOf(an);
                if (i < 0) continue; // another engine's extra: ignored
                values[static_cast<size_t>(i)] = a.value();
                present[static_cast<size_t>(i)] = 1;
            }
            // An original or deleted version of a changed row is not a row the table shows.
            if (rowState & (1 | 2)) {
                r_.skipCurrentElement();
                continue;
            }
            enc.begin();
            for (size_t i = 0; i < n; ++i) {
                if (!present[i]) {
                    enc.setNull(i);
                    continue;
                }
                putValue(enc, i, values[i], rowNo, text);
            }
            out_.Rows.append(enc.finish());
            r_.skipCurrentElement();
        }
        if (r_.hasError()) fail();
    }

    void putValue(RowEncoder& enc, size_t i, QStringView v, uint64_t rowNo, std::string& text) {
        const FieldDef& d = out_.Defs[i];
        auto bad = [&]() {
            return invalid("row " + std::to_string(rowNo) + ", field '" + d.Name + "': '" + ToStd(v) +
                           "' is not a valid " + FieldTypeName(d.DataType) + " value");
        };
        if (d.DataType == FieldType::String || d.DataType == FieldType::Memo) {
            if (!Utf16ToUtf8(v, text)) throw bad();
            enc.putBytes(i, text);
            return;
        }
        if (d.DataType == FieldType::Binary) {
            if (!Utf16ToUtf8(v, text)) throw bad();
            // Other writers may wrap long base64 lines.
            std::erase_if(text, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
            auto res = QByteArray::fromBase64Encoding(QByteArray::fromRawData(text.data(), qsizetype(text.size())),
                                                      QByteArray::AbortOnBase64DecodingErrors);
            if (!res) throw bad();
            enc.putBytes(i, std::string_view(res.decoded.constData(), static_cast<size_t>(res.decoded.size())));
            return;
        }
        char buf[80];
        size_t len = 0;
        if (!ToAscii(v, buf, sizeof buf, len)) throw bad();
        if (len == 0) { // an empty number or date says nothing: null
            enc.setNull(i);
            return;
        }
        const char* s = buf;
        const char* end = buf + len;
        int64_t x = 0;
        switch (d.DataType) {
        case FieldType::Smallint:
            if (!ParseInt(s, len, INT16_MIN, INT16_MAX, x)) throw bad();
            enc.putInt32(i, static_cast<int32_t>(x));
            break;
        case FieldType::Integer:
            if (!ParseInt(s, len, INT32_MIN, INT32_MAX, x)) throw bad();
            enc.putInt32(i, static_cast<int32_t>(x));
            break;
        case FieldType::LargeInt:
            if (!ParseInt(s, len, INT64_MIN, INT64_MAX, x)) throw bad();
            enc.putInt64(i, x);
            break;
        case FieldType::Float: {
            double f = 0;
            if (!ParseFloat(s, len, f)) throw bad();
            enc.putDouble(i, f);
            break;
        }
        case FieldType::Fixed:
            if (!ParseDecimal(s, len, 4, x)) throw bad();
            enc.putInt64(i, x);
            break;
        case FieldType::Decimal:
            if (!ParseDecimal(s, len, d.Scale, x)) throw bad();
            enc.putInt64(i, x);
            break;
        case FieldType::Date: {
            int32_t days = 0;
            if (!ParseDatePart(s, end, days) || s != end) throw bad();
            enc.putInt32(i, days);
            break;
        }
        case FieldType::Time: {
            uint32_t t = 0;
            if (!ParseTimePart(s, end, t)) throw bad();
            enc.putInt32(i, static_cast<int32_t>(t));
            break;
        }
        case FieldType::TimeStamp: {
            TimeStampValue ts;
            if (!ParseDatePart(s, end, ts.date)) throw bad();
            if (s != end) {
                if (*s != 'T' && *s != 't' && *s != ' ') throw bad();
                if (!ParseTimePart(s + 1, end, ts.time)) throw bad();
            }
            enc.putTimeStamp(i, ts);
            break;
        }
        case FieldType::Boolean: {
            bool b = false;
            if (!ParseBool(s, len, b)) throw bad();
            enc.putBool(i, b);
            break;
        }
        default: throw bad();
        }
    }

    SourceDevice dev_;
    QXmlStreamReader r_;
    std::string fileName_;
    SnapshotContents out_;
    std::vector<ReadField> fields_;
    size_t hint_ = 0;
};

} // namespace

SnapshotContents ReadXmlSnapshot(ByteSource& in, const std::string& fileName) {
    XmlPacketReader reader(in, fileName);
    return reader.read();
}

} // namespace tabwell
