#include "xls/XLSStream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"

namespace tabwell {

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
        // A link to nowhere gets its target made, and stays a link.
        fd_ = ::open(LinkTarget(path_).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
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
    // An existing file is written over and cut where the new bytes end
    // (cutAtEnd), so nothing of a longer, older file is left after them.
    // It is not emptied first: emptying it has the system drop its pages
    // and, at the close, write the new ones out at once, which took a third
    // of an export written over the file of the one before.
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
    // Not closed by Close (a failed export): still nothing of the older file
    // after what was written.
    (void)cutAtEnd();
    ::close(fd_);
}

int TXLSFileStream::cutAtEnd() noexcept {
    return ::ftruncate(fd_, static_cast<off_t>(end_)) == 0 ? 0 : errno;
}

void TXLSFileStream::writeFailed(int error) {
    failed_ = true;
    used_ = 0;
    failure_ = FileError("Cannot write file", path_, error).what();
    throw TabwellError(failure_);
}

void TXLSFileStream::writeAt(uint64_t offset, const char* data, size_t count) {
    const int error = writeFrom(offset, data, count);
    // What was written before a refusal counts: the file is cut after it.
    end_ = std::max(end_, offset);
    if (error != 0) writeFailed(error);
}

int TXLSFileStream::writeFrom(uint64_t& offset, const char*& data, size_t& count) const noexcept {
    while (count > 0) {
        const ssize_t n = ::pwrite(fd_, data, count, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        data += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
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

uint64_t TXLSFileStream::LeaveFor(size_t count) {
    flushBuffer();
    const uint64_t start = bufferStart_;
    bufferStart_ += count;
    end_ = std::max(end_, bufferStart_);
    return start;
}

int TXLSFileStream::WriteOutside(uint64_t offset, const char* data, size_t count) const noexcept {
    return writeFrom(offset, data, count);
}

void TXLSFileStream::Restart() {
    if (failed_) throw TabwellError(failure_);
    if (fd_ < 0) writeFailed(EBADF);
    used_ = 0;
    bufferStart_ = 0;
    end_ = 0;
}

void TXLSFileStream::Flush() {
    flushBuffer();
}

void TXLSFileStream::Close() {
    if (fd_ < 0) return;
    int error = 0;
    try {
        if (!failed_) flushBuffer();
        if (int e = cutAtEnd()) writeFailed(e);
    } catch (...) {
        (void)cutAtEnd();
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

} // namespace tabwell
