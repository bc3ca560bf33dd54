#include "xls/XLSFile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/file.h>
#include <unistd.h>

#include "db/Errors.h"
#include "db/Files.h"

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
// Code pages

TextCodePage CodePageOfCharset(std::string_view charset) {
    // Compare names without case and punctuation: "UTF-8", "utf8", "BIG5-HKSCS".
    std::string n;
    for (char c : charset) {
        if (c == '-' || c == '_' || c == ' ' || c == '.') continue;
        n += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    auto starts = [&n](std::string_view p) { return n.compare(0, p.size(), p) == 0; };
    if (starts("BIG5") || n == "CP950" || n == "MS950" || n == "WINDOWS950") return TextCodePage::Big5;
    if (starts("ISO8859") || starts("KOI8") || starts("CP125") || starts("WINDOWS125") || n == "CP437" ||
        n == "CP850" || n == "CP866" || n == "TIS620" || n == "GEORGIANPS" || n == "PT154" || n == "LATIN1")
        return TextCodePage::SingleByte;
    // UTF-8 itself, the C locale's ASCII (which counts as UTF-8 here), and any
    // character set this cut does not know.
    return TextCodePage::Utf8;
}

TextCodePage SystemCodePage() {
    static const TextCodePage codePage = [] {
        // The environment's locale, whatever the process has set with setlocale.
        if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
            const char* charset = nl_langinfo_l(CODESET, loc);
            TextCodePage cp = CodePageOfCharset(charset ? charset : "");
            freelocale(loc);
            return cp;
        }
        // A locale that is not installed still names its character set:
        // "zh_TW.Big5", "en_US.UTF-8@euro".
        const char* name = nullptr;
        for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* v = std::getenv(var);
            if (v && *v) {
                name = v;
                break;
            }
        }
        std::string_view n = name ? name : "";
        size_t dot = n.find('.');
        if (dot == std::string_view::npos) return TextCodePage::Utf8;
        n = n.substr(dot + 1);
        return CodePageOfCharset(n.substr(0, n.find('@')));
    }();
    return codePage;
}

size_t FitTextLength(std::string_view text, size_t maxBytes, TextCodePage codePage) {
    if (text.size() <= maxBytes) return text.size();
    auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
    switch (codePage) {
    case TextCodePage::SingleByte:
        return maxBytes;
    case TextCodePage::Utf8: {
        // The byte just past the cut must start a character. Back over at most
        // three continuation bytes to the lead byte of the character being
        // cut; a longer run is not UTF-8, and is cut where it stands.
        size_t cut = maxBytes;
        while (cut > 0 && maxBytes - cut < 3 && (byte(cut) & 0xC0) == 0x80)
            --cut;
        return (byte(cut) & 0xC0) == 0x80 ? maxBytes : cut;
    }
    case TextCodePage::Big5:
    case TextCodePage::ShiftJis: {
        // Trail bytes overlap the single-byte range, so characters can only be
        // told apart from the start of the text.
        const bool sjis = codePage == TextCodePage::ShiftJis;
        auto lead = [&](uint8_t b) {
            return sjis ? ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) : (b >= 0x81 && b <= 0xFE);
        };
        size_t i = 0;
        while (i < text.size()) {
            size_t width = (lead(byte(i)) && i + 1 < text.size()) ? 2 : 1;
            if (i + width > maxBytes) break;
            i += width;
        }
        return i;
    }
    }
    return maxBytes;
}

// ---------------------------------------------------------------------------
// The output file

namespace {

TabwellError FileError(const char* what, const std::string& path, int error) {
    return TabwellError(FileErrorText(what, path, SystemText(error)));
}

} // namespace

