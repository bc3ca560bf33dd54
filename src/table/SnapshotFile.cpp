// Saving a client table to a snapshot file and loading one back.
//
// A save writes a temporary file beside the target and renames it over the
// old one only when it is complete and on disk, so a failed or interrupted
// save never destroys the previous snapshot. A load reads and verifies the
// whole packet into new storage before it replaces anything; the table
// stays closed when the file is damaged, foreign, empty or unreadable.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/Strings.h"
#include "snapshot/Snapshot.h"
#include "table/ClientDataSet.h"

namespace tabwell {

namespace {

/// An operating-system failure while moving bytes; turned into the
/// operator's text where the file's name is known.
struct OsError {
    int code;
};

std::string OpenErrorText(const std::string& full, int code) {
    return FileErrorText("Cannot open file", full, SystemText(code));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

/// Buffered writes to a file descriptor; large blocks go straight through.
class FdSink : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd), buf_(new char[kCap]) {}
    void write(const char* data, size_t size) override {
        if (size > kCap - used_) {
            flush();
            if (size >= kCap) {
                writeAll(data, size);
                return;
            }
        }
        std::memcpy(buf_.get() + used_, data, size);
        used_ += size;
    }
    void flush() {
        if (used_) writeAll(buf_.get(), used_);
        used_ = 0;
    }

private:
    static constexpr size_t kCap = 1u << 20;
    void writeAll(const char* p, size_t n) {
        while (n) {
            ssize_t k = ::write(fd_, p, n);
            if (k < 0) {
                if (errno == EINTR) continue;
                throw OsError{errno};
            }
            p += k;
            n -= static_cast<size_t>(k);
        }
    }
    int fd_;
    std::unique_ptr<char[]> buf_;
    size_t used_ = 0;
};

class FdSource : public ByteSource {
public:
    FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    size_t read(char* buf, size_t size) override {
        long got = ReadFully(fd_, buf, size);
        if (got < 0) throw OsError{errno};
        return static_cast<size_t>(got);
    }
    uint64_t size() const override { return size_; }

private:
    int fd_;
    uint64_t size_;
};

/// Replays the bytes already taken to tell the forms apart, then the rest.
class PrefixSource : public ByteSource {
public:
    PrefixSource(std::string head, ByteSource& rest) : head_(std::move(head)), rest_(rest) {}
    size_t read(char* buf, size_t size) override {
        size_t k = std::min(size, head_.size() - pos_);
        std::memcpy(buf, head_.data() + pos_, k);
        pos_ += k;
        if (k < size) k += rest_.read(buf + k, size - k);
        return k;
    }
    uint64_t size() const override { return rest_.size(); }

private:
    std::string head_;
    size_t pos_ = 0;
    ByteSource& rest_;
};

constexpr size_t kHeadBytes = 64;

SnapshotContents LoadSnapshotFile(const std::string& fileName, const std::string& full,
                                  const std::string& tableName) {
    // Only a regular file has an end known before reading: a device such as
    // /dev/zero, or a pipe, would be read without end or wait for a writer.
    // Opened without waiting (a FIFO's open waits for a writer) and checked
    // again on the open file, which a rename in between cannot change.
    auto notRegular = [&](const struct stat& st) {
        return TabwellError(S_ISDIR(st.st_mode)
                                ? OpenErrorText(full, EISDIR)
                                : FileErrorText("Cannot open file", full, "Not a regular file"));
    };
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) throw TabwellError(OpenErrorText(full, errno));
    if (!S_ISREG(st.st_mode)) throw notRegular(st);
    Fd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) throw TabwellError(OpenErrorText(full, errno));
    if (::fstat(fd.get(), &st) != 0) throw TabwellError(OpenErrorText(full, errno));
    if (!S_ISREG(st.st_mode)) throw notRegular(st);
    if (st.st_size == 0) throw ComponentError(tableName, "Missing data provider or data packet");
    try {
        FdSource src(fd.get(), static_cast<uint64_t>(st.st_size));
        return ReadSnapshot(src, full);
    } catch (const OsError& e) {
        throw TabwellError(FileErrorText("Cannot read file", full, SystemText(e.code)));
    }
}

} // namespace

void SaveSnapshot(const std::string& fileName, const std::vector<FieldDef>& defs, const RowStore& rows) {
    const std::string full = FullPath(fileName);
    // The new packet goes to a file beside the old one, which a failed or
    // interrupted save leaves as it was.
    ReplacementFile file(full, "Cannot create file");
    try {
        FdSink sink(file.Fd());
        WriteSnapshot(SnapshotFormForName(fileName), defs, rows, sink);
        sink.flush();
    } catch (const OsError& e) {
        throw TabwellError(FileErrorText("Cannot create file", full, SystemText(e.code)));
    }
    file.Commit("Cannot create file");
}

SnapshotForm SnapshotFormForName(const std::string& fileName) {
    return EndsWithText(fileName, ".xml") ? SnapshotForm::Xml : SnapshotForm::Binary;
}

bool DetectSnapshotForm(std::string_view head, SnapshotForm& form) {
    if (head.empty()) return false;
    if (head.size() >= kSnapshotMagic.size() ? head.starts_with(kSnapshotMagic)
                                             : kSnapshotMagic.starts_with(head)) {
        form = SnapshotForm::Binary;
        return true;
    }
    std::string_view s = head;
    if (s.starts_with("\xEF\xBB\xBF"))
        s.remove_prefix(3);
    else if (s.starts_with("\xFF\xFE") || s.starts_with("\xFE\xFF")) { // UTF-16 text
        form = SnapshotForm::Xml;
        return true;
    }
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    if (!s.empty() && s.front() == '<') {
        form = SnapshotForm::Xml;
        return true;
    }
    return false;
}

SnapshotContents ReadSnapshot(ByteSource& in, const std::string& fileName) {
    std::string head(kHeadBytes, '\0');
    head.resize(in.read(head.data(), head.size()));
    SnapshotForm form;
    if (!DetectSnapshotForm(head, form)) throw TabwellError(SnapshotForeignText(fileName));
    PrefixSource all(std::move(head), in);
    return form == SnapshotForm::Binary ? ReadBinarySnapshot(all, fileName) : ReadXmlSnapshot(all, fileName);
}

void WriteSnapshot(SnapshotForm form, const std::vector<FieldDef>& defs, const RowStore& rows,
                   ByteSink& out) {
    if (form == SnapshotForm::Xml)
        WriteXmlSnapshot(defs, rows, out);
    else
        WriteBinarySnapshot(defs, rows, out);
}

void TClientDataSet::SaveToFile(const std::string& fileName) {
    // Saving nothing while reporting success would let the operator carry
    // away an old or missing file as this table.
    if (!Active()) throw ComponentError(Name, "Cannot perform this operation on a closed dataset");
    // An edit in progress is posted first, or dropped when nothing in it was
    // changed, as a cursor move does; the cursor stays on its row.
    if (State() == DataSetState::Edit || State() == DataSetState::Insert) MoveTo(RecNo());
    SaveSnapshot(fileName, FieldDefs(), Rows());
}

void TClientDataSet::LoadFromFile(const std::string& fileName) {
    Close();
    SnapshotContents c = LoadSnapshotFile(fileName, FullPath(fileName), Name);
    SetData(std::move(c.Defs), std::move(c.Rows));
    loadedFile_ = FullPath(fileName);
}

} // namespace tabwell
