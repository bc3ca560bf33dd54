#pragma once
// File names and whole-file replacement, shared by every writer of files
// (snapshots, the undo and rejects files, both spreadsheet forms).
#include <string>
#include <string_view>

namespace tabwell {

/// The absolute, lexically normal form of a file name; the name as it is
/// when it has none (an empty name, or no current folder).
std::string FullPath(const std::string& name);

/// The operating system's text for an errno value.
std::string SystemText(int error);

/// "<what> "<path>". <reason>", the form every file message takes
/// ("Cannot create file", "Cannot open file", "Cannot write file").
std::string FileErrorText(std::string_view what, const std::string& path, std::string_view reason);

/// A new file written beside the one it replaces and renamed over it once
/// complete and on disk, so a reader sees the old contents or the new,
/// never a part. Until Commit the old file is untouched; the destructor
/// removes a new file that was never committed.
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
    std::string temp_;
    int fd_ = -1;
    bool committed_ = false;
};

} // namespace tabwell
