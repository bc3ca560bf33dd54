#pragma once
// The buffered output file of the XLS writer: opened without sharing, written
// through a buffer that records are built in.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace tabwell {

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
    /// Leaves the next `count` bytes to another thread's WriteOutside and
    /// moves the position past them; returns their offset. They count as
    /// written: the file ends after them.
    uint64_t LeaveFor(size_t count);
    /// Writes bytes at an offset for another thread: uses nothing of the
    /// stream but its open file, so it may run beside the stream's own
    /// writing. Returns 0, or the system's error number of a refused write.
    int WriteOutside(uint64_t offset, const char* data, size_t count) const noexcept;
    /// Takes a refused WriteOutside as a refused write of the stream's own:
    /// throws as that does, and so does every write after it.
    [[noreturn]] void OutsideWriteFailed(int error) { writeFailed(error); }
    /// Puts every byte written so far in the file.
    void Flush();
    /// Moves the position to the start of the file and forgets what was
    /// written: what is buffered is dropped, and the file ends, when closed,
    /// where the bytes written after this end. The file stays open (and
    /// locked) meanwhile, so a writer that learns early that it must write
    /// its records again differently neither opens the file again nor has
    /// the system write out what was there.
    void Restart();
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
    /// The one loop of pwrite calls: writes at `offset`, advancing the three
    /// past what was written; returns 0, or the error number of a refused write.
    int writeFrom(uint64_t& offset, const char*& data, size_t& count) const noexcept;
    [[noreturn]] void writeFailed(int error);
    /// Cuts the file where the bytes written end; the error number, 0 when done.
    int cutAtEnd() noexcept;

    std::string path_;
    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    uint64_t bufferStart_ = 0; // file offset of buffer_[0]
    bool failed_ = false;      // a write failed; what is buffered is dropped
    uint64_t end_ = 0;         // the end of the bytes written (since the last Restart)
    std::string failure_;      // the message of that failure
};

} // namespace tabwell
