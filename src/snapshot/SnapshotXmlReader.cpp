// The reader of the XML data packet, as this program or another client-table
// engine writes it (SnapshotXmlWriter.cpp has the layout).
//
// Read with libxml2's SAX2 push parser, a block at a time: never a whole
// document in memory, and values pass as UTF-8 bytes, with no conversion to
// another encoding.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <QByteArray>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Errors.h"
#include "base/Strings.h"
#include "snapshot/Snapshot.h"
#include "snapshot/SnapshotXmlFields.h"

namespace tabwell {

using namespace xml_packet;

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
        // Every parse error reaches OnError.
        SilencedLibxml silenced;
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
            if (rootSeen_ || !SameText(name, "DATAPACKET")) {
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
        if (parent == Kind::Packet && SameText(name, "METADATA")) {
            kind = Kind::Metadata;
        } else if (parent == Kind::Packet && SameText(name, "ROWDATA")) {
            if (!haveFields_) throw invalid("ROWDATA comes before the field definitions");
            kind = Kind::RowData;
        } else if (parent == Kind::Metadata && SameText(name, "FIELDS")) {
            if (haveFields_ || inFields_) throw invalid("it defines its fields twice");
            inFields_ = true;
            kind = Kind::Fields;
        } else if (parent == Kind::Fields && SameText(name, "FIELD")) {
            readField(nAttrs, attrs);
        } else if (parent == Kind::RowData && SameText(name, "ROW")) {
            readRow(nAttrs, attrs);
            lastWasRow_ = true;
        }
        stack_.push_back(kind);
    }

    void readField(int nAttrs, const xmlChar** attrs) {
        std::string_view name, type, sub, width, decimals, octets;
        bool hasName = false, required = false, readOnly = false, hasWidth = false, hasDecimals = false,
             array = false;
        for (int k = 0; k < nAttrs; ++k) {
            Attr a = attrAt(attrs, k);
            if (SameText(a.name, "attrname"))
                name = a.value, hasName = true;
            else if (SameText(a.name, "fieldtype"))
                type = a.value;
            else if (SameText(a.name, "subtype"))
                sub = a.value;
            else if (SameText(a.name, "width"))
                width = a.value, hasWidth = true;
            else if (SameText(a.name, "decimals"))
                decimals = a.value, hasDecimals = true;
            else if (SameText(a.name, "required"))
                required = AttrTrue(a.value);
            else if (SameText(a.name, "readonly"))
                readOnly = AttrTrue(a.value);
            else if (SameText(a.name, "array"))
                array = AttrTrue(a.value);
            else if (SameText(a.name, "octets"))
                octets = a.value;
        }
        std::string where = "field " + std::to_string(out_.Defs.size() + 1);
        if (!hasName) throw invalid(where + " has no name (attrname)");
        FieldDef d;
        d.Name.assign(name);
        where = "field '" + d.Name + "'";
        auto number = [&](bool present, std::string_view v, const char* what, int64_t max) {
            int64_t x = 0;
            if (present && !ParseIntAttr(TrimView(v), 0, max, x))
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
        d.SinglePrecision = SameText(type, "r4");
        d.Array = array && d.DataType == FieldType::Memo;
        // A CHAR or VARCHAR of OCTETS: bytes with a width. Without the
        // attribute a "bin.hex" field is a BLOB, as it always was.
        if (d.DataType == FieldType::Binary && sub.empty() &&
            (SameText(octets, "fixed") || SameText(octets, "varying"))) {
            d.DataType = FieldType::String;
            d.Octets = true;
            d.FixedChar = SameText(octets, "fixed");
        }
        if (d.Array) d.ReadOnly = true;
        fields_.push_back({d.Name, RowAttrName(d.Name)});
        if (SameText(d.Name, "RowState")) rowStateIsField_ = true;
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
            if (SameText(an, fields_[i].encoded) || SameText(an, fields_[i].name))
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
        long f = !rowStateIsField_ && SameText(name, "RowState") ? kRowState : fieldOf(name);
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
                ReadRowState(value, rowState);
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
        const bool bytes = d.DataType == FieldType::Binary || (d.DataType == FieldType::String && d.Octets);
        if (!bytes && TypeInfo(d.DataType).Text) {
            enc_.putBytes(i, v); // the parser hands out checked UTF-8
            return;
        }
        if (bytes) {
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
        std::string_view s = TrimView(v);
        if (s.empty()) { // an empty number or date says nothing: null
            enc_.setNull(i);
            return;
        }
        if (!PutFixedFromText(enc_, i, d, s)) throw bad();
    }

    /// Reads a ROW's RowState flags: the number its value starts with (after
    /// a "+"), whatever follows it, and a negative number's two's complement
    /// bits; a value that starts with no number leaves `flags` as they are.
    /// Packets have always read so.
    static void ReadRowState(std::string_view v, int64_t& flags) {
        v = TrimView(v);
        if (!v.empty() && v.front() == '+') v.remove_prefix(1);
        std::from_chars(v.data(), v.data() + v.size(), flags);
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
