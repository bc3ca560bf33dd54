// The writer of the XML data packet of client-table engines: DATAPACKET >
// METADATA > FIELDS with one FIELD per field, an empty PARAMS, then ROWDATA
// with one ROW per row and one attribute per non-null field.
//
// Written through a libxml2 output buffer, with the library's own attribute
// escaping: never a whole document in memory, and values pass as UTF-8
// bytes, with no conversion to another encoding.
#include <libxml/tree.h>
#include <libxml/xmlIO.h>

#include <QByteArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "snapshot/Snapshot.h"
#include "snapshot/SnapshotXmlFields.h"

namespace tabwell {

using namespace xml_packet;

namespace {

const xmlChar* X(const char* s) {
    return reinterpret_cast<const xmlChar*>(s);
}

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
        room[i] = prefixes[i].size() + 1 + FixedTextRoom(defs[i]);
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

    RowDecoder row(defs, {});
    for (size_t r = 0; r < rows.size(); ++r) {
        row.reset(rows.row(r));
        char* p = w.extend(w.cursor(), 4);
        p = std::copy_n("<ROW", 4, p);
        for (size_t i = 0; i < n; ++i) {
            if (row.isNull(i)) continue;
            const FieldDef& d = defs[i];
            const std::string& prefix = prefixes[i];
            std::string_view text; // a value of variable length, ready to go out
            QByteArray b64;
            switch (d.DataType) {
            case FieldType::String:
            case FieldType::Memo: {
                std::string_view bytes = row.raw(i);
                TextKind kind = ClassifyText(bytes);
                if (kind == TextKind::NotXml)
                    throw TabwellError("Field '" + d.Name + "' of row " + std::to_string(r + 1) +
                                       " holds text the XML form cannot carry (not UTF-8, or a control "
                                       "character)");
                text = w.escaped(bytes, kind);
                break;
            }
            case FieldType::Binary: {
                std::string_view bytes = row.raw(i);
                b64 = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64();
                text = std::string_view(b64.constData(), static_cast<size_t>(b64.size()));
                break;
            }
            default:
                p = w.extend(p, room[i]);
                p = std::copy(prefix.begin(), prefix.end(), p);
                p = PutFixedText(p, d, row, i);
                *p++ = '"';
                continue;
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

} // namespace tabwell
