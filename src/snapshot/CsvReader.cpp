// CSV files in: an RFC 4180 parser and the table it fills.
#include "snapshot/CsvReader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/CharSets.h"
#include "base/Errors.h"
#include "base/Files.h"
#include "values/RowStore.h"

namespace tabwell {

// ------------------------------------------------------------------ parser

void CsvParser::endField() {
    h_.Field(field_, quoted_);
    field_.clear();
    quoted_ = false;
    ++column_;
}

void CsvParser::endRecord() {
    h_.EndRecord();
    ++record_;
    column_ = 1;
}

void CsvParser::Feed(std::string_view in) {
    const char* p = in.data();
    const char* const e = p + in.size();
    while (p < e) {
        switch (state_) {
        case State::AfterCr:
            // CR LF is one line break; a CR alone ends a record too.
            state_ = State::RecordStart;
            if (*p == '\n') ++p;
            break;
        case State::RecordStart:
        case State::FieldStart:
            if (*p == '"') {
                quoted_ = true;
                state_ = State::Quoted;
                ++p;
            } else {
                state_ = State::Unquoted;
            }
            break;
        case State::Unquoted: {
            const char* q = p;
            while (q < e && *q != sep_ && *q != '\n' && *q != '\r' && *q != '"')
                ++q;
            if (q == e) {
                field_.append(p, static_cast<size_t>(q - p));
                return;
            }
            const char c = *q;
            if (c == '"')
                throw CsvSyntaxError{record_, column_,
                                     "a double quote inside a field that does not start with one"};
            // A field that lies whole in this piece goes out without a copy.
            if (field_.empty()) {
                h_.Field(std::string_view(p, static_cast<size_t>(q - p)), false);
                ++column_;
            } else {
                field_.append(p, static_cast<size_t>(q - p));
                endField();
            }
            p = q + 1;
            if (c == sep_) {
                state_ = State::FieldStart;
            } else {
                endRecord();
                state_ = c == '\r' ? State::AfterCr : State::RecordStart;
            }
            break;
        }
        case State::Quoted: {
            const void* q = std::memchr(p, '"', static_cast<size_t>(e - p));
            if (!q) {
                field_.append(p, static_cast<size_t>(e - p));
                return;
            }
            const char* qc = static_cast<const char*>(q);
            field_.append(p, static_cast<size_t>(qc - p));
            p = qc + 1;
            state_ = State::QuoteInQuoted;
            break;
        }
        case State::QuoteInQuoted: {
            const char c = *p++;
            if (c == '"') {
                field_ += '"';
                state_ = State::Quoted;
            } else if (c == sep_) {
                endField();
                state_ = State::FieldStart;
            } else if (c == '\r' || c == '\n') {
                endField();
                endRecord();
                state_ = c == '\r' ? State::AfterCr : State::RecordStart;
            } else {
                throw CsvSyntaxError{record_, column_, "a character follows the closing double quote"};
            }
            break;
        }
        }
    }
}

void CsvParser::Finish() {
    switch (state_) {
    case State::RecordStart:
    case State::AfterCr:
        return; // the last record ended with its line break
    case State::Quoted:
        throw CsvSyntaxError{record_, column_, "a quoted field has no closing double quote"};
    case State::FieldStart: // "a,b," at the very end: the last field is null
    case State::Unquoted:
    case State::QuoteInQuoted:
        endField();
        endRecord();
        state_ = State::RecordStart;
        return;
    }
}

// ------------------------------------------------------------------ reader

namespace {

const char* const kCsvForm = "CSV";

/// The first byte at or after `p` that is not ASCII, or `e`.
const unsigned char* SkipAscii(const unsigned char* p, const unsigned char* e) {
#if defined(__SSE2__)
    // Sixteen bytes at a time: most texts are mostly ASCII.
    while (e - p >= 16) {
        int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        if (high) return p + __builtin_ctz(static_cast<unsigned>(high));
        p += 16;
    }
#endif
    while (e - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) break;
        p += 8;
    }
    while (p < e && *p < 0x80)
        ++p;
    return p;
}

/// Whether bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        p = SkipAscii(p, e);
        if (p == e) break;
        unsigned c = *p;
        size_t n;
        unsigned min;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            min = 0x10000;
        } else {
            return false;
        }
        if (static_cast<size_t>(e - p) <= n) return false;
        unsigned cp = c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

