// XLSX workbooks in. A workbook is a zip archive of XML parts; the parts
// that matter here are the workbook (its sheets and date system), its
// relationships (where each sheet is), the styles (which cells show dates),
// the shared texts and the first worksheet.
//
// The worksheet is read twice as it is unpacked, never held whole: the
// first pass finds the header and each column's kind, the second encodes
// the rows straight into the table, so memory stays near the table's own.
#include "snapshot/XlsxReader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libxml/parser.h>
#include <zip.h>

#include "base/CharSets.h"
#include "base/Errors.h"
#include "base/Files.h"
#include "base/Strings.h"
#include "snapshot/SheetFile.h"
#include "snapshot/SnapshotXmlFields.h"
#include "values/TextForm.h"

namespace tabwell {

std::string XlsxColumnName(size_t column) {
    std::string s;
    for (size_t n = column + 1; n > 0; n = (n - 1) / 26)
        s.insert(s.begin(), static_cast<char>('A' + (n - 1) % 26));
    return s;
}

namespace {

const char* const kXlsxForm = "XLSX";
constexpr size_t kXlsxBlock = 1u << 18;

/// A failure found inside a parser callback, carried out of the C library as a value.
struct XlsxFault {
    std::string text;
};

// ------------------------------------------------------------------ archive

class XlsxArchive {
public:
    XlsxArchive(const std::string& fileName, const std::string& path) : path_(path) {
        int err = 0;
        zip_ = zip_open(fileName.c_str(), ZIP_RDONLY, &err);
        if (!zip_) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string why = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            if (err == ZIP_ER_NOZIP || err == ZIP_ER_INCONS)
                throw TabwellError(
                    SheetErrorText(kXlsxForm, path, "it is not an XLSX workbook (" + why + ")"));
            throw TabwellError(FileErrorText("Cannot open file", path, why));
        }
    }
    ~XlsxArchive() { zip_discard(zip_); }
    XlsxArchive(const XlsxArchive&) = delete;
    XlsxArchive& operator=(const XlsxArchive&) = delete;

    bool Has(const std::string& part) const {
        return zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE) >= 0;
    }

    /// Unpacks a part piece by piece into `sink`; false when there is no such part.
    template <typename Sink> bool Read(const std::string& part, Sink&& sink) const {
        zip_int64_t index = zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE);
        if (index < 0) return false;
        zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
        if (!f) throw damaged(part, zip_strerror(zip_));
        std::unique_ptr<char[]> buf(new char[kXlsxBlock]);
        unsigned long long total = 0;
        try {
            for (;;) {
                zip_int64_t n = zip_fread(f, buf.get(), kXlsxBlock);
                if (n < 0) throw damaged(part, zip_file_strerror(f));
                total += static_cast<unsigned long long>(n);
                if (total > kMaxSheetBytes)
                    throw TabwellError(SheetErrorText(kXlsxForm, path_,
                                                      "the part " + part + " unpacks to more than " +
                                                          std::to_string(kMaxSheetBytes >> 30) + " GiB"));
                bool last = n == 0;
                sink(std::string_view(buf.get(), static_cast<size_t>(n)), last);
                if (last) break;
            }
        } catch (...) {
            zip_fclose(f);
            throw;
        }
        zip_fclose(f);
        return true;
    }

    TabwellError damaged(const std::string& part, const std::string& why) const {
        return TabwellError(
            SheetErrorText(kXlsxForm, path_, "the part " + part + " cannot be unpacked: " + why));
    }

private:
    std::string path_;
    zip_t* zip_ = nullptr;
};

// ------------------------------------------------------------------ XML parts

/// What a part's reader is told, in document order.
class XlsxXmlHandler {
public:
    virtual ~XlsxXmlHandler() = default;
    /// `attrs`: SAX2's five pointers per attribute (local name, prefix, URI, value, value end).
    virtual void Start(std::string_view name, int nAttrs, const xmlChar** attrs) = 0;
    virtual void End(std::string_view name) = 0;
    virtual void Text(std::string_view) {}
};

std::string_view XlsxAttr(int nAttrs, const xmlChar** attrs, std::string_view local) {
    for (int i = 0; i < nAttrs; ++i) {
        const xmlChar** a = attrs + 5 * i;
        if (local == reinterpret_cast<const char*>(a[0]))
            return {reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3])};
    }
    return {};
}

struct XlsxParserDeleter {
    void operator()(xmlParserCtxt* c) const {
        if (c->myDoc) xmlFreeDoc(c->myDoc);
        xmlFreeParserCtxt(c);
    }
};

