#pragma once
// The writer of the BIFF records a one-sheet worksheet file of text cells
// needs (BOF, DIMENSIONS, CODEPAGE, FONT, XF, LABEL, EOF), and cell attributes.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "xls/XLSCodePage.h"
#include "xls/XLSStream.h"

namespace tabwell {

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
// The writer

// Every multi-byte number in the file is an unsigned 16-bit little-endian
// value. Cell texts are bytes in the system code page; a LABEL holds at most
// 255 of them, cut so that no multi-byte character is split.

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

    /// The bounds of DIMENSIONS a new writer starts with.
    static constexpr uint16_t FirstMaxCols = 100, FirstMaxRows = 50000;

    TXLSFileStream Stream;
    /// Column bound of DIMENSIONS (one past the last column index).
    uint16_t MaxCols = FirstMaxCols;
    /// Row bound of DIMENSIONS (one past the last row index).
    uint16_t MaxRows = FirstMaxRows;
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
        PutLabel(Stream, row, column, text, CodePage, attributes);
    }
    /// A LABEL record as WriteLabel writes it, texts cut as in `codePage`,
    /// into anything with the stream's Reserve and Commit (the stream, or a
    /// block of records built in memory).
    template <class Sink>
    static void PutLabel(Sink& sink, uint16_t row, uint16_t column, std::string_view text,
                         TextCodePage codePage, TCellAttributes attributes = {}) {
        // Inline, and built in the sink's buffer: this record is written
        // once per cell, so it is the export's inner loop.
        const size_t count =
            text.size() <= MaxLabelBytes ? text.size() : FitTextLength(text, MaxLabelBytes, codePage);
        char* p = sink.Reserve(LabelHeaderBytes + count);
        PutLabelHeader(p, row, column, count, attributes);
        // An empty view may have no data at all, which memcpy must not see.
        if (count != 0) std::memcpy(p + LabelHeaderBytes, text.data(), count);
        sink.Commit(LabelHeaderBytes + count);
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
    /// Writes the file again from the start, with the bounds and code page
    /// a new writer has (see TXLSFileStream::Restart).
    void Restart() {
        Stream.Restart();
        MaxCols = FirstMaxCols;
        MaxRows = FirstMaxRows;
        CodePage = SystemCodePage();
    }
    /// Flushes and closes the file, reporting a failed write.
    void Close() { Stream.Close(); }
};

} // namespace tabwell
