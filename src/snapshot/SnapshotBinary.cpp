// The binary snapshot packet: written in one sequential pass through a block
// buffer, read back through the same kind of buffer with every row validated
// and appended straight from the buffer into a RowStore.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include <xxhash.h>

#include "base/ByteOrder.h"
#include "base/Errors.h"
#include "snapshot/Snapshot.h"

namespace tabwell {

namespace {

constexpr size_t kBlockSize = 1u << 20;
// The sum is 18 bytes. ReadBinarySnapshot takes the same parts at offsets 0, 1, 2, 6, 10 and 14,
// so a change here must be made there and in the writer's order of puts as well.
constexpr size_t kFieldFixedBytes = 1 + 1 + 4 + 4 + 4 + 4; // type, flags, size, scale, precision, name length
constexpr uint8_t kFlagFixedChar = 1, kFlagRequired = 2, kFlagReadOnly = 4;
// Later flags: files without them read as before (a double, no array, text).
constexpr uint8_t kFlagSinglePrecision = 8, kFlagArray = 16, kFlagOctets = 32;
constexpr uint8_t kKnownFlags =
    kFlagFixedChar | kFlagRequired | kFlagReadOnly | kFlagSinglePrecision | kFlagArray | kFlagOctets;

// The state comes from XXH3_createState, so it must go back through XXH3_freeState, not delete.
struct XxhStateDeleter {
    void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using XxhState = std::unique_ptr<XXH3_state_t, XxhStateDeleter>;

// A created state holds no usable start value until it is reset, so the reset belongs here, before
// the first update.
XxhState NewHashState() {
    XxhState st(XXH3_createState());
    if (!st) throw std::bad_alloc();
    XXH3_64bits_reset(st.get());
    return st;
}

/// Gathers small writes into large blocks and hashes each block as it leaves.
class BlockWriter {
public:
    explicit BlockWriter(ByteSink& sink) : sink_(sink), buf_(new char[kBlockSize]), hash_(NewHashState()) {}

    // Keeps the bytes in call order: what is buffered leaves before anything that doesn't fit
    // beside it. With 1,048,000 of the 1,048,576 bytes used, a put of 600 flushes first and then
    // starts the next block. The subtraction cannot wrap, because used_ never passes kBlockSize.
    void put(const void* data, size_t n) {
        if (n > kBlockSize - used_) {
            flush();
            if (n >= kBlockSize) { // a large row goes out directly
                emit(static_cast<const char*>(data), n);
                return;
            }
        }
        std::memcpy(buf_.get() + used_, data, n);
        used_ += n;
    }
    template <typename T> void putLE(T v) {
        char b[sizeof(T)];
        PutLE(b, v);
        put(b, sizeof b);
    }
    void flush() {
        if (used_) emit(buf_.get(), used_);
        used_ = 0;
    }
    /// Writes the checksum of everything put so far, outside the hash.
    void finish() {
        // The digest covers only emitted bytes, so the last part of a block must leave first. The
        // checksum then goes straight to the sink, since put() would bring it into the hash.
        // Nothing may be put after this.
        flush();
        char b[8];
        PutLE<uint64_t>(b, XXH3_64bits_digest(hash_.get()));
        sink_.write(b, sizeof b);
    }

private:
    // The one place where content bytes leave, so the hash sees them in the same order as the
    // sink.
    void emit(const char* p, size_t n) {
        XXH3_64bits_update(hash_.get(), p, n);
        sink_.write(p, n);
    }
    ByteSink& sink_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
    XxhState hash_;
};

/// Hands out contiguous runs of the source's bytes, refilling a block buffer
/// as it goes; hashes every byte before the trailer as it arrives.
class BlockReader {
public:
    // hashedBytes is the number of leading bytes the checksum covers, which is the file's size
    // less its trailer.
    BlockReader(ByteSource& src, uint64_t hashedBytes)
        : src_(src), cap_(kBlockSize), buf_(new char[cap_]), hashLimit_(hashedBytes), hash_(NewHashState()) {}