/// Streams one part of the archive through a handler.
class XlsxXmlPart {
public:
    XlsxXmlPart(const XlsxArchive& zip, const std::string& path) : zip_(zip), path_(path) {}

    /// False when the archive has no such part.
    bool Parse(const std::string& part, XlsxXmlHandler& h) {
        xml_packet::InitLibxml();
        xml_packet::SilencedLibxml silenced;
        xmlSAXHandler sax;
        std::memset(&sax, 0, sizeof sax);
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = OnStart;
        sax.endElementNs = OnEnd;
        sax.characters = OnText;
        sax.cdataBlock = OnText;
        sax.serror = OnError;
        // A part has no document type; with no entity handlers nothing past
        // XML's own five entities is declared, fetched or expanded.
        sax.internalSubset = OnDoctype;
        h_ = &h;
        part_ = part;
        fault_.reset();
        std::unique_ptr<xmlParserCtxt, XlsxParserDeleter> ctxt;
        bool found = zip_.Read(part, [&](std::string_view piece, bool last) {
            if (fault_) return;
            if (!ctxt) {
                ctxt.reset(xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr));
                if (!ctxt) throw std::bad_alloc();
                ctxt_ = ctxt.get();
                xmlCtxtUseOptions(ctxt_, XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOENT);
            }
            int rc = xmlParseChunk(ctxt_, piece.data(), static_cast<int>(piece.size()), last ? 1 : 0);
            if (rc != 0 && !fault_) fault_ = XlsxFault{"the part " + part_ + " is not well-formed XML"};
        });
        if (!found) return false;
        if (!fault_ && ctxt && !ctxt->wellFormed)
            fault_ = XlsxFault{"the part " + part + " is not well-formed XML"};
        if (fault_) throw TabwellError(SheetErrorText(kXlsxForm, path_, fault_->text));
        return true;
    }

private:
    void fail(std::string text) {
        if (!fault_) fault_ = XlsxFault{std::move(text)};
        xmlStopParser(ctxt_);
    }
    // No exception may leave these into the C library.
    static void OnStart(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                        const xmlChar**, int nAttrs, int, const xmlChar** attrs) {
        auto* self = static_cast<XlsxXmlPart*>(ctx);
        if (self->fault_) return;
        try {
            self->h_->Start(reinterpret_cast<const char*>(localname), nAttrs, attrs);
        } catch (const XlsxFault& f) {
            self->fail(f.text);
        } catch (const std::exception& e) {
            self->fail(e.what());
        }
    }
    static void OnEnd(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*) {
        auto* self = static_cast<XlsxXmlPart*>(ctx);
        if (self->fault_) return;
        try {
            self->h_->End(reinterpret_cast<const char*>(localname));
        } catch (const XlsxFault& f) {
            self->fail(f.text);
        } catch (const std::exception& e) {
            self->fail(e.what());
        }
    }
    static void OnText(void* ctx, const xmlChar* text, int len) {
        auto* self = static_cast<XlsxXmlPart*>(ctx);
        if (self->fault_) return;
        try {
            self->h_->Text({reinterpret_cast<const char*>(text), static_cast<size_t>(len)});
        } catch (const std::exception& e) {
            self->fail(e.what());
        }
    }
    static void OnError(void* ctx, xmlError* e) {
        auto* self = static_cast<XlsxXmlPart*>(ctx);
        if (e && e->level < XML_ERR_ERROR) return;
        std::string msg = e && e->message ? e->message : "malformed XML";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' '))
            msg.pop_back();
        self->fail("the part " + self->part_ + " is not well-formed XML (line " +
                   std::to_string(e ? e->line : 0) + ": " + msg + ")");
    }
    static void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* self = static_cast<XlsxXmlPart*>(ctx);
        self->fail("the part " + self->part_ + " declares a document type, which no workbook part has");
    }

    const XlsxArchive& zip_;
    const std::string& path_;
    XlsxXmlHandler* h_ = nullptr;
    xmlParserCtxt* ctxt_ = nullptr;
    std::string part_;
    std::optional<XlsxFault> fault_;
};

// ------------------------------------------------------------------ package parts

/// A relationships part: id to target and type.
struct XlsxRel {
    std::string Type;
    std::string Target;
};

