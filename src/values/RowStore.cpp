/*
 * Encodes table rows as compact byte strings, reads and checks them, and keeps them in large
 * memory chunks. A row is a null bitmap, where a set bit means null, followed by the non-null
 * values in field order: fixed-width ones bare, the others behind a varint length. An encoder
 * needs begin, then puts in ascending field order, then finish. The decoder locates the fields in
 * one pass and converts a value when asked. The store adds row bytes at the end of its last chunk
 * and reaches them through an index of references, so inserting or erasing a row moves references,
 * not row bytes.
 */
#include "values/RowStore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "base/ByteOrder.h"
#include "base/Errors.h"

namespace tabwell {

namespace {
// Must stay a multiple of kHugePage, or NewChunk would no longer take the huge-page path for a
// full-size chunk.
constexpr size_t kChunkSize = 4u << 20;
constexpr size_t kHugePage = 2u << 20;

/// A chunk of `size` bytes. A full-size chunk lies on huge-page bounds and
/// asks for huge pages: filling it then costs two page faults, not a thousand.
char* NewChunk(size_t size) {
    void* p = nullptr;
    // aligned_alloc needs a size that is a multiple of the alignment, which 4 MiB is and a 64 KiB
    // first chunk is not. Memory from either branch is released with free. The madvise call is
    // only a hint, so its result is not looked at.
    if (size % kHugePage == 0) {
        p = std::aligned_alloc(kHugePage, size);
        if (p) ::madvise(p, size, MADV_HUGEPAGE);
    } else {
        p = std::malloc(size);
    }
    if (!p) throw std::bad_alloc();
    return static_cast<char*>(p);
}

} // namespace

// ------------------------------------------------------------------ encoder

void RowEncoder::begin() {
    // The null bitmap leads the row; it is filled in place as fields are put.
    size_t nb = (fields_->size() + 7) / 8;
    // The eight bytes beyond the bitmap keep the fixed eight-byte clear below inside the buffer:
    // 10 fields need a 2-byte bitmap, and the buffer then holds at least 10 bytes.
    if (buf_.size() < nb + 8) grow(nb + 8);
    if (nb <= 8) {
        // The usual bitmap (up to 64 fields) cleared without a call.
        std::memset(buf_.data(), 0, 8);
    } else {
        std::memset(buf_.data(), 0, nb);
    }
    size_ = nb;
    next_ = 0;
}

// Fields passed over without a put become null. With next_ at 2 and field at 5, bits 2, 3 and 4
// are set.
void RowEncoder::markSkipped(size_t field) {
    for (; next_ < field; ++next_)
        buf_[next_ / 8] = static_cast<char>(buf_[next_ / 8] | (1u << (next_ % 8)));
}

// At least doubles the buffer, so a long row causes few reallocations. The storage may move, so
// pointers into buf_ taken earlier are no longer valid.
void RowEncoder::grow(size_t n) {
    buf_.resize(std::max({size_ + n, buf_.size() * 2, size_t{256}}));
}

// Writes seven bits a byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02. A 64-bit value can take ten bytes, which the caller must have room for.
char* RowEncoder::putVarint(char* p, uint64_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
}

void RowEncoder::putTimeStamp(size_t field, TimeStampValue v) {
    mark(field);
    char* p = room(8);
    // The date comes first and the time four bytes on, the order in which RowDecoder::value reads
    // them.
    std::memcpy(p, &v.date, 4);
    std::memcpy(p + 4, &v.time, 4);
    size_ += 8;
}

// The field's type chooses the encoding, not the kind of the value, since a decoder has only the
// field definitions to go by.
void RowEncoder::putVariant(size_t field, const Variant& v) {
    const FieldDef& def = (*fields_)[field];
    if (v.isNull()) {
        setNull(field);
        return;
    }
    switch (def.DataType) {
    case FieldType::String:
    case FieldType::Memo:
    case FieldType::Binary:
        putBytes(field, v.str());
        break;
    case FieldType::Smallint:
    case FieldType::Integer:
        putInt32(field, static_cast<int32_t>(v.i64()));
        break;
    case FieldType::Date:
        putInt32(field, v.date());
        break;
    case FieldType::Time:
        putInt32(field, static_cast<int32_t>(v.time()));
        break;
    // Only the 64-bit integer goes into the row. The decimals' scale is not stored with it;
    // value() supplies it again from the field's type or definition.
    case FieldType::LargeInt:
    case FieldType::Fixed:
    case FieldType::Decimal:
        putInt64(field, v.i64());
        break;
    case FieldType::Float:
        putDouble(field, v.f64());
        break;
    case FieldType::TimeStamp:
        putTimeStamp(field, v.timestamp());
        break;
    case FieldType::Boolean:
        putBool(field, v.boolean());
        break;
    default:
        // An Unknown field is written as null because it has no encoding; ValidateRow refuses a
        // non-null one.
        setNull(field);
        break;
    }
}

// Fields after the last one put become null. The returned view points into buf_, so it must be
// used or copied before the encoder starts another row.
std::string_view RowEncoder::finish() {
    size_t n = fields_->size();
    for (; next_ < n; ++next_)
        buf_[next_ / 8] = static_cast<char>(buf_[next_ / 8] | (1u << (next_ % 8)));
    return {buf_.data(), size_};
}

// ------------------------------------------------------------------ decoder

RowDecoder::RowDecoder(const std::vector<FieldDef>& fields, std::string_view row) : fields_(fields) {
    reset(row);
}

// Records where each value starts, counted from the start of the row. For a non-null Integer and
// the String "abc", the bitmap is byte 0, the integer starts at 1, the length byte is at 5 and the
// text at 6.
void RowDecoder::reset(std::string_view row) {
    row_ = row;
    const auto& fields = fields_;
    size_t n = fields.size();
    // Rows are read one after another (a walk over the table): the storage
    // is sized once and every entry written for each row.
    if (offsets_.size() != n) {
        offsets_.resize(n);
        lengths_.resize(n);
    }
    size_t nb = (n + 7) / 8;
    if (row.size() < nb) {
        // A row too short to hold its bitmap reads as null in every field; UINT32_MAX is the
        // offset that marks a null.
        std::fill(offsets_.begin(), offsets_.end(), UINT32_MAX);
        return;
    }
    const char* base = row.data();
    const char* p = base + nb;
    const char* end = base + row.size();
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(base[i / 8]) & (1u << (i % 8))) {
            offsets_[i] = UINT32_MAX;
            lengths_[i] = 0;
            continue;
        }
        unsigned w = FixedWidth(fields[i].DataType);
        if (w == 0) {
            uint64_t len = 0;
            GetVarint(p, end, len);
            offsets_[i] = static_cast<uint32_t>(p - base);
            lengths_[i] = static_cast<uint32_t>(len);
            p += len;
        } else {
            offsets_[i] = static_cast<uint32_t>(p - base);
            lengths_[i] = w;
            p += w;
        }
    }
}

