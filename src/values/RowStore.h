#pragma once
// Compact row storage for client tables.
//
// A row is one contiguous encoding: a null bitmap (one bit per field, set when
// the field is null), then the non-null fields in field order. Fixed-width
// types take FixedWidth(type) bytes (little-endian); strings, memos and
// binaries take a LEB128 length and their bytes. Rows live in large chunks, so
// a table of a million rows costs a handful of allocations plus a 12-byte
// index entry per row. A changed row is appended anew and its index entry
// repointed; the old bytes stay until the table is closed.
//
// Bytes once stored are never written again, so a store may read another's
// chunks instead of copying them (share): several threads each walk the
// rows of one loaded table through a store of their own. The index is
// shared too while both stores hold the same rows; the first change to a
// store whose index is shared gives it an index of its own. A store appends
// only to chunks of its own.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ByteOrder.h"
#include "values/Variant.h"

namespace tabwell {

/// A field definition of a client table.
struct FieldDef {
    std::string Name;
    FieldType DataType = FieldType::Unknown;
    int Size = 0;      // characters of a string field (bytes here)
    int Scale = 0;     // decimals of a Fixed or Decimal field
    int Precision = 0; // digits of a Fixed or Decimal field, 0 when unknown
    bool FixedChar = false;
    bool Required = false;
    bool ReadOnly = false;
    /// FLOAT (single precision) rather than DOUBLE PRECISION: the value is a
    /// float widened to double, and its text is the float's shortest form.
    bool SinglePrecision = false;
    /// An ARRAY column, held as the text of its elements in a read-only memo.
    bool Array = false;
    /// A CHAR or VARCHAR of character set OCTETS: bytes, never text. Held and
    /// written as they are; shown (and typed) as hexadecimal digits.
    bool Octets = false;
    bool operator==(const FieldDef&) const = default;
};

/// Builds one row's encoding. Reuse one encoder per load to avoid allocations.
/// The byte and null puts are inline: a loader puts millions of them.
class RowEncoder {
public:
    explicit RowEncoder(const std::vector<FieldDef>* fields) : fields_(fields) {}
    void begin();
    void setNull(size_t field) {
        mark(field);
        buf_[field / 8] = static_cast<char>(buf_[field / 8] | (1u << (field % 8)));
    }
    void putInt32(size_t field, int32_t v) { putFixed(field, v); }
    void putInt64(size_t field, int64_t v) { putFixed(field, v); }
    void putDouble(size_t field, double v) { putFixed(field, v); }
    void putBool(size_t field, bool v) { putFixed(field, static_cast<char>(v ? 1 : 0)); }
    void putTimeStamp(size_t field, TimeStampValue v);
    void putBytes(size_t field, std::string_view bytes) {
        mark(field);
        char* p = room(bytes.size() + kMaxVarint);
        if (bytes.size() < 0x80) {
            *p++ = static_cast<char>(bytes.size());
        } else {
            p = putVarint(p, bytes.size());
        }
        CopyBytes(p, bytes.data(), bytes.size());
        size_ = static_cast<size_t>(p - buf_.data()) + bytes.size();
    }
    /// Puts a value converted to the field's type (see ConvertToField).
    void putVariant(size_t field, const Variant& v);
    /// The encoded row; valid until the next begin().
    std::string_view finish();

private:
    static constexpr size_t kMaxVarint = 10;
    /// memcpy, with the short copies most fields are done in place rather
    /// than by a call: two overlapping moves of 8, 4 or 1 bytes.
    static void CopyBytes(char* to, const char* from, size_t n) {
        if (n >= 8) {
            if (n > 16) {
                std::memcpy(to, from, n);
                return;
            }
            uint64_t a, b;
            std::memcpy(&a, from, 8);
            std::memcpy(&b, from + n - 8, 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + n - 8, &b, 8);
        } else if (n >= 4) {
            uint32_t a, b;
            std::memcpy(&a, from, 4);
            std::memcpy(&b, from + n - 4, 4);
            std::memcpy(to, &a, 4);
            std::memcpy(to + n - 4, &b, 4);
        } else if (n > 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }
    // Fields must be put in order; those skipped since the last one put are null.
    void mark(size_t field) {
        if (field != next_) [[unlikely]]
            markSkipped(field);
        next_ = field + 1;
    }
    void markSkipped(size_t field);
    template <typename T> void putFixed(size_t field, T v) {
        mark(field);
        std::memcpy(room(sizeof(T)), &v, sizeof(T));
        size_ += sizeof(T);
    }
    /// Where `n` more bytes may be written.
    char* room(size_t n) {
        if (buf_.size() - size_ < n) [[unlikely]]
            grow(n);
        return buf_.data() + size_;
    }
    void grow(size_t n);
    static char* putVarint(char* p, uint64_t v);
    const std::vector<FieldDef>* fields_;
    std::string buf_; // storage, kept at its full size: the row is its first size_ bytes
    size_t size_ = 0;
    size_t next_ = 0;
};

/// Reads the fields of one encoded row.
class RowDecoder {
public:
    RowDecoder(const std::vector<FieldDef>& fields, std::string_view row);
    /// Reads another row of the same fields, reusing the offsets' storage.
    void reset(std::string_view row);
    std::string_view row() const { return row_; }
    bool isNull(size_t field) const { return offsets_[field] == UINT32_MAX; }
    /// The raw bytes of a non-null field (for strings: without the length).
    std::string_view raw(size_t field) const {
        if (isNull(field)) return {};
        return row_.substr(offsets_[field], lengths_[field]);
    }
    /// The stored value of a non-null fixed-width field (integer, float,
    /// day number, time of day), as type T.
    template <typename T> T fixed(size_t field) const { return GetLE<T>(row_.data() + offsets_[field]); }
    Variant value(size_t field) const;

private:
    const std::vector<FieldDef>& fields_;
    std::string_view row_;
    std::vector<uint32_t> offsets_; // start of each field's bytes; UINT32_MAX for null
    std::vector<uint32_t> lengths_;
};

/// Checks that bytes are a well-formed row of these fields; returns false instead of reading past them.
bool ValidateRow(const std::vector<FieldDef>& fields, std::string_view row);

/// Ordered rows in chunked storage.
class RowStore {
public:
    RowStore();
    ~RowStore();
    RowStore(RowStore&&) noexcept;
    RowStore& operator=(RowStore&&) noexcept;

