#pragma once
// Worksheet files in the BIFF record format: a writer of the four records a
// one-sheet file of text cells needs (BOF, DIMENSIONS, LABEL, EOF), and the
// export of a grid's columns and a client table's rows through it.
//
// Every multi-byte number in the file is an unsigned 16-bit little-endian
// value. Cell texts are bytes in the system code page; a LABEL holds at most
// 255 of them, cut so that no multi-byte character is split.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tabwell {

class TClientDataSet;

// ---------------------------------------------------------------------------
// Cell attributes

/// One cell attribute; value n is bit n of a TCellAttributes mask.
enum class TCellAttribute : uint8_t {
    FormulaHidden = 0,
    Locked = 1,
    Shaded = 2,
    BorderBottom = 3,
    BorderTop = 4,
    BorderRight = 5,
    BorderLeft = 6,
    AlignLeft = 7,
    AlignCentre = 8,
    AlignRight = 9,
    AlignFill = 10,
};

/// A set of cell attributes held as a 16-bit mask.
class TCellAttributes {
public:
    constexpr TCellAttributes() = default;
    constexpr TCellAttributes(std::initializer_list<TCellAttribute> values) {
        for (TCellAttribute a : values)
            Include(a);
    }
    static constexpr TCellAttributes FromMask(uint16_t mask) {
        TCellAttributes s;
        s.mask_ = mask;
        return s;
    }
    constexpr uint16_t Mask() const { return mask_; }
    constexpr bool Contains(TCellAttribute a) const { return (mask_ >> static_cast<unsigned>(a)) & 1u; }
    constexpr bool Empty() const { return mask_ == 0; }
    constexpr TCellAttributes& Include(TCellAttribute a) {
        mask_ = static_cast<uint16_t>(mask_ | (1u << static_cast<unsigned>(a)));
        return *this;
    }
    constexpr TCellAttributes& Exclude(TCellAttribute a) {
        mask_ = static_cast<uint16_t>(mask_ & ~(1u << static_cast<unsigned>(a)));
        return *this;
    }
    constexpr bool operator==(const TCellAttributes&) const = default;

private:
    uint16_t mask_ = 0;
};

/// Sets the three attribute bytes of a LABEL record from an attribute set.
void EncodeCellAttributes(TCellAttributes attributes, std::array<uint8_t, 3>& bytes);

// ---------------------------------------------------------------------------
// Code pages and cutting texts

/// How the bytes of a text form characters, as far as cutting a text needs to know.
enum class TextCodePage : uint8_t {
    Utf8,       // 1 to 4 bytes a character; continuation bytes are 10xxxxxx
    Big5,       // a lead byte 0x81-0xFE takes two bytes (code page 950)
    SingleByte, // one byte a character
    ShiftJis,   // code page 932: lead bytes 0x81-0x9F and 0xE0-0xFC take two bytes
};

/// The system code page: the character set of the environment's locale
/// (LC_ALL, LC_CTYPE, LANG). A C or POSIX locale counts as UTF-8.
TextCodePage SystemCodePage();
/// The code page a locale character set name (nl_langinfo(CODESET)) stands for.
TextCodePage CodePageOfCharset(std::string_view charset);

/// The number of leading bytes of `text` to keep so that at most `maxBytes`
/// remain and no character of `codePage` is split.
size_t FitTextLength(std::string_view text, size_t maxBytes, TextCodePage codePage);

/// The Windows code page whose texts the readers of the XLS form show right
/// for a locale name such as "zh_TW.UTF-8": the code page of the locale's
/// language and territory (950 for Traditional Chinese, 936 for Simplified,
/// 1252 for C, POSIX, English and the other Western languages, ...).
uint16_t WindowsCodePageOfLocale(std::string_view localeName);
/// That code page for the environment's locale (LC_ALL, LC_CTYPE, LANG).
uint16_t XlsCodePageForLocale();
/// How the bytes of a text in a Windows code page form characters.
TextCodePage TextCodePageOf(uint16_t windowsCodePage);

/// Converts texts from the system code page to another character set with
/// iconv. A character the target cannot hold becomes "?"; Convert says so.
class TTextConverter {
public:
    /// `to` is an iconv name ("CP950", "UTF-8"). Throws when iconv knows it not.
    explicit TTextConverter(const std::string& to);
    ~TTextConverter();
    TTextConverter(const TTextConverter&) = delete;
    TTextConverter& operator=(const TTextConverter&) = delete;
    /// Replaces `out` with `in` converted; false when some character became "?".
    bool Convert(std::string_view in, std::string& out);
    /// Whether the source and the target are the same character set.
    bool Identity() const { return identity_; }

private:
    /// Convert through the cache of characters; nullopt for a text it cannot
    /// take (not UTF-8, or characters beyond the BMP), which goes to iconv whole.
    std::optional<bool> convertCached(std::string_view in, size_t ascii, std::string& out);

    void* cd_ = nullptr; // iconv_t
    bool identity_ = false;
    bool flushRuns_ = false;
    std::vector<uint32_t> bmp_; // per BMP character: its target bytes, once converted
    TextCodePage source_;
};

