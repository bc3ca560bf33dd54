#include "base/Files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.h"

namespace tabwell {

std::string FullPath(const std::string& name) {
    if (name.empty()) return name;
    std::error_code ec;
    auto p = std::filesystem::absolute(name, ec);
    if (ec) return name;
    return p.lexically_normal().string();
}

namespace {

// Where a name leads once every link on the way is followed, also a link
// whose target does not exist yet (a writer would create that target).
std::filesystem::path Resolved(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path p = fs::absolute(name, ec);
    if (ec) return fs::path(name);
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

} // namespace

bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // One of them does not exist yet: the same file once created if both
    // names lead to the same place.
    return Resolved(a) == Resolved(b);
}

long ReadFully(int fd, char* buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t k = ::read(fd, buf + got, size - got);
        if (k < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    return static_cast<long>(got);
}

std::string SystemText(int error) {
    return std::strerror(error);
}

std::string FileErrorText(std::string_view what, const std::string& path, std::string_view reason) {
    std::string text(what);
    text += " \"";
    text += path;
    text += "\". ";
    text += reason;
    return text;
}

std::string LinkTarget(const std::string& full) {
    namespace fs = std::filesystem;
    fs::path p(full);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) break;
        p = next.is_absolute() ? next : (p.parent_path() / next);
        p = p.lexically_normal();
    }
    return p.string();
}

namespace {

/// A fresh file beside `full`; -1 with errno set on failure.
int CreateBeside(const std::string& full, std::string& tempName) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path target(full);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string tag = "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        std::string leaf = "." + target.filename().string() + tag;
        if (leaf.size() > 255) leaf = ".tabwell" + tag; // keep within the file system's name length
        tempName = (target.parent_path() / leaf).string();
        int fd = ::open(tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

ReplacementFile::ReplacementFile(std::string full, std::string_view refusal)
    : full_(std::move(full)), target_(LinkTarget(full_)) {
    struct stat old {};
    const bool replacing = ::stat(target_.c_str(), &old) == 0;
    if (replacing) {
        if (S_ISDIR(old.st_mode)) throw TabwellError(FileErrorText(refusal, full_, SystemText(EISDIR)));
        if (::access(full_.c_str(), W_OK) != 0)
            throw TabwellError(FileErrorText(refusal, full_, SystemText(errno)));
    }
    // Beside the target, so that the rename stays within one file system
    // and a link named as the output stays a link.
    fd_ = CreateBeside(target_, temp_);
    if (fd_ < 0) throw TabwellError(FileErrorText("Cannot create file", full_, SystemText(errno)));
    if (replacing) (void)::fchmod(fd_, old.st_mode & 07777);
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void ReplacementFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void SyncDirectoryOf(const std::string& fullPath) {
    const std::string dir = fullPath.substr(0, fullPath.find_last_of('/') + 1);
    if (int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

void ReplacementFile::Commit(std::string_view failure) {
    int error = 0;
    int fd = fd_;
    if (fd < 0) fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    // On disk before the rename, so a crash cannot leave a renamed but
    // unfinished file. A deferred write error shows at fsync or close.
    if (fd < 0 || ::fsync(fd) != 0) error = errno;
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) error = errno;
    if (error != 0) throw TabwellError(FileErrorText(failure, full_, SystemText(error)));
    committed_ = true;
}

} // namespace tabwell