class XlsxRelsReader : public XlsxXmlHandler {
public:
    std::unordered_map<std::string, XlsxRel> Rels;
    std::vector<std::string> Order;
    void Start(std::string_view name, int n, const xmlChar** a) override {
        if (name != "Relationship") return;
        std::string id(XlsxAttr(n, a, "Id"));
        Rels[id] = XlsxRel{std::string(XlsxAttr(n, a, "Type")), std::string(XlsxAttr(n, a, "Target"))};
        Order.push_back(id);
    }
    void End(std::string_view) override {}
};

bool XlsxTypeIs(const std::string& type, std::string_view what) {
    return type.size() > what.size() && std::string_view(type).ends_with(what) &&
           type[type.size() - what.size() - 1] == '/';
}

/// A relationship's target as a part name: relative to the folder of the
/// part that holds the relationship, or from the root when it starts with "/".
std::string XlsxResolve(const std::string& folder, const std::string& target) {
    if (!target.empty() && target[0] == '/') return target.substr(1);
    std::vector<std::string> parts;
    auto push = [&](const std::string& s) {
        size_t start = 0;
        while (start <= s.size()) {
            size_t slash = s.find('/', start);
            std::string seg = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (seg == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!seg.empty() && seg != ".") {
                parts.push_back(seg);
            }
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    };
    push(folder);
    push(target);
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

/// The workbook part: its sheets in order and its date system.
class XlsxWorkbookReader : public XlsxXmlHandler {
public:
    std::vector<std::string> SheetRels;
    bool Date1904 = false;
    void Start(std::string_view name, int n, const xmlChar** a) override {
        if (name == "workbookPr") {
            std::string_view v = XlsxAttr(n, a, "date1904");
            Date1904 = v == "1" || v == "true";
        } else if (name == "sheet") {
            // The relationship id is the attribute "id" of the relationships namespace.
            for (int i = 0; i < n; ++i) {
                const xmlChar** at = a + 5 * i;
                if (std::string_view(reinterpret_cast<const char*>(at[0])) == "id" && at[2])
                    SheetRels.emplace_back(reinterpret_cast<const char*>(at[3]),
                                           static_cast<size_t>(at[4] - at[3]));
            }
        }
    }
    void End(std::string_view) override {}
};

/// What a number format shows.
enum class XlsxShown : unsigned char { Number, Date, Time };

/// Whether a format code shows a date, a time of day, or a number. Quoted
/// texts, escaped characters, [colour] and [$-locale] parts and the AM/PM
/// marker are no date codes; "m" alone is the month, with "h" or "s" minutes.
XlsxShown XlsxFormatShows(std::string_view code) {
    std::string_view first = code.substr(0, code.find(';'));
    bool y = false, d = false, m = false, h = false, s = false;
    for (size_t i = 0; i < first.size(); ++i) {
        char c = first[i];
        if (c == '"') {
            size_t q = first.find('"', i + 1);
            i = q == std::string_view::npos ? first.size() : q;
            continue;
        }
        if (c == '\\' || c == '_' || c == '*') {
            ++i;
            continue;
        }
        if (c == '[') {
            size_t q = first.find(']', i + 1);
            std::string_view inside = first.substr(i + 1, q == std::string_view::npos ? 0 : q - i - 1);
            // [h], [mm], [ss]: elapsed time.
            if (!inside.empty() && (inside[0] == 'h' || inside[0] == 'H')) h = true;
            if (!inside.empty() && (inside[0] == 's' || inside[0] == 'S')) s = true;
            i = q == std::string_view::npos ? first.size() : q;
            continue;
        }
        auto rest = [&](std::string_view w) { return SameText(first.substr(i, w.size()), w); };
        if (rest("am/pm")) {
            i += 4;
            continue;
        }
        if (rest("a/p")) {
            i += 2;
            continue;
        }
        if (rest("general")) {
            i += 6;
            continue;
        }
        switch (std::tolower(static_cast<unsigned char>(c))) {
        case 'y':
        case 'e': // the era year of East Asian formats
            y = true;
            break;
        case 'd':
            d = true;
            break;
        case 'm':
            m = true;
            break;
        case 'h':
            h = true;
            break;
        case 's':
            s = true;
            break;
        default:
            break;
        }
    }
    if (y || d || (m && !h && !s)) return XlsxShown::Date;
    if (h || s) return XlsxShown::Time;
    return XlsxShown::Number;
}

/// The built-in number formats that show dates or times.
XlsxShown XlsxBuiltinShows(long id) {
    if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58))
        return XlsxShown::Date;
    if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return XlsxShown::Time;
    return XlsxShown::Number;
}