/// A cell's name as the readers show it: "A1" for row 0, column 0.
std::string CellName(uint32_t row, uint32_t column);

// ---------------------------------------------------------------------------
// The output file

/// The writer's output file: opened without sharing, written through a buffer.
/// A change of position, Flush and Close put every byte written before them
/// in the file. A refused or short write raises an error with the system's text.
class TXLSFileStream {
public:
    /// Opens (and empties) an existing file or creates a new one; the name is
    /// made a full path first. Throws "Cannot open file ..." / "Cannot create file ...".
    explicit TXLSFileStream(const std::string& fileName);
    /// Writes what is still buffered and closes the file; never throws. Call
    /// Close() first to learn of a failed write.
    ~TXLSFileStream();
    TXLSFileStream(const TXLSFileStream&) = delete;
    TXLSFileStream& operator=(const TXLSFileStream&) = delete;

    /// Writes bytes at the current position and advances it.
    void Write(const void* data, size_t count) {
        if (count <= BufferSize - used_) {
            std::memcpy(buffer_.get() + used_, data, count);
            used_ += count;
        } else {
            writeSlow(static_cast<const char*>(data), count);
        }
    }
    /// Writes one byte at the current position.
    void WriteByte(uint8_t b) {
        if (used_ == BufferSize) flushBuffer();
        buffer_[used_++] = static_cast<char>(b);
    }
    /// Room for `count` bytes (at most BufferSize) at the current position,
    /// inside the buffer: the caller puts its bytes there and then calls
    /// Commit with how many it put. Saves a copy for records built in place.
    char* Reserve(size_t count) {
        if (count > BufferSize - used_) flushBuffer();
        return buffer_.get() + used_;
    }
    /// Takes `count` bytes put at the place Reserve gave as written.
    void Commit(size_t count) { used_ += count; }
    /// The current position: the offset of the next byte written.
    uint64_t Position() const { return bufferStart_ + used_; }
    /// Moves the position to an offset from the start of the file.
    void Seek(uint64_t position);
    /// Puts every byte written so far in the file.
    void Flush();
    /// Flushes and closes the file; throws when a write or the close fails.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    /// The full path of the file.
    const std::string& FileName() const { return path_; }

    static constexpr size_t BufferSize = 64 * 1024;

private:
    void writeSlow(const char* data, size_t count);
    void flushBuffer();
    void writeAt(uint64_t offset, const char* data, size_t count);
    [[noreturn]] void writeFailed(int error);

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t bufferStart_ = 0; // file offset of buffer_[0]
    bool failed_ = false;      // a write failed; what is buffered is dropped
    std::string failure_;      // the message of that failure
};

// ---------------------------------------------------------------------------
// The writer

/// Writes the records of a one-sheet worksheet file of text cells, each at
/// the current position of Stream. Writes nothing on its own: the order of
/// records is its user's.
class TXLSWriter {
public:
    /// Opens the file (see TXLSFileStream) and sets MaxCols to 100 and MaxRows to 50000.
    explicit TXLSWriter(const std::string& fileName);
    /// Closes the file without writing a record; never throws.
    virtual ~TXLSWriter();
    TXLSWriter(const TXLSWriter&) = delete;
    TXLSWriter& operator=(const TXLSWriter&) = delete;

    TXLSFileStream Stream;
    /// Column bound of DIMENSIONS (one past the last column index).
    uint16_t MaxCols = 100;
    /// Row bound of DIMENSIONS (one past the last row index).
    uint16_t MaxRows = 50000;
    /// How texts are cut at MaxLabelBytes.
    TextCodePage CodePage = SystemCodePage();

    static constexpr size_t MaxLabelBytes = 255;

