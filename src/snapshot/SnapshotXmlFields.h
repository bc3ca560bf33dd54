#pragma once
// What the writer and the reader of the XML data packet share: the text
// checks its names and values pass, the names and types its FIELDs and ROWs
// give a field, and the text of each fixed-width value both ways. Internal
// to SnapshotXmlWriter.cpp, SnapshotXmlReader.cpp and SnapshotXmlFields.cpp;
// the packet's entry points are in Snapshot.h.
#include <libxml/parser.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "values/RowStore.h"
#include "values/TextForm.h"

namespace tabwell::xml_packet {

/// libxml2's global set-up, once per process, before its first parser or writer.
inline void InitLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

/// While it lives, libxml2's own reports to standard error are dropped: a
/// parse reports every error to its handler, and the library's reports (of
/// encoding errors, say) would only repeat them.
class SilencedLibxml {
public:
    SilencedLibxml() { xmlSetGenericErrorFunc(nullptr, Ignore); }
    ~SilencedLibxml() { xmlSetGenericErrorFunc(ctx_, func_); }
    SilencedLibxml(const SilencedLibxml&) = delete;
    SilencedLibxml& operator=(const SilencedLibxml&) = delete;

private:
    static void Ignore(void*, const char*, ...) {}
    xmlGenericErrorFunc func_ = xmlGenericError;
    void* ctx_ = xmlGenericErrorContext;
};

// ------------------------------------------------------------------- text

/// Decodes one UTF-8 character at s[i]; 0 length for malformed UTF-8.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);

/// Whether bytes are UTF-8 text that XML 1.0 can carry (no control
/// characters other than tab, line feed and carriage return).
bool IsXmlText(std::string_view s);

/// The attribute name a field's values take in a ROW. A field name that is
/// no XML name (the database allows "$", blanks, a leading digit) has each
/// character that may not stand where it is written as "_xHHHH_", and so has
/// a "_" that would read as the start of such an escape, so distinct field
/// names stay distinct. FIELD's attrname keeps the name itself. `name` is
/// XML text (IsXmlText).
std::string RowAttrName(std::string_view name);

// ------------------------------------------------------------ field types

/// A FIELD's fieldtype and SUBTYPE attributes; no SUBTYPE when null.
struct XmlType {
    const char* fieldType;
    const char* subType;
};

/// The attributes a field's type is written with; a null fieldType when the
/// packet has no type for it.
XmlType XmlTypeOf(const FieldDef& d);

/// The field type a packet's fieldtype and SUBTYPE stand for; Unknown when none.
FieldType FieldTypeOf(std::string_view type, std::string_view sub, int decimals, bool& fixedChar);

// ------------------------------------------------------------ value texts

/// The most text a fixed-width value takes (a double's shortest form, a
/// 64-bit integer, a timestamp), with room to spare; a decimal takes up to
/// its scale in zeros besides (FixedTextRoom).
constexpr size_t kMaxNumberText = 48;

/// The most bytes PutFixedText writes for a value of `d`.
size_t FixedTextRoom(const FieldDef& d);

/// yyyymmdd; returns the end.
char* PutDate(char* p, int32_t days);
/// hh:nn:sszzz, and the tenth of a millisecond after it when it is not
/// zero, so the database's 1/10000 s survive a round trip; returns the end.
char* PutTime(char* p, uint32_t t);

/// Writes the text of the non-null fixed-width field `field` of the row
/// `row` reads (a number, date, time, time stamp or boolean) of type `d`;
/// returns the end. Integers in decimal, floats as the shortest text that
/// reads back as the same value. Inline: the writer calls it for most
/// values of a packet.
inline char* PutFixedText(char* p, const FieldDef& d, const RowDecoder& row, size_t field) {
    switch (d.DataType) {
    case FieldType::Smallint:
    case FieldType::Integer:
        return std::to_chars(p, p + kMaxNumberText, row.fixed<int32_t>(field)).ptr;
    case FieldType::LargeInt:
        return std::to_chars(p, p + kMaxNumberText, row.fixed<int64_t>(field)).ptr;
    case FieldType::Float: // the shortest text that reads back as the same value
        if (d.SinglePrecision)
            return std::to_chars(p, p + kMaxNumberText, static_cast<float>(row.fixed<double>(field))).ptr;
        return std::to_chars(p, p + kMaxNumberText, row.fixed<double>(field)).ptr;
    case FieldType::Fixed:
        return PutScaled(p, row.fixed<int64_t>(field), 4, '.');
    case FieldType::Decimal:
        return PutScaled(p, row.fixed<int64_t>(field), d.Scale, '.');
    case FieldType::Date:
        return PutDate(p, row.fixed<int32_t>(field));
    case FieldType::Time:
        return PutTime(p, row.fixed<uint32_t>(field));
    case FieldType::TimeStamp: {
        auto ts = row.fixed<TimeStampValue>(field);
        p = PutDate(p, ts.date);
        *p++ = 'T';
        return PutTime(p, ts.time);
    }
    case FieldType::Boolean:
        return row.fixed<char>(field) ? std::copy_n("TRUE", 4, p) : std::copy_n("FALSE", 5, p);
    default:
        return p;
    }
}

/// Reads the text of a fixed-width value of type `d` (trimmed, not empty),
/// as this program or another engine writes it, into field `field` of the
/// row `enc` builds; false when it is no value of that type.
bool PutFixedFromText(RowEncoder& enc, size_t field, const FieldDef& d, std::string_view text);

/// An integer attribute within [lo, hi], as ParseInt reads it, but for a
/// "+" before a "-" ("+-5"), which this reader has always taken.
bool ParseIntAttr(std::string_view s, int64_t lo, int64_t hi, int64_t& out);

/// Whether a flag attribute (required, readonly, array) says yes.
bool AttrTrue(std::string_view v);

} // namespace tabwell::xml_packet