/// Checks a piece of UTF-8 text as a whole, which costs far less than field
/// by field. A character split at the end of the piece is checked with the
/// start of the next one.
class Utf8Pieces {
public:
    /// Whether `piece` (after what the last one left) is well-formed so far.
    bool Check(std::string_view piece, bool last) {
        bool good = true;
        if (!tail_.empty()) {
            size_t need = SequenceLength(static_cast<unsigned char>(tail_[0])) - tail_.size();
            size_t take = std::min(need, piece.size());
            tail_.append(piece.substr(0, take));
            piece.remove_prefix(take);
            if (take < need && !last) return true; // a character longer than the piece: rare enough
            good = IsUtf8(tail_);
            tail_.clear();
        }
        // The last character, when the piece ends inside it, waits for the next piece.
        size_t start = piece.size();
        for (size_t k = 1; k <= 3 && k <= piece.size(); ++k) {
            auto c = static_cast<unsigned char>(piece[piece.size() - k]);
            if ((c & 0xC0) != 0x80) {
                start = piece.size() - k;
                break;
            }
        }
        if (!last && start < piece.size() &&
            start + SequenceLength(static_cast<unsigned char>(piece[start])) > piece.size()) {
            tail_.assign(piece.substr(start));
            piece = piece.substr(0, start);
        }
        return IsUtf8(piece) && good;
    }

private:
    static size_t SequenceLength(unsigned char c) {
        return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    }
    std::string tail_;
};

/// Builds the table from the parsed records: the first names the fields.
class TableBuilder : public CsvHandler {
public:
    TableBuilder(const std::string& path, bool checkUtf8, char separator)
        : path_(path), checkUtf8_(checkUtf8), separator_(separator), enc_(&defs_) {}

    void Field(std::string_view text, bool quoted) override {
        if (header_) [[unlikely]] {
            headerField(text, quoted);
            return;
        }
        if (column_ >= defs_.size()) [[unlikely]]
            failTooManyFields();
        if (text.empty() && !quoted) {
            enc_.setNull(column_);
        } else {
            if (checkUtf8_ && !IsUtf8(text)) [[unlikely]]
                failNotUtf8();
            enc_.putBytes(column_, text);
            if (text.size() > widths_[column_]) widths_[column_] = text.size();
        }
        ++column_;
    }

    void EndRecord() override {
        if (header_) {
            endHeader();
        } else if (column_ < defs_.size()) [[unlikely]] {
            shortRecord();
        } else {
            if (blankRow_ != 0) [[unlikely]]
                failShort(blankRow_, 1);
            rows_.append(enc_.finish());
        }
        ++row_;
        column_ = 0;
        enc_.begin();
    }

private:
    // The faults of a field, out of the way of its every-field path.
    [[noreturn, gnu::cold, gnu::noinline]] void failTooManyFields() const {
        if (blankRow_ != 0) failShort(blankRow_, 1);
        fail(0, "row " + std::to_string(row_) + " has more fields than the header's " +
                    std::to_string(defs_.size()));
    }
    [[noreturn, gnu::cold]] void failShort(size_t row, size_t fields) const {
        fail(0, "row " + std::to_string(row) + " has " + std::to_string(fields) +
                    (fields == 1 ? " field" : " fields") + ", the header " + std::to_string(defs_.size()));
    }
    /// A record of fewer fields than the header: refused, unless it is a
    /// blank line and only blank lines follow it to the end of the file.
    [[gnu::noinline]] void shortRecord() {
        const bool blank = column_ == 1 && RowDecoder(defs_, enc_.finish()).isNull(0);
        if (!blank) failShort(blankRow_ != 0 ? blankRow_ : row_, column_);
        if (blankRow_ == 0) blankRow_ = row_;
    }
    [[gnu::noinline]] void endHeader() {
        header_ = false;
        widths_.assign(defs_.size(), 0);
        // One field that holds a semicolon or a tab: a file some spreadsheets
        // write with those between the fields, which read with commas would
        // load as one field, or fail at the first comma in a value.
        if (defs_.size() != 1 || headerQuoted_ || separator_ != ',') return;
        const std::string& name = defs_[0].Name;
        for (char found : {';', '\t'}) {
            if (name.find(found) == std::string::npos) continue;
            const std::string sep = SeparatorName(found);
            throw CsvSeparatorError(
                SheetErrorText(kCsvForm, path_,
                               "row 1: the header is one field, \"" + name + "\", holding " +
                                   (found == ';' ? "semicolons" : "tabs") + ": the file looks separated by " +
                                   sep + " rather than commas (read it so with --separator " + sep + ")"),
                found);
        }
    }
    [[noreturn, gnu::cold, gnu::noinline]] void failNotUtf8() const {
        fail(column_ + 1,
             "bytes that are not UTF-8 text (a file in another character set needs its encoding named)",
             true);
    }