/// The styles part: what each cell style's number format shows.
class XlsxStylesReader : public XlsxXmlHandler {
public:
    std::vector<XlsxShown> Styles;
    void Start(std::string_view name, int n, const xmlChar** a) override {
        if (name == "numFmt") {
            long id = Number(XlsxAttr(n, a, "numFmtId"));
            custom_[id] = XlsxFormatShows(XlsxAttr(n, a, "formatCode"));
        } else if (name == "cellXfs") {
            inXfs_ = true;
        } else if (name == "xf" && inXfs_) {
            long id = Number(XlsxAttr(n, a, "numFmtId"));
            auto it = custom_.find(id);
            Styles.push_back(it != custom_.end() ? it->second : XlsxBuiltinShows(id));
        }
    }
    void End(std::string_view name) override {
        if (name == "cellXfs") inXfs_ = false;
    }
    static long Number(std::string_view s) {
        long v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
    }

private:
    std::unordered_map<long, XlsxShown> custom_;
    bool inXfs_ = false;
};

/// Turns the "_xHHHH_" escapes of OOXML texts back into their characters.
void XlsxUnescape(std::string& s) {
    if (s.find("_x") == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned cp = 0;
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' &&
            std::from_chars(s.data() + i + 2, s.data() + i + 6, cp, 16).ptr == s.data() + i + 6) {
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            i += 6;
        } else {
            out += s[i];
        }
    }
    s = std::move(out);
}

/// The shared texts, held in one buffer.
class XlsxSharedStrings : public XlsxXmlHandler {
public:
    std::string_view Get(size_t i) const {
        size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(start, ends_[i] - start);
    }
    size_t Count() const { return ends_.size(); }
    void Start(std::string_view name, int, const xmlChar**) override {
        if (name == "si") {
            text_.clear();
        } else if (name == "t" && phonetic_ == 0) {
            inT_ = true;
        } else if (name == "rPh") {
            ++phonetic_;
        }
    }
    void End(std::string_view name) override {
        if (name == "t") {
            inT_ = false;
        } else if (name == "rPh") {
            --phonetic_;
        } else if (name == "si") {
            XlsxUnescape(text_);
            bytes_ += text_;
            ends_.push_back(bytes_.size());
        }
    }
    void Text(std::string_view t) override {
        if (inT_) text_.append(t);
    }

private:
    std::string bytes_;
    std::vector<size_t> ends_;
    std::string text_;
    bool inT_ = false;
    int phonetic_ = 0;
};

// ------------------------------------------------------------------ cells

enum class XlsxKind : unsigned char { Null, Number, Date, Time, Boolean, Text };

/// One cell as read: its kind and value.
struct XlsxCell {
    XlsxKind Kind = XlsxKind::Null;
    double Number = 0;       // Number, Date, Time (the serial), Boolean (0 or 1)
    std::string_view Text;   // Text: the cell's text (valid until the next row)
    size_t Owned = SIZE_MAX; // where a text of the cell's own sits in the row's buffer
};

/// The shortest text that reads back to the same double, in fixed notation
/// where that is short; `scale` gets its decimals (-1 for the exponent form).
std::string_view XlsxNumberText(double v, char (&buf)[512], int& scale) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view s(buf, r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf) : 0);
    if (r.ec != std::errc() || s.size() > 24) {
        r = std::to_chars(buf, buf + sizeof buf, v);
        scale = -1;
        return std::string_view(buf, static_cast<size_t>(r.ptr - buf));
    }
    size_t dot = s.find('.');
    scale = dot == std::string_view::npos ? 0 : static_cast<int>(s.size() - dot - 1);
    return s;
}

/// A serial day number (days since 1899-12-30, or since 1904-01-01 in the
/// 1904 system) as a time stamp to 1/10,000 s. Excel counts a 29 February
/// 1900 that never was: serials before it are a day later than the epoch says.
bool XlsxSerialToTimeStamp(double serial, bool date1904, TimeStampValue& out) {
    if (!(serial >= 0 && serial < 2958466)) return false;
    double whole = std::floor(serial);
    auto ticks = static_cast<int64_t>(std::llround((serial - whole) * 864000000.0));
    if (ticks >= 864000000) {
        whole += 1;
        ticks -= 864000000;
    }
    int32_t base = date1904     ? EncodeDate(1904, 1, 1)
                   : whole < 61 ? EncodeDate(1899, 12, 31)
                                : EncodeDate(1899, 12, 30);
    out.date = base + static_cast<int32_t>(whole);
    out.time = static_cast<uint32_t>(ticks);
    return true;
}