TXLSFileStream::TXLSFileStream(const std::string& fileName) : path_(FullPath(fileName)) {
    // Open an existing file, or create a new one when there is none. A file
    // that appears or vanishes between the two calls sends us round again.
    bool created = false;
    int openError = 0, createError = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ >= 0) break;
        openError = errno;
        if (openError != ENOENT) break;
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd_ >= 0) {
            created = true;
            break;
        }
        createError = errno;
        if (createError != EEXIST) break;
    }
    if (fd_ < 0) {
        // Still EEXIST after the rounds: a link to nowhere, which cannot be opened.
        if (openError == ENOENT && createError != EEXIST)
            throw FileError("Cannot create file", path_, createError);
        throw FileError("Cannot open file", path_, openError);
    }

    // No sharing: a second export to the same file (from this or another
    // Tabwell) is refused while this one holds it.
    const char* what = created ? "Cannot create file" : "Cannot open file";
    int error = 0;
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        ::close(fd_);
        fd_ = -1;
        throw FileError(what, path_, error);
    }
    // An existing file is replaced whole, so nothing of a longer, older file
    // is left after the new end.
    if (!created && ::ftruncate(fd_, 0) != 0) {
        error = errno;
        ::close(fd_);
        fd_ = -1;
        throw FileError(what, path_, error);
    }
    buffer_ = std::make_unique<char[]>(BufferSize);
}

TXLSFileStream::~TXLSFileStream() {
    if (fd_ < 0) return;
    if (!failed_) {
        try {
            flushBuffer();
        } catch (...) {
            // Destructors must not throw; Close() is the way to hear of this.
        }
    }
    ::close(fd_);
}

void TXLSFileStream::writeFailed(int error) {
    failed_ = true;
    used_ = 0;
    failure_ = FileError("Cannot write file", path_, error).what();
    throw TabwellError(failure_);
}

void TXLSFileStream::writeAt(uint64_t offset, const char* data, size_t count) {
    while (count > 0) {
        ssize_t n = ::pwrite(fd_, data, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            writeFailed(errno);
        }
        if (n == 0) writeFailed(ENOSPC);
        data += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

void TXLSFileStream::flushBuffer() {
    if (failed_) throw TabwellError(failure_);
    if (fd_ < 0) writeFailed(EBADF);
    if (used_ == 0) return;
    size_t count = used_;
    used_ = 0;
    uint64_t start = bufferStart_;
    bufferStart_ += count;
    writeAt(start, buffer_.get(), count);
}

void TXLSFileStream::writeSlow(const char* data, size_t count) {
    flushBuffer();
    if (count >= BufferSize) {
        uint64_t start = bufferStart_;
        bufferStart_ += count;
        writeAt(start, data, count);
    } else {
        std::memcpy(buffer_.get(), data, count);
        used_ = count;
    }
}

void TXLSFileStream::Seek(uint64_t position) {
    flushBuffer();
    bufferStart_ = position;
}

void TXLSFileStream::Flush() {
    flushBuffer();
}

void TXLSFileStream::Close() {
    if (fd_ < 0) return;
    int error = 0;
    try {
        if (!failed_) flushBuffer();
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
    if (::close(fd_) != 0 && errno != EINTR) error = errno;
    fd_ = -1;
    if (error != 0) writeFailed(error);
    // A write refused earlier is reported again: the file is not whole.
    if (failed_) throw TabwellError(failure_);
}

// ---------------------------------------------------------------------------
// The writer

TXLSWriter::TXLSWriter(const std::string& fileName) : Stream(fileName), MaxCols(100), MaxRows(50000) {}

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

// ---------------------------------------------------------------------------
// The file name

bool IsXlsxName(const std::string& name) {
    if (name.size() < 5) return false;
    std::string tail = name.substr(name.size() - 5);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".xlsx";
}

std::string XlsFileName(const std::string& chosen) {
    // A workbook name is the operator's own choice of the other form.
    if (IsXlsxName(chosen)) return chosen;
    // Any ".XLS" counts, in a folder name too, and only in capitals.
    if (chosen.find(".XLS") != std::string::npos) return chosen;
    return chosen + ".XLS";
}

std::string CellName(uint32_t row, uint32_t column) {
    std::string letters;
    for (uint32_t c = column + 1; c > 0; c = (c - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
    return letters + std::to_string(row + 1);
}

} // namespace tabwell