    /// Makes n bytes available at data(); false when the source ends first.
    bool need(size_t n) {
        if (end_ - pos_ >= n) return true;
        // Moves the unread rest to the front to make room behind it; the two ranges may overlap,
        // hence memmove. This makes pointers taken earlier from data() stale, so callers must copy
        // what they need before the next call.
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        // The unread bytes already sit at the front, so end_ bytes are all there is to carry over.
        // The larger buffer is kept for later rows.
        if (n > cap_) { // only a row larger than a block gets here
            std::unique_ptr<char[]> bigger(new char[n]);
            std::memcpy(bigger.get(), buf_.get(), end_);
            buf_ = std::move(bigger);
            cap_ = n;
        }
        while (end_ < n) {
            // Asks for as much as fits, not just for n, so later calls are mostly served from
            // memory. It may therefore read ahead into the trailer, which is why hashArrived has a
            // limit.
            size_t got = src_.read(buf_.get() + end_, cap_ - end_);
            if (got == 0) return false;
            hashArrived(buf_.get() + end_, got);
            end_ += got;
        }
        return true;
    }
    const char* data() const { return buf_.get() + pos_; }
    void skip(size_t n) { pos_ += n; }
    /// Whether the source has bytes beyond those handed out.
    bool atEnd() {
        // Bytes still in the buffer settle the question without a read. Otherwise one byte is
        // tried, and it is lost if there is one, so this is only for the very end of reading.
        if (pos_ < end_) return false;
        char c;
        if (src_.read(&c, 1) == 0) return true;
        return false;
    }
    uint64_t digest() const { return XXH3_64bits_digest(hash_.get()); }

private:
    void hashArrived(const char* p, size_t n) {
        // Cuts the hash off at the limit even in the middle of a read. With a limit of 1000 and
        // 900 bytes arrived, a read of 108 adds 100 bytes to the hash and leaves out the 8 of the
        // trailer.
        if (arrived_ < hashLimit_) {
            uint64_t take = std::min<uint64_t>(n, hashLimit_ - arrived_);
            XXH3_64bits_update(hash_.get(), p, static_cast<size_t>(take));
        }
        arrived_ += n;
    }
    ByteSource& src_;
    size_t cap_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, end_ = 0;
    uint64_t arrived_ = 0;
    uint64_t hashLimit_;
    XxhState hash_;
};

// Every type of the field types' table but Unknown: a type added there is read here too.
bool KnownType(uint8_t t) {
    return t > static_cast<uint8_t>(FieldType::Unknown) && t < std::size(kFieldTypes);
}

// The engine's day numbers of 0001-01-01 and 9999-12-31, the range of the
// database's dates; a value outside it was never written by a save.
constexpr int32_t kFirstDay = -678575;
constexpr int32_t kLastDay = 2973483;
// Ten-thousandths of a second: 864,000,000 a day, so the last valid time is 863,999,999.
constexpr uint32_t kTicksPerDay = 24u * 3600u * 10000u;

// Must list each type that CheckRowValues has a case for: a table with none of these skips that
// walk altogether.
bool NeedsValueCheck(FieldType t) {
    return t == FieldType::Smallint || t == FieldType::Date || t == FieldType::Time ||
           t == FieldType::TimeStamp || t == FieldType::Boolean;
}

/// Checks the values whose encoding allows more than the type does (16-bit
/// integers, day numbers, times of day, booleans); the row's structure is
/// already valid.
bool CheckRowValues(const std::vector<FieldDef>& defs, std::string_view row) {
    size_t n = defs.size();
    const char* base = row.data();
    // The row starts with one bit per field, rounded up to whole bytes, and the values follow.
    // Nine fields take two bytes.
    const char* p = base + (n + 7) / 8;
    for (size_t i = 0; i < n; ++i) {
        // A set bit means the field has no value stored, so p stays where it is. Field index 9 is
        // bit 1 of byte 1.
        if (static_cast<unsigned char>(base[i / 8]) & (1u << (i % 8))) continue;
        FieldType t = defs[i].DataType;
        switch (t) {
        case FieldType::Smallint: {
            auto v = GetLE<int32_t>(p);
            // The value is stored in 32 bits, so the file could hold numbers that a 16-bit field
            // cannot.
            if (v < INT16_MIN || v > INT16_MAX) return false;
            break;
        }
        case FieldType::Date: {
            auto d = GetLE<int32_t>(p);
            if (d < kFirstDay || d > kLastDay) return false;
            break;
        }
        case FieldType::Time:
            if (GetLE<uint32_t>(p) >= kTicksPerDay) return false;
            break;
        case FieldType::TimeStamp: {
            auto d = GetLE<int32_t>(p);
            // The day number takes the first four bytes and the time of day the next four; both
            // must be in range.
            if (d < kFirstDay || d > kLastDay || GetLE<uint32_t>(p + 4) >= kTicksPerDay) return false;
            break;
        }
        case FieldType::Boolean:
            if (static_cast<unsigned char>(*p) > 1) return false;
            break;
        default:
            break;
        }
        // Brings p to the next field's value, also for types without a check above. A width of 0
        // means the value is preceded by its length as a varint.
        unsigned w = FixedWidth(t);
        if (w) {
            p += w;
        } else {
            uint64_t len = 0;
            GetVarint(p, base + row.size(), len); // the row's structure is already valid
            p += len;
        }
    }
    return true;
}

} // namespace

// Returns less than asked at the end of the bytes and 0 from then on. The copy is skipped for zero
// bytes, because an empty view may hold a null pointer, which memcpy must not be given.
size_t MemorySource::read(char* buf, size_t size) {
    size_t n = std::min(size, bytes_.size() - pos_);
    if (n) std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

// Hashing in one go gives the same value as the block-wise hashing of the writer and reader over
// the same bytes.
uint64_t SnapshotChecksum(std::string_view bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

std::string SnapshotDamagedText(const std::string& fileName, const std::string& detail) {
    return "Snapshot file \"" + fileName + "\" is damaged: " + detail;
}

std::string SnapshotForeignText(const std::string& fileName) {
    return "File \"" + fileName + "\" is not a snapshot file";
}

void WriteBinarySnapshot(const std::vector<FieldDef>& defs, const RowStore& rows, ByteSink& out) {
    // The header comes first and holds the sizes of both sections, and a sink cannot go back, so
    // everything is measured before the first byte is written. These sums must match what the
    // loops below put, or the reader rejects the file.
    uint64_t defsBytes = 0;
    for (const FieldDef& d : defs)
        defsBytes += kFieldFixedBytes + d.Name.size();
    uint64_t rowsBytes = 0;
    for (size_t r = 0; r < rows.size(); ++r)
        rowsBytes += 4 + rows.row(r).size();
    if (defs.size() > std::numeric_limits<uint32_t>::max()) throw TabwellError("Too many fields to save");

    BlockWriter w(out);
    w.put(kSnapshotMagic.data(), kSnapshotMagic.size());
    w.putLE<uint32_t>(kSnapshotFormatVersion);
    w.putLE<uint32_t>(static_cast<uint32_t>(defs.size()));
    w.putLE<uint64_t>(rows.size());
    w.putLE<uint64_t>(defsBytes);
    w.putLE<uint64_t>(rowsBytes);

    for (const FieldDef& d : defs) {
        if (d.Name.size() > std::numeric_limits<uint32_t>::max())
            throw TabwellError("Field name too long to save");
        // The three later flags are written only for the type they belong to, because the reader
        // treats them on another type as damage. A required fixed-char field gets 1 + 2 = 3.
        uint8_t flags = (d.FixedChar ? kFlagFixedChar : 0) | (d.Required ? kFlagRequired : 0) |
                        (d.ReadOnly ? kFlagReadOnly : 0) |
                        (d.SinglePrecision && d.DataType == FieldType::Float ? kFlagSinglePrecision : 0) |
                        (d.Array && d.DataType == FieldType::Memo ? kFlagArray : 0) |
                        (d.Octets && d.DataType == FieldType::String ? kFlagOctets : 0);
        w.putLE<uint8_t>(static_cast<uint8_t>(d.DataType));
        w.putLE<uint8_t>(flags);
        w.putLE<int32_t>(d.Size);
        w.putLE<int32_t>(d.Scale);
        w.putLE<int32_t>(d.Precision);
        w.putLE<uint32_t>(static_cast<uint32_t>(d.Name.size()));
        w.put(d.Name.data(), d.Name.size());
    }

    for (size_t r = 0; r < rows.size(); ++r) {
        std::string_view row = rows.row(r);
        w.putLE<uint32_t>(static_cast<uint32_t>(row.size())); // RowStore rows never exceed 4 GiB
        w.put(row.data(), row.size());
    }
    w.finish();
}

SnapshotContents ReadBinarySnapshot(ByteSource& in, const std::string& fileName) {
    auto damaged = [&](const std::string& detail) {
        return TabwellError(SnapshotDamagedText(fileName, detail));
    };
    const uint64_t total = in.size();
    const std::string truncated = "the file ends before its contents do (truncated)";
    // At least 48 bytes are needed, which also keeps the subtractions of header and trailer sizes
    // below from wrapping.
    if (total < kSnapshotHeaderSize + kSnapshotTrailerSize) throw damaged(truncated);

    BlockReader rd(in, total - kSnapshotTrailerSize);
    if (!rd.need(kSnapshotHeaderSize)) throw damaged(truncated);
    const char* h = rd.data();
    if (std::memcmp(h, kSnapshotMagic.data(), kSnapshotMagic.size()) != 0)
        throw TabwellError(SnapshotForeignText(fileName));
    // Checked before the counts and sizes are used, since their layout belongs to the format
    // version.
    auto version = GetLE<uint32_t>(h + 8);
    if (version != kSnapshotFormatVersion)
        throw TabwellError("Snapshot file \"" + fileName + "\" is in format version " +
                           std::to_string(version) + ", which this program cannot read");
    auto fieldCount = GetLE<uint32_t>(h + 12);
    auto rowCount = GetLE<uint64_t>(h + 16);
    auto defsBytes = GetLE<uint64_t>(h + 24);
    auto rowsBytes = GetLE<uint64_t>(h + 32);
    rd.skip(kSnapshotHeaderSize);

    // The sections must fill the file exactly; checked before any of them is
    // trusted, so no length read later can point past the file.
    const uint64_t room = total - kSnapshotHeaderSize - kSnapshotTrailerSize;
    // Compares by subtraction because the sum could wrap: sizes of 2^64 - 1 and 101 would add up
    // to 100 and seem to fit a room of 100.
    if (defsBytes > room || rowsBytes > room - defsBytes) throw damaged(truncated);
    if (defsBytes + rowsBytes != room) throw damaged("the file has bytes after the end of its contents");
    // Bounds the count by the bytes present before memory is reserved for it: 40 bytes of
    // definitions allow at most two fields.
    if (static_cast<uint64_t>(fieldCount) * kFieldFixedBytes > defsBytes)
        throw damaged("the field definitions do not match their count");
    // Each row takes at least its 4-byte length, so 40 bytes hold at most ten rows. Dividing
    // avoids the overflow that rowCount * 4 could have.
    if (rowCount > rowsBytes / 4) throw damaged("the rows do not match their count");

    SnapshotContents out;
    out.Defs.reserve(fieldCount);
    uint64_t defsLeft = defsBytes;
    for (uint32_t i = 0; i < fieldCount; ++i) {
        std::string where = "field " + std::to_string(i + 1) + " ";
        // The check against defsLeft keeps a definition from running on into the rows, whose bytes
        // need() would hand out just as well.
        if (defsLeft < kFieldFixedBytes || !rd.need(kFieldFixedBytes)) throw damaged(where + "is cut short");
        const char* p = rd.data();
        FieldDef d;
        auto type = GetLE<uint8_t>(p);
        auto flags = GetLE<uint8_t>(p + 1);
        d.Size = GetLE<int32_t>(p + 2);
        d.Scale = GetLE<int32_t>(p + 6);
        d.Precision = GetLE<int32_t>(p + 10);
        auto nameLen = GetLE<uint32_t>(p + 14);
        rd.skip(kFieldFixedBytes);
        defsLeft -= kFieldFixedBytes;
        if (!KnownType(type)) throw damaged(where + "has an unknown type (" + std::to_string(type) + ")");
        if (flags & ~kKnownFlags) throw damaged(where + "has unknown flags");
        // The later flags belong to one type each; elsewhere they are damage.
        if (((flags & kFlagSinglePrecision) && type != static_cast<uint8_t>(FieldType::Float)) ||
            ((flags & kFlagArray) && type != static_cast<uint8_t>(FieldType::Memo)) ||
            ((flags & kFlagOctets) && type != static_cast<uint8_t>(FieldType::String)))
            throw damaged(where + "has unknown flags");
        if (d.Size < 0 || d.Scale < 0 || d.Scale > 18 || d.Precision < 0 || d.Precision > 38)
            throw damaged(where + "has an impossible size, scale or precision");
        // This call may move the buffer and leave p stale, so the fixed part is copied out before
        // it.
        if (nameLen > defsLeft || !rd.need(nameLen)) throw damaged(where + "is cut short");
        d.DataType = static_cast<FieldType>(type);
        d.FixedChar = flags & kFlagFixedChar;
        d.Required = flags & kFlagRequired;
        d.ReadOnly = flags & kFlagReadOnly;
        d.SinglePrecision = flags & kFlagSinglePrecision;
        d.Array = flags & kFlagArray;
        d.Octets = flags & kFlagOctets;
        // Array fields are read-only even when the file has the array flag without the read-only
        // one.
        if (d.Array) d.ReadOnly = true;
        d.Name.assign(rd.data(), nameLen);
        rd.skip(nameLen);
        defsLeft -= nameLen;
        out.Defs.push_back(std::move(d));
    }
    if (defsLeft != 0) throw damaged("the field definitions do not match their count");

    bool checkValues = std::any_of(out.Defs.begin(), out.Defs.end(),
                                   [](const FieldDef& d) { return NeedsValueCheck(d.DataType); });
    out.Rows.reserve(static_cast<size_t>(rowCount));
    uint64_t rowsLeft = rowsBytes;
    for (uint64_t r = 0; r < rowCount; ++r) {
        if (rowsLeft < 4 || !rd.need(4)) throw damaged(truncated);
        auto len = GetLE<uint32_t>(rd.data());
        rd.skip(4);
        rowsLeft -= 4;
        if (len > rowsLeft) throw damaged("row " + std::to_string(r + 1) + " runs past the end of the rows");
        // The length is already known to fit the rest of the section, so a damaged one cannot make
        // the buffer grow past the file's size.
        if (!rd.need(len)) throw damaged(truncated);
        std::string_view row(rd.data(), len);
        // The order matters: CheckRowValues follows the lengths inside the row without checking
        // them, so ValidateRow has to accept the row first.
        if (!ValidateRow(out.Defs, row) || (checkValues && !CheckRowValues(out.Defs, row)))
            throw damaged("row " + std::to_string(r + 1) + " is malformed");
        // The view points into the reader's buffer and holds only until the next need(), so the
        // row is stored before the loop goes on.
        out.Rows.append(row);
        rd.skip(len);
        rowsLeft -= len;
    }
    if (rowsLeft != 0) throw damaged("the rows do not match their count");

    if (!rd.need(kSnapshotTrailerSize)) throw damaged(truncated);
    auto stored = GetLE<uint64_t>(rd.data());
    rd.skip(kSnapshotTrailerSize);
    // By now every byte before the trailer has arrived and been hashed. The table is already
    // built, but it is returned only if the checksum agrees.
    if (stored != rd.digest()) throw damaged("its checksum does not match its contents");
    // The sizes were checked against what the source stated at the start; this catches a source
    // that delivers more than that.
    if (!rd.atEnd()) throw damaged("the file has bytes after the end of its contents");
    return out;
}

} // namespace tabwell
