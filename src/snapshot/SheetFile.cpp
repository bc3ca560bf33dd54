// Spreadsheet files: which form a name asks for, and reading one whole.
#include "snapshot/SheetFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/Strings.h"
#include "snapshot/CsvReader.h"
#include "snapshot/XlsxReader.h"

namespace tabwell {

namespace {

/// Reads a descriptor to its end.
class SheetFdSource : public ByteSource {
public:
    // Keeps only a reference to the path, so the string passed must outlive this object. The
    // descriptor is borrowed too: whoever opened it closes it.
    SheetFdSource(int fd, uint64_t size, const std::string& path) : fd_(fd), size_(size), path_(path) {}
    size_t read(char* buf, size_t size) override {
        long got = ReadFully(fd_, buf, size);
        if (got < 0) throw TabwellError(FileErrorText("Cannot read file", path_, SystemText(errno)));
        return static_cast<size_t>(got);
    }
    uint64_t size() const override { return size_; }

private:
    int fd_;
    uint64_t size_;
    const std::string& path_;
};

} // namespace

LoadForm LoadFormForName(const std::string& fileName) {
    if (EndsWithText(fileName, ".xlsx")) return LoadForm::Xlsx;
    if (EndsWithText(fileName, ".csv")) return LoadForm::Csv;
    return LoadForm::Snapshot;
}

std::string SheetErrorText(const char* form, const std::string& path, const std::string& detail) {
    return std::string(form) + " file \"" + path + "\": " + detail;
}

// Returns the fault as text instead of throwing, so the caller can add the row and column.
// Positions count from 1: a name that matches defs[1] is reported as the name of field 2.
std::string HeaderNameFault(const std::vector<FieldDef>& defs, const std::string& name) {
    if (Trim(name).empty()) return "the header names no field here (an empty field name)";
    for (size_t i = 0; i < defs.size(); ++i)
        if (SameText(defs[i].Name, name))
            return "the field name \"" + name + "\" is already the name of field " + std::to_string(i + 1);
    return {};
}

// A tab would be invisible between quotes, so it is spelt out as a word.
std::string SeparatorName(char separator) {
    if (separator == '\t') return "tab";
    return std::string("\"") + separator + "\"";
}

SnapshotContents ReadSheetFile(const std::string& fileName, LoadForm form, const SheetOptions& options) {
    const std::string full = FullPath(fileName);
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TabwellError(FileErrorText("Cannot open file", full, SystemText(errno)));
    // Closes the descriptor on every way out from here, the throws included. It is declared before
    // the source that reads the descriptor, so it is destroyed after it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the name, so the checks and the size below describe the very
    // file opened above.
    if (::fstat(fd, &st) != 0) throw TabwellError(FileErrorText("Cannot open file", full, SystemText(errno)));
    // A pipe or device would be read without end or not at all: only files.
    if (!S_ISREG(st.st_mode))
        throw TabwellError(FileErrorText(
            "Cannot open file", full, S_ISDIR(st.st_mode) ? SystemText(EISDIR) : "It is not a regular file"));
    // A file of exactly kMaxSheetBytes still passes. The shift by 30 turns the limit into the 4 of
    // "4 GiB".
    if (static_cast<unsigned long long>(st.st_size) > kMaxSheetBytes)
        throw TabwellError(FileErrorText(
            "Cannot open file", full, "It is larger than " + std::to_string(kMaxSheetBytes >> 30) + " GiB"));
    if (form == LoadForm::Xlsx) return ReadXlsx(fileName);
    // Read errors name the full path through the source, while ReadCsv gets the name as the caller
    // gave it.
    SheetFdSource src(fd, static_cast<uint64_t>(st.st_size), full);
    return ReadCsv(src, fileName, options);
}

} // namespace tabwell
