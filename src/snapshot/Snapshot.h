#pragma once
// Snapshot files: a client table's field definitions and rows on disk, in a
// compact binary packet or in the XML data packet other client-table engines
// read and write. TClientDataSet::SaveToFile/LoadFromFile wrap these in file
// handling; the functions here work on any byte sink or source so tests,
// fuzzers and benchmarks can drive them from memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/RowStore.h"

namespace tabwell {

/// What a snapshot holds: the fields and the rows, as one table showed them.
struct SnapshotContents {
    std::vector<FieldDef> Defs;
    RowStore Rows;
    /// The file's row number of the first record, its title row counted, for
    /// a spreadsheet file (which the operator reads by those numbers); 0 for
    /// a snapshot, whose records are counted from 1.
    size_t FirstRow = 0;
};

/// The two on-disk forms of a snapshot.
enum class SnapshotForm { Binary, Xml };

/// Where written bytes go. write() throws on failure.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(const char* data, size_t size) = 0;
};

/// Where read bytes come from, in order. read() returns fewer bytes than
/// asked only at the end; it throws on a read error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual size_t read(char* buf, size_t size) = 0;
    /// Total bytes the source holds, as known before reading.
    virtual uint64_t size() const = 0;
};

/// A sink that appends to a string.
class StringSink : public ByteSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void write(const char* data, size_t size) override { out_.append(data, size); }

private:
    std::string& out_;
};

/// A source over bytes in memory (not copied; they must outlive the source).
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    size_t read(char* buf, size_t size) override;
    uint64_t size() const override { return bytes_.size(); }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------- binary form
//
// Layout, all numbers little-endian:
//   header   magic (8 bytes), u32 format version, u32 field count,
//            u64 row count, u64 field section bytes, u64 row section bytes
//   fields   per field: u8 type, u8 flags (1 fixed char, 2 required,
//            4 read-only, 8 single precision, 16 array, 32 OCTETS bytes),
//            i32 size, i32 scale, i32 precision,
//            u32 name length, name bytes
//   rows     per row: u32 length, the row's encoding as RowStore holds it
//   trailer  u64 XXH3-64 of every byte before it

/// The first bytes of a binary snapshot. The high first byte and the CR LF /
/// Ctrl-Z / LF tail catch text-mode transfers that would damage the packet.
inline constexpr std::string_view kSnapshotMagic{"\x89TBW\r\n\x1a\n", 8};
inline constexpr uint32_t kSnapshotFormatVersion = 1;
inline constexpr size_t kSnapshotHeaderSize = 40;
inline constexpr size_t kSnapshotTrailerSize = 8;

/// Writes fields and rows as a binary packet in one sequential pass.
void WriteBinarySnapshot(const std::vector<FieldDef>& defs, const RowStore& rows, ByteSink& out);

/// Reads and verifies a whole binary packet: magic, version, sizes, field
/// definitions, every row and the checksum. Throws TabwellError naming
/// `fileName` on anything amiss; nothing is returned in part.
SnapshotContents ReadBinarySnapshot(ByteSource& in, const std::string& fileName);

/// The checksum the trailer holds, over `bytes`.
uint64_t SnapshotChecksum(std::string_view bytes);

// ------------------------------------------------------------------- XML form

/// Writes fields and rows as an XML data packet (DATAPACKET Version 2.0).
/// Field bytes are taken as UTF-8; a text the XML form cannot carry
/// (malformed UTF-8, control characters) fails the save instead of being altered.
void WriteXmlSnapshot(const std::vector<FieldDef>& defs, const RowStore& rows, ByteSink& out);

/// Reads an XML data packet, as this program or another engine wrote it.
/// Throws TabwellError naming `fileName` when it is not a well-formed packet.
SnapshotContents ReadXmlSnapshot(ByteSource& in, const std::string& fileName);

// ------------------------------------------------------------------ both forms

/// The form a save to `fileName` writes: XML when the name ends in ".xml"
/// in any letter case, binary otherwise.
SnapshotForm SnapshotFormForName(const std::string& fileName);

/// Which form the first bytes of a file are in; false when they are neither
/// (a foreign file). Needs at most the first 64 bytes.
bool DetectSnapshotForm(std::string_view head, SnapshotForm& form);

/// Reads a packet of either form, telling them apart by the bytes.
SnapshotContents ReadSnapshot(ByteSource& in, const std::string& fileName);

/// Writes a packet of the given form.
void WriteSnapshot(SnapshotForm form, const std::vector<FieldDef>& defs, const RowStore& rows, ByteSink& out);

/// Saves a packet to `fileName` in the form its name chooses, replacing the
/// file whole: a reader sees the old packet or the new one, never a part.
/// Throws "Cannot create file ..." naming the full path.
void SaveSnapshot(const std::string& fileName, const std::vector<FieldDef>& defs, const RowStore& rows);

/// Error texts of damaged and foreign files, shared by both readers.
std::string SnapshotDamagedText(const std::string& fileName, const std::string& detail);
std::string SnapshotForeignText(const std::string& fileName);

} // namespace tabwell