/// What the first pass learns of a column.
struct XlsxColumn {
    bool number = false, date = false, time = false, boolean = false, text = false;
    bool fraction = false; // a number with decimals
    bool wide = false;     // an integer past 32 bits
    bool inexact = false;  // a number no 64-bit decimal holds
    bool dateTime = false; // a date with a time of day
    int scale = 0;         // most decimals of a number
    int intDigits = 0;     // most digits before the point
    size_t textBytes = 1;  // longest text form
};

/// Reads the cells of a worksheet, row by row, and hands each row on.
class XlsxSheetReader : public XlsxXmlHandler {
public:
    /// Called at the end of each row that has cells: its number and its cells (by column).
    using RowFn = std::function<void(size_t row, const std::vector<std::pair<size_t, XlsxCell>>& cells)>;

    XlsxSheetReader(const XlsxSharedStrings& strings, const std::vector<XlsxShown>& styles, bool date1904,
                    RowFn fn)
        : strings_(strings), styles_(styles), date1904_(date1904), fn_(std::move(fn)) {}

    void Start(std::string_view name, int n, const xmlChar** a) override {
        if (name == "row") {
            std::string_view r = XlsxAttr(n, a, "r");
            size_t num = 0;
            if (!r.empty() && std::from_chars(r.data(), r.data() + r.size(), num).ec == std::errc() &&
                num > row_)
                row_ = num;
            else
                ++row_;
            col_ = 0;
            cells_.clear();
            texts_.clear();
        } else if (name == "c") {
            std::string_view r = XlsxAttr(n, a, "r");
            size_t col = 0;
            size_t i = 0;
            while (i < r.size() && r[i] >= 'A' && r[i] <= 'Z')
                col = col * 26 + static_cast<size_t>(r[i++] - 'A' + 1);
            col_ = col > 0 ? col - 1 : col_;
            std::string_view s = XlsxAttr(n, a, "s");
            style_ = 0;
            std::from_chars(s.data(), s.data() + s.size(), style_);
            typeCopy_.assign(XlsxAttr(n, a, "t"));
            value_.clear();
            hasValue_ = false;
        } else if (name == "v") {
            inV_ = true;
            hasValue_ = true;
        } else if (name == "is") {
            inIs_ = true;
            hasValue_ = true;
        } else if (name == "t" && inIs_ && phonetic_ == 0) {
            inV_ = true;
        } else if (name == "rPh") {
            ++phonetic_;
        }
    }

    void End(std::string_view name) override {
        if (name == "v" || name == "t") {
            inV_ = false;
        } else if (name == "is") {
            inIs_ = false;
        } else if (name == "rPh") {
            --phonetic_;
        } else if (name == "c") {
            addCell();
            ++col_;
        } else if (name == "row") {
            if (!cells_.empty()) {
                // Texts were kept in one buffer; point the cells at them now that it no longer moves.
                for (auto& [col, cell] : cells_)
                    if (cell.Owned != SIZE_MAX)
                        cell.Text = std::string_view(texts_).substr(cell.Owned, cell.Text.size());
                fn_(row_, cells_);
            }
        }
    }

    void Text(std::string_view t) override {
        if (inV_) value_.append(t);
    }

private:
    [[noreturn]] void fault(const std::string& what) const {
        throw XlsxFault{"row " + std::to_string(row_) + ", column " + XlsxColumnName(col_) + ": " + what};
    }

    void keepText(std::string_view t) {
        // Held until the row ends; the cell learns where once the buffer stops growing.
        XlsxCell c;
        c.Kind = XlsxKind::Text;
        c.Owned = texts_.size();
        c.Text = t; // its length; pointed into the buffer at the row's end
        texts_.append(t);
        cells_.emplace_back(col_, c);
    }