Variant RowDecoder::value(size_t field) const {
    if (isNull(field)) return Variant::Null();
    const FieldDef& def = fields_[field];
    const char* p = row_.data() + offsets_[field];
    switch (def.DataType) {
    case FieldType::String:
    case FieldType::Memo:
    case FieldType::Binary:
        return Variant::FromString(std::string(p, lengths_[field]));
    case FieldType::Smallint:
    case FieldType::Integer:
        return Variant::FromInteger(GetLE<int32_t>(p));
    case FieldType::LargeInt:
        return Variant::FromLargeInt(GetLE<int64_t>(p));
    case FieldType::Float:
        return Variant::FromFloat(GetLE<double>(p));
    case FieldType::Fixed:
        return Variant::FromCurrency(GetLE<int64_t>(p));
    case FieldType::Decimal:
        return Variant::FromDecimal({GetLE<int64_t>(p), def.Scale});
    case FieldType::Date:
        return Variant::FromDate(GetLE<int32_t>(p));
    case FieldType::Time:
        return Variant::FromTime(GetLE<uint32_t>(p));
    case FieldType::TimeStamp:
        return Variant::FromTimeStamp({GetLE<int32_t>(p), GetLE<uint32_t>(p + 4)});
    case FieldType::Boolean:
        return Variant::FromBoolean(*p != 0);
    default:
        return Variant::Null();
    }
}

// Walks the row as RowDecoder::reset does, but checks each step against the end and builds
// nothing.
bool ValidateRow(const std::vector<FieldDef>& fields, std::string_view row) {
    size_t n = fields.size();
    size_t nb = (n + 7) / 8;
    if (row.size() < nb) return false;
    // With 10 fields the second bitmap byte uses only bits 0 and 1, so shifting it right by 2 must
    // leave zero.
    const char* base = row.data();
    // Bits past the last field must be clear, so one row has one encoding.
    if (n % 8 && (static_cast<unsigned char>(base[nb - 1]) >> (n % 8))) return false;
    const char* p = base + nb;
    const char* end = base + row.size();
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<unsigned char>(base[i / 8]) & (1u << (i % 8))) continue;
        unsigned w = FixedWidth(fields[i].DataType);
        if (fields[i].DataType == FieldType::Unknown) return false;
        if (w == 0) {
            uint64_t len = 0;
            if (!GetVarint(p, end, len)) return false;
            // The length is compared with the bytes left before p moves, so a huge length cannot
            // carry the pointer past the end.
            if (len > static_cast<uint64_t>(end - p)) return false;
            p += len;
        } else {
            if (static_cast<size_t>(end - p) < w) return false;
            p += w;
        }
    }
    // Bytes left over after the last field make the row invalid too.
    return p == end;
}