    [[gnu::noinline]] void headerField(std::string_view text, bool quoted) {
        std::string name(text);
        if (!checkText(text)) fail(column_ + 1, "the name is not UTF-8 text", true);
        if (!quoted && text.empty()) name.clear();
        headerQuoted_ = headerQuoted_ || quoted;
        FieldDef d;
        d.Name = std::move(name);
        if (std::string fault = HeaderNameFault(defs_, d.Name); !fault.empty()) fail(defs_.size() + 1, fault);
        if (defs_.size() >= kMaxSheetFields)
            fail(defs_.size() + 1, "more than " + std::to_string(kMaxSheetFields) + " fields");
        d.DataType = FieldType::String;
        defs_.push_back(std::move(d));
        ++column_;
    }

public:
    SnapshotContents Finish() {
        if (header_ && defs_.empty()) fail(0, "the file has no header row");
        if (header_) EndRecord(); // a header without a line break after it
        for (size_t f = 0; f < defs_.size(); ++f)
            defs_[f].Size = static_cast<int>(std::min<size_t>(std::max<size_t>(widths_[f], 1), INT32_MAX));
        // The header is row 1 of the file, the first record row 2.
        return {std::move(defs_), std::move(rows_), 2};
    }

    /// "row N, column C (NAME): what" (the column only when `column` > 0);
    /// `charSet`: bytes that are no text of the set the file is read in.
    [[noreturn]] void fail(size_t column, const std::string& what, bool charSet = false) const {
        std::string where;
        if (column > 0) {
            where = "row " + std::to_string(row_) + ", column " + std::to_string(column);
            if (!header_ && column <= defs_.size()) where += " (" + defs_[column - 1].Name + ")";
            where += ": ";
        }
        if (charSet) throw CsvCharSetError(SheetErrorText(kCsvForm, path_, where + what));
        throw TabwellError(SheetErrorText(kCsvForm, path_, where + what));
    }
    size_t Row() const { return row_; }
    /// Whether each text is checked for UTF-8 (when its piece was not well-formed as a whole).
    void CheckEachText(bool on) { checkUtf8_ = on; }

private:
    bool checkText(std::string_view text) const { return !checkUtf8_ || IsUtf8(text); }
    const std::string& path_;
    bool checkUtf8_;
    const char separator_;
    bool header_ = true;
    bool headerQuoted_ = false;
    /// The first of the blank lines read last, 0 when the last line held fields.
    size_t blankRow_ = 0;
    std::vector<FieldDef> defs_;
    std::vector<size_t> widths_;
    RowEncoder enc_;
    RowStore rows_;
    size_t row_ = 1;
    size_t column_ = 0;
};

} // namespace

SnapshotContents ReadCsv(ByteSource& in, const std::string& fileName, const SheetOptions& options) {
    const std::string locale = LocaleCharSet();
    const bool fromUtf8 = options.Encoding.empty() || SameCharSetName(options.Encoding, "UTF-8");
    const std::string from = fromUtf8 ? std::string("UTF-8") : options.Encoding;
    // Bytes that are no text of the file's set stop the reading: nothing is
    // loaded changed.
    std::unique_ptr<TextConverter> recoder;
    if (!SameCharSetName(from, locale)) {
        try {
            recoder = std::make_unique<TextConverter>(from, locale, Unconvertible::Refuse);
        } catch (const TabwellError&) {
            throw TabwellError(SheetErrorText(kCsvForm, FullPath(fileName),
                                              "no converter knows the character set '" + from + "'"));
        }
    }
    const std::string path = FullPath(fileName);
    // The converter checks the text it converts; UTF-8 read as it is is checked field by field.
    // Text taken as it is must be UTF-8: each piece is checked whole, and only
    // a piece at fault field by field, so that the error names where it is.
    const bool checkUtf8 = recoder == nullptr && fromUtf8;
    Utf8Pieces utf8;
    TableBuilder table(path, false, options.Separator);
    CsvParser parser(table, options.Separator);
    std::vector<char> buf(1u << 20);
    std::string converted;
    bool first = true;
    try {
        for (;;) {
            size_t n = in.read(buf.data(), buf.size());
            std::string_view piece(buf.data(), n);
            if (first) {
                if (fromUtf8 && piece.starts_with("\xEF\xBB\xBF")) piece.remove_prefix(3);
                first = false;
            }
            const bool last = n < buf.size();
            if (recoder) {
                bool good = recoder->ConvertPiece(piece, last, converted);
                parser.Feed(converted);
                if (!good)
                    table.fail(0,
                               "row " + std::to_string(table.Row()) + " holds bytes that are not " + from +
                                   " text",
                               true);
            } else {
                // From a piece at fault on, every text is checked: its bad
                // bytes may lie in a field that ends in a later piece.
                if (checkUtf8 && !utf8.Check(piece, last)) table.CheckEachText(true);
                parser.Feed(piece);
            }
            if (last) break;
        }
        parser.Finish();
    } catch (const CsvSyntaxError& e) {
        throw TabwellError(SheetErrorText(kCsvForm, path,
                                          "row " + std::to_string(e.Record) + ", column " +
                                              std::to_string(e.Column) + ": " + e.What));
    }
    return table.Finish();
}

} // namespace tabwell
