/*
 * Finds out from the system tables which columns are computed or arrays, and writes an array value
 * as text. FindColumnFacts answers from a cache shared by the sessions and, on a miss, has
 * ReadRelation read the whole relation in a transaction of its own. ReadArrayText takes those
 * facts, lets ElementOf choose the form of an element, has MakeSdl describe the slice to the
 * server, and AppendLevel walks the bytes that come back. The element size from ElementOf governs
 * the buffer, the description and the walk alike, so the three must change together.
 */
#include "firebird/FbColumns.h"

#include <ibase.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/Errors.h"
#include "firebird/FbSession.h"
#include "values/TextForm.h"

using namespace Firebird;

namespace tabwell {

namespace {

// RDB$FIELD_TYPE codes (the BLR data types).
enum : int {
    kShort = 7,
    kLong = 8,
    kFloat = 10,
    kDate = 12,
    kTime = 13,
    kText = 14,
    kInt64 = 16,
    kBoolean = 23,
    kDouble = 27,
    kTimeStamp = 35,
    kVarying = 37
};

// Quotes a string as an SQL literal by doubling each inner apostrophe: A'B becomes 'A''B'.
std::string Literal(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Runs a query of the system tables and gives its rows' values.
std::vector<std::vector<Variant>> Query(FbSession& s, ITransaction* tra, const std::string& sql) {
    // Nothing is bound here, so values such as names must already stand in the text as literals.
    FbStatement stmt(s, tra, sql);
    std::vector<FieldDef> defs = stmt.ResultFields();
    RowStore rows;
    stmt.FetchAll(tra, defs, rows);
    std::vector<std::vector<Variant>> out;
    for (size_t r = 0; r < rows.size(); ++r) {
        // The decoder must get the same definitions the rows were encoded with, since they give
        // each value its type and place.
        RowDecoder d(defs, rows.row(r));
        std::vector<Variant> values;
        for (size_t f = 0; f < defs.size(); ++f)
            values.push_back(d.value(f));
        out.push_back(std::move(values));
    }
    return out;
}

// Entries are added and never erased, so a pointer to a column's facts stays good after the lock
// is gone. Session ids are not reused, so a new session cannot meet the facts of an earlier one.
struct Cache {
    std::mutex mutex;
    struct Relation {
        std::map<std::string, ColumnFacts> columns;
        std::set<std::string> missing; // asked for, read again, still not there
    };
    // (session, relation) -> what is known of the relation's columns.
    std::map<std::pair<unsigned long long, std::string>, Relation> relations;
};

// The static is built on first use, and the language makes that safe when several threads arrive
// at once.
Cache& TheCache() {
    static Cache c;
    return c;
}

std::map<std::string, ColumnFacts> ReadRelation(FbSession& s, const std::string& relation) {
    std::map<std::string, ColumnFacts> out;
    // Read committed shows columns committed since the caller's own transaction began, which a
    // snapshot would hide. If a query below throws, the destructor rolls back.
    FbTransaction tra = s.StartTransaction(true, true);
    auto rows =
        Query(s, tra.get(),
              "SELECT TRIM(RF.RDB$FIELD_NAME), IIF(F.RDB$COMPUTED_BLR IS NULL, 0, 1), "
              "COALESCE(F.RDB$DIMENSIONS, 0), F.RDB$FIELD_TYPE, F.RDB$FIELD_LENGTH, "
              "COALESCE(F.RDB$FIELD_SCALE, 0), TRIM(F.RDB$FIELD_NAME), COALESCE(F.RDB$CHARACTER_SET_ID, 0), "
              "COALESCE(F.RDB$CHARACTER_LENGTH, 0) "
              "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
              "WHERE RF.RDB$RELATION_NAME = " +
                  Literal(relation));
    // The indexes follow the select list above, so a column added there shifts them. r[6] is the
    // name of the column's field source.
    for (const auto& r : rows) {
        ColumnFacts f;
        f.computed = r[1].i64() != 0;
        f.array = r[2].i64() > 0;
        f.elementType = static_cast<int>(r[3].i64());
        f.elementLength = static_cast<int>(r[4].i64());
        f.elementScale = static_cast<int>(r[5].i64());
        f.elementCharSet = static_cast<int>(r[7].i64());
        f.elementChars = static_cast<int>(r[8].i64());
        if (f.array) {
            // Bounds are stored under the field source, not under the column's own name. They must
            // come in order of dimension, because bounds[n] is taken as dimension n from here on.
            auto dims = Query(s, tra.get(),
                              "SELECT RDB$LOWER_BOUND, RDB$UPPER_BOUND FROM RDB$FIELD_DIMENSIONS "
                              "WHERE RDB$FIELD_NAME = " +
                                  Literal(r[6].str()) + " ORDER BY RDB$DIMENSION");
            for (const auto& d : dims)
                f.bounds.emplace_back(static_cast<int>(d[0].i64()), static_cast<int>(d[1].i64()));
            // Without bounds there is no layout to slice by. The column then counts as no array,
            // and decodeRow refuses its values with an error.
            if (f.bounds.empty()) f.array = false;
        }
        out[r[0].str()] = std::move(f);
    }
    tra.commit();
    return out;
}

// The element type asked of the engine, which converts each element to it,
// and the bytes one element takes in the slice.
struct SliceElement {
    unsigned char blr;
    int bytes;
};

// Widening leaves few forms to decode: the three integer types come as 8 bytes, and so do both
// floating types. The scale of an integer is not lost by this, as MakeSdl sends it along and
// AppendElement places the decimal separator.
SliceElement ElementOf(const ColumnFacts& f) {
    switch (f.elementType) {
    case kShort:
    case kLong:
    case kInt64:
        return {blr_int64, 8};
    case kFloat:
    case kDouble:
        return {blr_double, 8};
    case kDate:
        return {blr_sql_date, 4};
    case kTime:
        return {blr_sql_time, 4};
    case kTimeStamp:
        return {blr_timestamp, 8};
    case kBoolean:
        return {blr_bool, 1};
    default:
        // In the element's own set: as blr_text it would be taken in the
        // connection's set, where its bytes may count as fewer characters
        // than it holds (15 bytes are 3 characters of UTF8).
        return {blr_text2, std::max(1, f.elementLength)};
    }
}

// Writes the number in the smallest of three forms, each with its tag and the low byte first: 100
// takes one byte after the tag, 300 takes two, 0x2C and 0x01.
void PutNumber(std::vector<unsigned char>& sdl, int v) {
    if (v >= -128 && v <= 127) {
        sdl.push_back(isc_sdl_tiny_integer);
        sdl.push_back(static_cast<unsigned char>(static_cast<signed char>(v)));
    } else if (v >= -32768 && v <= 32767) {
        sdl.push_back(isc_sdl_short_integer);
        sdl.push_back(static_cast<unsigned char>(v & 0xFF));
        sdl.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    } else {
        sdl.push_back(isc_sdl_long_integer);
        for (int k = 0; k < 4; ++k)
            sdl.push_back(static_cast<unsigned char>((v >> (8 * k)) & 0xFF));
    }
}

void PutName(std::vector<unsigned char>& sdl, unsigned char tag, const std::string& name) {
    sdl.push_back(tag);
    // The length has a single byte, so it is held to 255, and the copy below is cut the same way
    // to keep length and bytes in step.
    sdl.push_back(static_cast<unsigned char>(std::min<size_t>(name.size(), 255)));
    sdl.insert(sdl.end(), name.begin(), name.begin() + static_cast<long>(std::min<size_t>(name.size(), 255)));
}

// The slice description of the whole array, row-major, elements as `e`.
std::vector<unsigned char> MakeSdl(const std::string& relation, const std::string& field,
                                   const ColumnFacts& f, SliceElement e) {
    std::vector<unsigned char> sdl{isc_sdl_version1, isc_sdl_struct, 1, e.blr};
    // The scale travels as a signed byte, -2 as 0xFE. With it the engine delivers 12.34 as the
    // integer 1234.
    if (e.blr == blr_int64)
        sdl.push_back(static_cast<unsigned char>(static_cast<signed char>(f.elementScale)));
    // This form carries the character set and then the length in bytes, each as 16 bits with the
    // low byte first.
    if (e.blr == blr_text2) {
        sdl.push_back(static_cast<unsigned char>(f.elementCharSet & 0xFF));
        sdl.push_back(static_cast<unsigned char>((f.elementCharSet >> 8) & 0xFF));
        sdl.push_back(static_cast<unsigned char>(e.bytes & 0xFF));
        sdl.push_back(static_cast<unsigned char>((e.bytes >> 8) & 0xFF));
    }
    PutName(sdl, isc_sdl_relation, relation);
    PutName(sdl, isc_sdl_field, field);
    // Each dimension opens a loop over variable n, the first outermost, so the last subscript runs
    // fastest. The short form implies a lower bound of 1: [1:4] sends only 4, while [0:3] sends
    // both 0 and 3.
    for (size_t n = 0; n < f.bounds.size(); ++n) {
        if (f.bounds[n].first == 1) {
            sdl.push_back(isc_sdl_do1);
            sdl.push_back(static_cast<unsigned char>(n));
        } else {
            sdl.push_back(isc_sdl_do2);
            sdl.push_back(static_cast<unsigned char>(n));
            PutNumber(sdl, f.bounds[n].first);
        }
        PutNumber(sdl, f.bounds[n].second);
    }
    sdl.insert(sdl.end(),
               {isc_sdl_element, 1, isc_sdl_scalar, 0, static_cast<unsigned char>(f.bounds.size())});
    // Gives the subscripts of the element, variable n for dimension n. Their number must match the
    // count written just before.
    for (size_t n = 0; n < f.bounds.size(); ++n) {
        sdl.push_back(isc_sdl_variable);
        sdl.push_back(static_cast<unsigned char>(n));
    }
    sdl.push_back(isc_sdl_eoc);
    return sdl;
}

// Bytes of the first `chars` characters of a text in server set `charSet`,
// at most `len`: a CHAR element of a multi-byte set comes padded to its bytes.
void AppendElement(std::string& out, const ColumnFacts& f, SliceElement e, const unsigned char* p,
                   const TextConverter* text, std::string& scratch) {
    // Formats the element at p by the form it has in the slice. Where several column types share a
    // form, the facts tell them apart. Values are copied out with memcpy because p points into
    // plain bytes and need not be aligned for them.
    const FormatSettings& fs = CurrentFormatSettings();
    char buf[NumberTextBytes];
    switch (e.blr) {
    case blr_int64: {
        int64_t v;
        std::memcpy(&v, p, sizeof v);
        // Scales from -1 to -18 get a decimal separator: 1234 at scale -2 reads 12.34 when the
        // separator is a point.
        if (f.elementScale < 0 && f.elementScale >= -18)
            out.append(buf, PutScaled(buf, v, -f.elementScale, fs.DecimalSeparator));
        else
            out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        break;
    }
    case blr_double: {
        double v;
        std::memcpy(&v, p, sizeof v);
        // A FLOAT element was widened for the slice. It is narrowed back so that its digits are
        // formed from the single value and not from the wider one.
        out.append(buf, f.elementType == kFloat ? PutSingle(buf, static_cast<float>(v), fs.DecimalSeparator)
                                                : PutDouble(buf, v, fs.DecimalSeparator));
        break;
    }
    case blr_sql_date: {
        int32_t v;
        std::memcpy(&v, p, sizeof v);
        AppendDate(out, v, fs);
        break;
    }
    case blr_sql_time: {
        uint32_t v;
        std::memcpy(&v, p, sizeof v);
        AppendTime(out, v, fs);
        break;
    }
    case blr_timestamp: {
        TimeStampValue v;
        std::memcpy(&v.date, p, 4);
        std::memcpy(&v.time, p + 4, 4);
        AppendTimeStamp(out, v, fs);
        break;
    }
    case blr_bool:
        out += *p ? "True" : "False";
        break;
    default: {
        // Text elements come padded to the element's size: the blanks are
        // padding for VARCHAR elements and kept for CHAR ones.
        size_t len = static_cast<size_t>(e.bytes);
        // For a CHAR(3) in UTF8 the element has 12 bytes, and "abc" comes with nine blanks behind
        // it. Only the bytes of the first 3 characters are kept.
        if (f.elementType == kVarying)
            while (len && p[len - 1] == ' ')
                --len;
        else if (f.elementChars > 0)
            len = ServerCharPrefix(std::string_view(reinterpret_cast<const char*>(p), len),
                                   static_cast<size_t>(f.elementChars),
                                   static_cast<unsigned>(f.elementCharSet));
        std::string_view bytes(reinterpret_cast<const char*>(p), len);
        if (text) {
            text->FromServer(bytes, scratch);
            bytes = scratch;
        }
        // Doubling the inner quotes keeps a quote, comma or brace of the text apart from the
        // punctuation of the list: a"b is written as "a""b".
        out += '"';
        for (char c : bytes) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
        break;
    }
    }
}

// Writes the elements of dimension `dim` onwards, row-major, from `index`.
void AppendLevel(std::string& out, const ColumnFacts& f, SliceElement e,
                 const std::vector<unsigned char>& slice, size_t dim, size_t& index,
                 const TextConverter* text, std::string& scratch) {
    // Calls itself once per dimension. The index is shared by all levels and grows only at the
    // innermost one, in step with the slice: bounds [1:2][1:3] place the elements as {{0, 1, 2},
    // {3, 4, 5}}.
    out += '{';
    // Both bounds are inclusive, so [0:3] has 4 elements.
    const int count = f.bounds[dim].second - f.bounds[dim].first + 1;
    for (int k = 0; k < count; ++k) {
        if (k) out += ", ";
        if (dim + 1 < f.bounds.size()) {
            AppendLevel(out, f, e, slice, dim + 1, index, text, scratch);
        } else {
            size_t at = index * static_cast<size_t>(e.bytes);
            // The slice may be shorter than the bounds promise. An element beyond its end is not
            // read, and the index still moves on.
            if (at + static_cast<size_t>(e.bytes) <= slice.size())
                AppendElement(out, f, e, slice.data() + at, text, scratch);
            ++index;
        }
    }
    out += '}';
}

} // namespace

// Looks up a column in the cache and reads its relation when the column is not yet known. The
// pointer returned belongs to the cache and is used without the lock, which works because stored
// facts are neither changed nor removed.
const ColumnFacts* FindColumnFacts(FbSession& session, const std::string& relation,
                                   const std::string& field) {
    // The system tables hold neither computed nor array columns of interest,
    // and reading them through this very path must not come back here.
    if (relation.empty() || relation.rfind("RDB$", 0) == 0 || relation.rfind("MON$", 0) == 0 ||
        relation.rfind("SEC$", 0) == 0)
        return nullptr;
    Cache& c = TheCache();
    // The session is part of the key because tables of the same name in two databases may differ.
    auto key = std::make_pair(session.Id(), relation);
    {
        std::lock_guard lock(c.mutex);
        auto it = c.relations.find(key);
        if (it != c.relations.end()) {
            auto f = it->second.columns.find(field);
            if (f != it->second.columns.end()) return &f->second;
            // A column not seen before may have been added since: the table is
            // read again, once.
            if (it->second.missing.count(field)) return nullptr;
        }
    }
    // The lock is not held during the read, so a slow server does not stop other sessions. Should
    // two callers read the same relation at once, try_emplace below keeps what the first one
    // stored.
    std::map<std::string, ColumnFacts> facts;
    try {
        facts = ReadRelation(session, relation);
    } catch (const std::exception&) {
        // Without the facts the column is taken as its description gives it.
    }
    std::lock_guard lock(c.mutex);
    // Facts handed out earlier stay where they are (std::map keeps its nodes):
    // new columns are added, known ones kept.
    auto& stored = c.relations[key];
    for (auto& [name, f] : facts)
        stored.columns.try_emplace(name, std::move(f));
    auto f = stored.columns.find(field);
    if (f != stored.columns.end()) return &f->second;
    // A failed read ends here too, since it leaves the facts empty. The field is then answered
    // with nullptr for the rest of the session.
    stored.missing.insert(field);
    return nullptr;
}

// The relation and field must be the table's own names, not a result column's alias, because the
// slice description names the array by them.
std::string ReadArrayText(FbSession& session, ITransaction* tra, ISC_QUAD id, const std::string& relation,
                          const std::string& field, const ColumnFacts& facts) {
    const SliceElement e = ElementOf(facts);
    // Multiplies the sizes of the dimensions: [1:2][0:3] gives 2 * 4 = 8 elements, or 64 bytes at
    // 8 bytes each.
    size_t count = 1;
    for (auto [lo, hi] : facts.bounds)
        count *= static_cast<size_t>(std::max(0, hi - lo + 1));
    std::vector<unsigned char> slice(count * static_cast<size_t>(e.bytes));
    std::vector<unsigned char> sdl = MakeSdl(relation, field, facts, e);
    try {
        StatusGuard g(session.master());
        int got =
            session.attachment()->getSlice(g.get(), tra, &id, static_cast<unsigned>(sdl.size()), sdl.data(),
                                           0, nullptr, static_cast<int>(slice.size()), slice.data());
        // The call returns the number of bytes it delivered. Cutting the buffer to that keeps
        // AppendLevel from showing the zeros of the allocation as values.
        if (got >= 0 && static_cast<size_t>(got) < slice.size()) slice.resize(static_cast<size_t>(got));
    } catch (const FbException& e2) {
        session.Raise(e2);
    }
    // The slice asked for text in the element's own set, not the connection's, hence TextStoredIn
    // and not TextFor.
    const TextConverter* text =
        e.blr == blr_text2 ? session.TextStoredIn(static_cast<unsigned>(facts.elementCharSet)) : nullptr;
    std::string out, scratch;
    size_t index = 0;
    AppendLevel(out, facts, e, slice, 0, index, text, scratch);
    return out;
}

} // namespace tabwell