    size_t size() const { return index_ ? index_->size() : 0; }
    std::string_view row(size_t i) const;
    void append(std::string_view encoded);
    void insert(size_t pos, std::string_view encoded);
    void replace(size_t pos, std::string_view encoded);
    void erase(size_t pos);
    void clear();
    /// A hint of the rows to come; the index grows in blocks, so nothing is needed.
    void reserve(size_t /*rows*/) {}
    /// Bytes held: own chunks plus index (chunks read through share() are the other store's).
    size_t memoryUsed() const;

    /// A store of the rows i for which keep(i) holds, in order, reading this
    /// store's bytes rather than copies of them (and its index, when every
    /// row is kept); it keeps them alive after this store is gone. Neither
    /// store's later changes show in the other. Several threads may share
    /// one store at once while nobody changes it.
    template <typename Keep> RowStore share(Keep keep) const {
        RowStore s = shareChunks();
        const size_t n = size();
        size_t i = 0;
        while (i < n && keep(i))
            ++i;
        if (i == n) {
            s.index_ = index_;
            return s;
        }
        s.index_ = std::make_shared<Index>(index_->begin(), index_->begin() + static_cast<std::ptrdiff_t>(i));
        for (++i; i < n; ++i)
            if (keep(i)) s.index_->push_back((*index_)[i]);
        return s;
    }

private:
    struct Ref {
        uint32_t chunk;
        uint32_t offset;
        uint32_t length;
    };
    Ref store(std::string_view encoded);
    /// An empty store reading this one's chunks, with no room in them.
    RowStore shareChunks() const;
    // Shared: a store made by share() holds the chunks it reads too.
    std::vector<std::shared_ptr<char>> chunks_;
    std::vector<size_t> chunkSizes_;
    size_t shared_ = 0; // the leading chunks read from another store, never written here
    size_t used_ = 0;   // bytes used in the last chunk
    // A deque: inserting before the first row (where a new row goes while the
    // cursor stands on the first) costs no shift of the whole index.
    using Index = std::deque<Ref>;
    /// The index to change: this store's own, copied first when it is shared.
    Index& ownIndex();
    // None while the store has no rows; shared by stores made by share().
    std::shared_ptr<Index> index_;
};

} // namespace tabwell