// ------------------------------------------------------------------ store

RowStore::RowStore() = default;
RowStore::~RowStore() = default;
RowStore::RowStore(RowStore&&) noexcept = default;
RowStore& RowStore::operator=(RowStore&&) noexcept = default;

RowStore::Ref RowStore::store(std::string_view encoded) {
    // Offsets and lengths in a Ref are 32 bits wide, and a chunk is never larger than this limit
    // or kChunkSize, so both fit.
    if (encoded.size() > UINT32_MAX) throw TabwellError("Row too large");
    size_t len = encoded.size();
    if (chunks_.empty() || used_ + len > chunkSizes_.back()) {
        // A row over 1 MiB gets a chunk of exactly its own size. That chunk is then full, so the
        // next non-empty row opens another.
        size_t size = len > kChunkSize / 4 ? len : kChunkSize;
        // The first chunk of a small table stays small (so do the rows a
        // store of shared rows adds: a row or two edited).
        const size_t own = chunks_.size() - shared_;
        if (own == 0 && len <= 4096)
            size = 64 * 1024;
        else if (own == 1 && chunkSizes_.back() < kChunkSize && len <= kChunkSize / 4)
            size = kChunkSize;
        chunks_.emplace_back(NewChunk(size), [](char* p) { std::free(p); });
        chunkSizes_.push_back(size);
        used_ = 0;
    }
    Ref r{static_cast<uint32_t>(chunks_.size() - 1), static_cast<uint32_t>(used_),
          static_cast<uint32_t>(len)};
    // Earlier chunks never move or change here, so encoded may itself be a view of a row in this
    // store.
    if (len) std::memcpy(chunks_.back().get() + used_, encoded.data(), len);
    used_ += len;
    return r;
}

// The view stays valid while rows are added, replaced or erased, because the bytes stay in their
// chunk until the chunk is released.
std::string_view RowStore::row(size_t i) const {
    const Ref& r = (*index_)[i];
    return {chunks_.empty() ? "" : chunks_[r.chunk].get() + r.offset, r.length};
}

void RowStore::append(std::string_view encoded) {
    Ref r = store(encoded);
    ownIndex().push_back(r);
}

void RowStore::insert(size_t pos, std::string_view encoded) {
    Ref r = store(encoded);
    Index& index = ownIndex();
    index.insert(index.begin() + static_cast<std::ptrdiff_t>(pos), r);
}

// The new bytes are added at the end and only the reference changes. The old bytes keep their room
// in the chunk, where another store may still be reading them.
void RowStore::replace(size_t pos, std::string_view encoded) {
    Ref r = store(encoded);
    ownIndex()[pos] = r;
}

void RowStore::erase(size_t pos) {
    Index& index = ownIndex();
    index.erase(index.begin() + static_cast<std::ptrdiff_t>(pos));
}

// Gives up this store's hold on its chunks; those shared with another store live on until that one
// lets go.
void RowStore::clear() {
    chunks_.clear();
    chunkSizes_.clear();
    index_.reset();
    shared_ = 0;
    used_ = 0;
}

size_t RowStore::memoryUsed() const {
    size_t total = size() * sizeof(Ref);
    // Counts whole chunks, including their free room, and skips the first shared_ ones, which came
    // from another store.
    for (size_t c = shared_; c < chunkSizes_.size(); ++c)
        total += chunkSizes_[c];
    return total;
}

// Every change to the index goes through here, so that a shared index is copied before it is
// altered.
RowStore::Index& RowStore::ownIndex() {
    // Another store holding the index only reads it (or copies it before a
    // change of its own): a count of one is this store's alone.
    if (!index_)
        index_ = std::make_shared<Index>();
    else if (index_.use_count() > 1)
        index_ = std::make_shared<Index>(*index_);
    return *index_;
}

// The new store holds the same chunks under the same numbers but starts without an index, so it
// has no rows yet. Only the chunk pointers are copied, not the row bytes.
RowStore RowStore::shareChunks() const {
    RowStore s;
    s.chunks_ = chunks_;
    s.chunkSizes_ = chunkSizes_;
    s.shared_ = chunks_.size();
    // The last chunk's free room is this store's to fill: the new store's
    // first row goes to a chunk of its own.
    s.used_ = chunkSizes_.empty() ? 0 : chunkSizes_.back();
    return s;
}

} // namespace tabwell
