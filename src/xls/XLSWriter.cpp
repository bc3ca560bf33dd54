#include "xls/XLSWriter.h"

namespace tabwell {

// ---------------------------------------------------------------------------
// Cell attributes

void EncodeCellAttributes(TCellAttributes attributes, std::array<uint8_t, 3>& bytes) {
    using A = TCellAttribute;
    bytes = {0, 0, 0};
    if (attributes.Contains(A::FormulaHidden)) bytes[0] += 0x80;
    if (attributes.Contains(A::Locked)) bytes[0] += 0x40;
    if (attributes.Contains(A::Shaded)) bytes[2] += 0x80;
    if (attributes.Contains(A::BorderBottom)) bytes[2] += 0x40;
    if (attributes.Contains(A::BorderTop)) bytes[2] += 0x20;
    if (attributes.Contains(A::BorderRight)) bytes[2] += 0x10;
    if (attributes.Contains(A::BorderLeft)) bytes[2] += 0x08;
    // The horizontal alignment is one value in the low three bits: of left,
    // centre and right only the first present counts; fill adds 4 on top.
    if (attributes.Contains(A::AlignLeft))
        bytes[2] += 1;
    else if (attributes.Contains(A::AlignCentre))
        bytes[2] += 2;
    else if (attributes.Contains(A::AlignRight))
        bytes[2] += 3;
    if (attributes.Contains(A::AlignFill)) bytes[2] += 4;
}

// ---------------------------------------------------------------------------
// The writer

TXLSWriter::TXLSWriter(const std::string& fileName) : Stream(fileName) {}

TXLSWriter::~TXLSWriter() = default;

void TXLSWriter::WriteBOF() {
    WriteWord(0x0809); // identifier
    WriteWord(6);      // body length
    WriteWord(0);      // version
    WriteWord(0x0010); // substream: worksheet
    WriteWord(0);
}

void TXLSWriter::WriteDimensions() {
    WriteWord(0x0000); // identifier
    WriteWord(8);      // body length
    WriteWord(0);      // first row
    WriteWord(MaxRows);
    WriteWord(0); // first column
    WriteWord(MaxCols);
}

void TXLSWriter::WriteEOF() {
    WriteWord(0x000A); // identifier
    WriteWord(0);      // body length
}

void TXLSWriter::WriteCodePage(uint16_t codePage) {
    WriteWord(0x0042); // identifier
    WriteWord(2);      // body length
    WriteWord(codePage);
}

void TXLSWriter::WriteFont() {
    static constexpr char name[] = "Arial";
    constexpr uint8_t nameBytes = sizeof name - 1;
    WriteWord(0x0031);        // identifier
    WriteWord(5 + nameBytes); // body length
    WriteWord(200);           // height in twentieths of a point
    WriteWord(0);             // no bold, italic, underline or strike-out
    Stream.WriteByte(nameBytes);
    Stream.Write(name, nameBytes);
}

void TXLSWriter::WriteXF() {
    WriteWord(0x0043);   // identifier
    WriteWord(4);        // body length
    Stream.WriteByte(0); // font 0
    Stream.WriteByte(0); // not used
    Stream.WriteByte(0); // number format 0 (general), not locked, not hidden
    Stream.WriteByte(0); // general alignment, no borders, not shaded
}

} // namespace tabwell