    void addCell() {
        const std::string& t = typeCopy_;
        if (!hasValue_) return; // a styled empty cell
        XlsxCell c;
        if (t == "s") {
            size_t i = 0;
            if (std::from_chars(value_.data(), value_.data() + value_.size(), i).ec != std::errc() ||
                i >= strings_.Count())
                fault("a shared text that the workbook does not hold");
            c.Kind = XlsxKind::Text;
            c.Text = strings_.Get(i);
            cells_.emplace_back(col_, c);
            return;
        }
        if (t == "inlineStr" || t == "str" || t == "e") {
            if (t == "inlineStr") XlsxUnescape(value_);
            keepText(value_);
            return;
        }
        if (value_.empty()) return;
        if (t == "b") {
            c.Kind = XlsxKind::Boolean;
            c.Number = value_ == "1" || value_ == "true" ? 1 : 0;
            cells_.emplace_back(col_, c);
            return;
        }
        if (t == "d") {
            // An ISO 8601 date (the strict form), kept as the serial it stands for.
            TimeStampValue ts;
            if (size_t t = value_.find('T'); t != std::string::npos) value_[t] = ' ';
            if (!ParseDateTimeText(value_, true, ts, FormatSettings{}) || ts.date < EncodeDate(1900, 3, 1))
                fault("a date that is not ISO 8601 from 1900-03-01 on");
            double serial = (ts.date - EncodeDate(1899, 12, 30)) + ts.time / 864000000.0;
            if (date1904_) serial -= 1462;
            c.Kind = XlsxKind::Date;
            c.Number = serial;
            cells_.emplace_back(col_, c);
            return;
        }
        // A number, shown as a date or time when its style says so.
        double v = 0;
        const char* b = value_.data();
        const char* e = b + value_.size();
        if (*b == '+') ++b;
        auto r = std::from_chars(b, e, v);
        if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) fault("a number that is not one");
        c.Kind = XlsxKind::Number;
        c.Number = v;
        XlsxShown shown = style_ < styles_.size() ? styles_[style_] : XlsxShown::Number;
        TimeStampValue ts;
        if (shown == XlsxShown::Date && XlsxSerialToTimeStamp(v, date1904_, ts)) c.Kind = XlsxKind::Date;
        if (shown == XlsxShown::Time && v >= 0 && v < 1) c.Kind = XlsxKind::Time;
        cells_.emplace_back(col_, c);
    }

    const XlsxSharedStrings& strings_;
    const std::vector<XlsxShown>& styles_;
    bool date1904_;
    RowFn fn_;
    size_t row_ = 0;
    size_t col_ = 0;
    size_t style_ = 0;
    std::string typeCopy_;
    std::string value_;
    bool hasValue_ = false, inV_ = false, inIs_ = false;
    int phonetic_ = 0;
    std::vector<std::pair<size_t, XlsxCell>> cells_;
    std::string texts_;
};

/// The text form of a cell in a text column.
void XlsxCellText(const XlsxCell& c, bool date1904, std::string& out) {
    out.clear();
    switch (c.Kind) {
    case XlsxKind::Text:
        out.assign(c.Text);
        break;
    case XlsxKind::Number: {
        char buf[512];
        int scale;
        out.assign(XlsxNumberText(c.Number, buf, scale));
        break;
    }
    case XlsxKind::Date:
    case XlsxKind::Time: {
        TimeStampValue ts{};
        XlsxSerialToTimeStamp(c.Number, date1904, ts);
        FormatSettings iso;
        if (c.Kind == XlsxKind::Time)
            AppendTime(out, ts.time, iso);
        else
            AppendTimeStamp(out, ts, iso);
        break;
    }
    case XlsxKind::Boolean:
        out = c.Number != 0 ? "TRUE" : "FALSE";
        break;
    case XlsxKind::Null:
        break;
    }
}

FieldDef XlsxFieldType(std::string name, const XlsxColumn& c) {
    FieldDef d;
    d.Name = std::move(name);
    int kinds = c.number + (c.date || c.time) + c.boolean + c.text;
    d.DataType = FieldType::String;
    d.Size = static_cast<int>(std::min<size_t>(c.textBytes, INT32_MAX));
    if (kinds != 1 || c.text) return d;
    if (c.boolean) {
        d.DataType = FieldType::Boolean;
    } else if (c.date || c.time) {
        d.DataType = !c.date                  ? FieldType::Time
                     : (c.dateTime || c.time) ? FieldType::TimeStamp
                                              : FieldType::Date;
    } else if (c.inexact || c.scale > 15 || c.intDigits + c.scale > 18) {
        d.DataType = FieldType::Float;
    } else if (c.fraction) {
        d.DataType = FieldType::Decimal;
        d.Scale = c.scale;
        d.Precision = 18;
    } else {
        d.DataType = c.wide ? FieldType::LargeInt : FieldType::Integer;
    }
    d.Size = 0;
    return d;
}

} // namespace