    /// Writes a 16-bit value, low byte first.
    void WriteWord(uint16_t value) {
        Stream.WriteByte(static_cast<uint8_t>(value & 0xFF));
        Stream.WriteByte(static_cast<uint8_t>(value >> 8));
    }
    /// Writes the beginning-of-file record of a worksheet (10 bytes).
    void WriteBOF();
    /// Writes DIMENSIONS with rows 0 to MaxRows and columns 0 to MaxCols (12 bytes).
    void WriteDimensions();
    /// Writes a text cell: at most 255 bytes of the text, cut on a character boundary.
    void WriteLabel(uint16_t row, uint16_t column, std::string_view text, TCellAttributes attributes = {}) {
        // Inline, and built in the stream's buffer: this record is written
        // once per cell, so it is the export's inner loop.
        const size_t count =
            text.size() <= MaxLabelBytes ? text.size() : FitTextLength(text, MaxLabelBytes, CodePage);
        char* p = Stream.Reserve(LabelHeaderBytes + count);
        PutLabelHeader(p, row, column, count, attributes);
        // An empty view may have no data at all, which memcpy must not see.
        if (count != 0) std::memcpy(p + LabelHeaderBytes, text.data(), count);
        Stream.Commit(LabelHeaderBytes + count);
    }
    /// Bytes of a LABEL record before its text.
    static constexpr size_t LabelHeaderBytes = 12;
    /// Puts the fixed part of a LABEL record whose text takes `count` bytes
    /// (at most MaxLabelBytes) at `p`; the text goes right after it.
    static void PutLabelHeader(char* p, uint16_t row, uint16_t column, size_t count,
                               TCellAttributes attributes) {
        // The export writes every cell with the empty set: its bytes are all zero.
        std::array<uint8_t, 3> attributeBytes{0, 0, 0};
        if (attributes.Mask() != 0) EncodeCellAttributes(attributes, attributeBytes);
        // Identifier 0x0004, body length, row and column, low bytes first;
        // then the attribute bytes and the text's length. Built as two words
        // so that the compiler can store each at once.
        const uint64_t fixed = 0x0004u | static_cast<uint64_t>(count + 8) << 16 |
                               static_cast<uint64_t>(row) << 32 | static_cast<uint64_t>(column) << 48;
        const uint32_t tail = attributeBytes[0] | static_cast<uint32_t>(attributeBytes[1]) << 8 |
                              static_cast<uint32_t>(attributeBytes[2]) << 16 |
                              static_cast<uint32_t>(count) << 24;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(p, &fixed, sizeof fixed);
            std::memcpy(p + 8, &tail, sizeof tail);
        } else {
            for (int i = 0; i < 8; ++i)
                p[i] = static_cast<char>(fixed >> (8 * i));
            for (int i = 0; i < 4; ++i)
                p[8 + i] = static_cast<char>(tail >> (8 * i));
        }
    }
    /// Writes the end-of-file record (4 bytes).
    void WriteEOF();
    /// Writes CODEPAGE: the Windows code page the LABEL texts are in (6 bytes).
    void WriteCodePage(uint16_t codePage);
    /// Writes the FONT record of the one font the cells use: 10-point Arial (14 bytes).
    void WriteFont();
    /// Writes the cell format (XF) record 0, which every LABEL names: font 0,
    /// general number format, no alignment or borders (8 bytes).
    void WriteXF();
    /// Flushes and closes the file, reporting a failed write.
    void Close() { Stream.Close(); }
};

// ---------------------------------------------------------------------------
// Grid export

/// A column of the grid: the field it shows and its title.
struct TGridColumn {
    std::string FieldName;
    std::string Title;
    bool operator==(const TGridColumn&) const = default;
};

/// What an export wrote, and what it has to tell about cells it could not
/// hold as the grid shows them.
struct TExportResult {
    std::string Path;     ///< the full path of the file written
    uint64_t Records = 0; ///< records written, the title row not counted
    std::string Notice;   ///< cells or columns not held as shown; empty when none
};

/// The most records an export takes: row numbers are 16-bit and row 0 holds the titles.
constexpr int MaxExportRecords = 65535;
/// The most columns an export takes: the column bound (one past the last) is 16-bit.
constexpr int MaxExportColumns = 65534;

/// The columns a grid shows for a data set: one per field, titled with the
/// field's name; a closed data set gives one column without field or title.
std::vector<TGridColumn> GridColumns(const TClientDataSet* dataSet);

/// Writes the columns' titles and then, for each record of the data set from
/// the first, the text form of each column's field to a worksheet file. Leaves
/// the data set at its end. Refuses, before touching the file, a data set with
/// more than MaxExportRecords records or more than MaxExportColumns columns.
/// Texts are stored in Windows code page `codePage` (0: XlsCodePageForLocale()),
/// which a CODEPAGE record names; binary fields are left empty. Texts cut at
/// 255 bytes, characters the code page cannot hold and binary columns are
/// named in the result's notice.
TExportResult SaveGridToXLS(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                            const std::string& fileName, uint16_t codePage = 0);

/// The most records the XLSX form takes: 1,048,576 rows, one of them the titles.
constexpr uint64_t MaxXlsxRecords = 1048575;
/// The most columns of the XLSX form.
constexpr size_t MaxXlsxColumns = 16384;
/// The most characters (UTF-16 units) an XLSX cell holds.
constexpr size_t MaxXlsxCellChars = 32767;

/// Writes the columns' titles and every record of the data set to an Office
/// Open XML workbook with typed cells, through a temporary file renamed over
/// `fileName` when whole. Refuses more than MaxXlsxRecords records or
/// MaxXlsxColumns columns before touching the file. Leaves the data set at its end.
TExportResult SaveGridToXLSX(const std::vector<TGridColumn>& columns, TClientDataSet* dataSet,
                             const std::string& fileName);

/// Whether a name ends in ".xlsx" in any letter case: such a name is written
/// as an XLSX workbook and taken as it is.
bool IsXlsxName(const std::string& name);

/// The name a worksheet is saved under: a name ending in ".xlsx" (any case)
/// as it is; otherwise the path with ".XLS" appended, unless it already
/// contains ".XLS" (case-sensitive) anywhere.
std::string XlsFileName(const std::string& chosen);

} // namespace tabwell
