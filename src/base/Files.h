#pragma once
// File names and whole-file replacement, shared by every writer of files
// (snapshots, the undo and rejects files, both spreadsheet forms).
#include <cstddef>
#include <string>
#include <string_view>

namespace tabwell {

/// The absolute, lexically normal form of a file name; the name as it is
/// when it has none (an empty name, or no current folder).
std::string FullPath(const std::string& name);

/// Whether two names are one file: the same device and inode once links are
/// followed, or, where either does not exist yet, the same place once every
/// link on the way (a link to a file not yet made included) is followed.
bool SameFile(const std::string& a, const std::string& b);

/// The operating system's text for an errno value.
std::string SystemText(int error);

/// Reads `size` bytes from a descriptor, fewer only at the file's end
/// (interrupted reads are resumed); the count, or -1 with errno set.
long ReadFully(int fd, char* buf, size_t size);

/// "<what> "<path>". <reason>", the form every file message takes
/// ("Cannot create file", "Cannot open file", "Cannot write file").
std::string FileErrorText(std::string_view what, const std::string& path, std::string_view reason);

/// The file a name ends at: a symbolic link's target, followed link by link
/// (a relative target counts from the link's folder); the name itself when
/// it is no link. A link to nowhere ends at the name it points to, which a
/// writer then makes. Stops at a loop, leaving it to the open to refuse.
std::string LinkTarget(const std::string& full);

/// Makes the directory entry of `fullPath` (a path with its folder) durable:
/// after a crash the file is found under its name, not only its bytes.
/// Best effort: a folder that cannot be opened is left as it is.
void SyncDirectoryOf(const std::string& fullPath);

/// A new file written beside the one it replaces and renamed over it once
/// complete and on disk, so a reader sees the old contents or the new,
/// never a part. Until Commit the old file is untouched; the destructor
/// removes a new file that was never committed. A symbolic link named as
/// the file stays: the file it leads to is the one replaced, beside itself.
class ReplacementFile {
public:
    /// Refuses a folder, or an existing file the operator may not write
    /// (though the folder would let a rename replace it), with
    /// "<refusal> "<full>". <reason>"; a new file that cannot be made beside
    /// it gives "Cannot create file ...". A replaced file's permissions carry
    /// over to the new one.
    ReplacementFile(std::string full, std::string_view refusal);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::string& FullName() const { return full_; }
    /// The new file's name, for writers that open it themselves.
    const std::string& TempName() const { return temp_; }
    /// The new file, open for writing; -1 after Close.
    int Fd() const { return fd_; }
    /// Closes the descriptor (a writer that opens the file by name
    /// truncates it; the permissions stay).
    void Close();
    /// Flushes the new file to disk and renames it over the old one; a
    /// failure removes it and throws "<failure> "<full>". <reason>".
    void Commit(std::string_view failure);

private:
    std::string full_;
    std::string target_; // full_, or the file its links lead to
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

} // namespace tabwell