SnapshotContents ReadXlsx(const std::string& fileName) {
    const std::string path = FullPath(fileName);
    XlsxArchive zip(fileName, path);
    XlsxXmlPart xml(zip, path);

    // The workbook: the package's main part, "xl/workbook.xml" by convention.
    std::string workbook = "xl/workbook.xml";
    {
        XlsxRelsReader root;
        if (xml.Parse("_rels/.rels", root))
            for (const auto& id : root.Order)
                if (XlsxTypeIs(root.Rels[id].Type, "officeDocument")) {
                    workbook = XlsxResolve("", root.Rels[id].Target);
                    break;
                }
    }
    const std::string folder =
        workbook.substr(0, workbook.rfind('/') == std::string::npos ? 0 : workbook.rfind('/'));
    XlsxWorkbookReader book;
    if (!xml.Parse(workbook, book))
        throw TabwellError(
            SheetErrorText(kXlsxForm, path, "it is not an XLSX workbook (it has no part " + workbook + ")"));
    XlsxRelsReader rels;
    std::string relsPart = (folder.empty() ? "" : folder + "/") + "_rels/" +
                           workbook.substr(folder.empty() ? 0 : folder.size() + 1) + ".rels";
    xml.Parse(relsPart, rels);

    std::string sheet, sharedPart, stylesPart;
    for (const auto& id : book.SheetRels) {
        auto it = rels.Rels.find(id);
        if (it != rels.Rels.end() && XlsxTypeIs(it->second.Type, "worksheet")) {
            sheet = XlsxResolve(folder, it->second.Target);
            break;
        }
    }
    for (const auto& id : rels.Order) {
        const XlsxRel& r = rels.Rels[id];
        if (XlsxTypeIs(r.Type, "sharedStrings")) sharedPart = XlsxResolve(folder, r.Target);
        if (XlsxTypeIs(r.Type, "styles")) stylesPart = XlsxResolve(folder, r.Target);
    }
    if (sheet.empty()) throw TabwellError(SheetErrorText(kXlsxForm, path, "the workbook has no worksheet"));
    if (!zip.Has(sheet))
        throw TabwellError(
            SheetErrorText(kXlsxForm, path, "the workbook's first worksheet (" + sheet + ") is missing"));

    XlsxStylesReader styles;
    if (!stylesPart.empty()) xml.Parse(stylesPart, styles);
    XlsxSharedStrings strings;
    if (!sharedPart.empty()) xml.Parse(sharedPart, strings);

    // First pass: the header, each column's kinds, the last row with a value.
    std::vector<std::string> names;
    std::vector<XlsxColumn> cols;
    size_t headerRow = 0, lastRow = 0;
    std::string text;
    auto fault = [](size_t row, size_t col, const std::string& what) {
        return XlsxFault{"row " + std::to_string(row) + ", column " + XlsxColumnName(col) + ": " + what};
    };
    // A workbook's texts are UTF-8; the program's are in the locale's set, as
    // the database's are shown. A text that set cannot hold stops the load,
    // as bytes of the wrong set stop a CSV file's: nothing is loaded changed.
    const std::string locale = LocaleCharSet();
    std::unique_ptr<TextConverter> toLocale;
    if (!SameCharSetName(locale, "UTF-8"))
        toLocale = std::make_unique<TextConverter>("UTF-8", locale, Unconvertible::Refuse);
    std::string converted;
    auto localeText = [&](size_t row, size_t col, std::string& t) {
        if (!toLocale) return;
        if (!toLocale->Convert(t, converted))
            throw fault(row, col, "a text that the locale's character set (" + locale + ") cannot hold");
        t.swap(converted);
    };
    {
        XlsxSheetReader scan(strings, styles.Styles, book.Date1904, [&](size_t row, const auto& cells) {
            if (headerRow == 0) {
                headerRow = row;
                std::vector<FieldDef> defs;
                size_t next = 0;
                for (const auto& [col, cell] : cells) {
                    if (col != next) throw fault(row, next, "the header names no field here");
                    if (col >= kMaxSheetFields)
                        throw fault(row, col, "more than " + std::to_string(kMaxSheetFields) + " fields");
                    XlsxCellText(cell, book.Date1904, text);
                    localeText(row, col, text);
                    if (std::string f = HeaderNameFault(defs, text); !f.empty()) throw fault(row, col, f);
                    FieldDef d;
                    d.Name = text;
                    defs.push_back(d);
                    names.push_back(text);
                    ++next;
                }
                cols.resize(names.size());
                return;
            }
            for (const auto& [col, cell] : cells) {
                if (col >= names.size())
                    throw fault(row, col,
                                "a value beyond the header's last field (" +
                                    XlsxColumnName(names.size() - 1) + ")");
                XlsxColumn& c = cols[col];
                switch (cell.Kind) {
                case XlsxKind::Text:
                    c.text = true;
                    if (toLocale) {
                        // The column's width is counted in the locale's bytes.
                        text.assign(cell.Text);
                        localeText(row, col, text);
                        c.textBytes = std::max(c.textBytes, text.size());
                    } else {
                        c.textBytes = std::max(c.textBytes, cell.Text.size());
                    }
                    continue;
                case XlsxKind::Boolean:
                    c.boolean = true;
                    break;
                case XlsxKind::Time:
                    c.time = true;
                    break;
                case XlsxKind::Date:
                    c.date = true;
                    if (cell.Number != std::floor(cell.Number)) c.dateTime = true;
                    break;
                case XlsxKind::Number: {
                    c.number = true;
                    char buf[512];
                    int scale;
                    std::string_view s = XlsxNumberText(cell.Number, buf, scale);
                    if (scale < 0) {
                        c.inexact = true;
                    } else {
                        size_t digits = s.find('.') == std::string_view::npos ? s.size() : s.find('.');
                        if (!s.empty() && s[0] == '-') --digits;
                        c.intDigits = std::max(c.intDigits, static_cast<int>(digits));
                        c.scale = std::max(c.scale, scale);
                        if (scale > 0) c.fraction = true;
                        if (std::fabs(cell.Number) > 2147483647.0) c.wide = true;
                        if (std::fabs(cell.Number) >= 9.2e18) c.inexact = true;
                    }
                    break;
                }
                case XlsxKind::Null:
                    continue;
                }
                XlsxCellText(cell, book.Date1904, text);
                c.textBytes = std::max(c.textBytes, text.size());
            }
            lastRow = row;
        });
        xml.Parse(sheet, scan);
    }
    if (headerRow == 0)
        throw TabwellError(
            SheetErrorText(kXlsxForm, path, "the first worksheet is empty: it has no header row"));

    SnapshotContents out;
    out.FirstRow = headerRow + 1;
    for (size_t f = 0; f < names.size(); ++f)
        out.Defs.push_back(XlsxFieldType(names[f], cols[f]));

    // Second pass: the rows, encoded as they come.
    RowEncoder enc(&out.Defs);
    size_t written = headerRow; // rows up to here are in the table
    const auto& defs = out.Defs;
    auto nullRow = [&] {
        enc.begin();
        out.Rows.append(enc.finish());
    };
    XlsxSheetReader rows(strings, styles.Styles, book.Date1904, [&](size_t row, const auto& cells) {
        if (row <= headerRow || row > lastRow) return;
        for (++written; written < row; ++written)
            nullRow();
        enc.begin();
        for (const auto& [col, cell] : cells) {
            const FieldDef& d = defs[col];
            switch (d.DataType) {
            case FieldType::String:
                XlsxCellText(cell, book.Date1904, text);
                localeText(row, col, text);
                enc.putBytes(col, text);
                break;
            case FieldType::Boolean:
                enc.putBool(col, cell.Number != 0);
                break;
            case FieldType::Integer:
                enc.putInt32(col, static_cast<int32_t>(std::llround(cell.Number)));
                break;
            case FieldType::LargeInt:
                enc.putInt64(col, std::llround(cell.Number));
                break;
            case FieldType::Float:
                enc.putDouble(col, cell.Number);
                break;
            case FieldType::Decimal: {
                char buf[512];
                int scale;
                std::string_view s = XlsxNumberText(cell.Number, buf, scale);
                int64_t x = 0;
                if (!ParseDecimal(s, d.Scale, ExcessDecimals::Refuse, '.', x))
                    throw fault(row, col, "a number no decimal of its column holds");
                enc.putInt64(col, x);
                break;
            }
            case FieldType::Date:
            case FieldType::Time:
            case FieldType::TimeStamp: {
                TimeStampValue ts{};
                XlsxSerialToTimeStamp(cell.Number, book.Date1904, ts);
                if (d.DataType == FieldType::Date)
                    enc.putInt32(col, ts.date);
                else if (d.DataType == FieldType::Time)
                    enc.putInt32(col, static_cast<int32_t>(ts.time));
                else
                    enc.putTimeStamp(col, ts);
                break;
            }
            default:
                break;
            }
        }
        out.Rows.append(enc.finish());
    });
    xml.Parse(sheet, rows);
    return out;
}

} // namespace tabwell
