/*
 * Finds and reads a settings file. OfProcess gathers the candidate places from the environment,
 * the user database and the running program's path; FindSettingsFile tests them in order, checking
 * only that something exists there; LoadSettingsFile then reads a chosen path and throws when it
 * cannot, where IniFile::Load would give an empty result. PasswordFileExposure stands apart and
 * judges a file by its type and permission bits.
 */
#include "base/SettingsFiles.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/Strings.h"
#include "base/TabwellConfig.h"

namespace tabwell {

namespace {

/// A base directory variable of the XDG convention: only an absolute path counts.
std::string XdgBase(const char* variable, const char* underHome) {
    const char* v = std::getenv(variable);
    // A relative or empty value is ignored as if the variable were unset.
    if (v && v[0] == '/') return v;
    const char* home = std::getenv("HOME");
    std::string h = home && *home ? home : "";
    if (h.empty()) {
        // A service started without HOME still has an entry in the user database.
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
    }
    if (h.empty()) return "";
    return h + "/" + underHome;
}

bool Exists(const std::string& path) {
    // stat follows links, so a link to nowhere counts as absent, while a folder counts as present.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

std::string ProgramDirectory() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().string();
}

std::string ConfigFolder() {
    std::string base = XdgBase("XDG_CONFIG_HOME", ".config");
    return base.empty() ? "" : base + "/tabwell";
}

std::string DataFolder() {
    std::string base = XdgBase("XDG_DATA_HOME", ".local/share");
    return base.empty() ? "" : base + "/tabwell";
}

SettingsPlaces SettingsPlaces::OfProcess(const char* variable) {
    SettingsPlaces p;
    const char* named = std::getenv(variable);
    // A variable set to nothing leaves Named empty, just as an unset one does, so the folders are
    // searched.
    if (named) p.Named = named;
    p.UserDir = ConfigFolder();
    p.SystemDir = TABWELL_SYSTEM_CONFIG_DIR;
    p.ProgramDir = ProgramDirectory();
    return p;
}

SettingsFile FindSettingsFile(const SettingsPlaces& places, const std::string& fileName) {
    SettingsFile f;
    if (!places.Named.empty()) {
        f.Path = places.Named;
        // A named file that is missing is reported as not found, with no fallback to the folders.
        f.Found = Exists(f.Path);
        f.Candidates = {f.Path};
        return f;
    }
    for (const std::string* dir : {&places.UserDir, &places.SystemDir, &places.ProgramDir})
        if (!dir->empty()) f.Candidates.push_back(*dir + "/" + fileName);
    for (const std::string& c : f.Candidates) {
        if (Exists(c)) {
            f.Path = c;
            f.Found = true;
            return f;
        }
    }
    // Nothing exists yet: the first candidate is the user's folder, or the system's when no home
    // is known.
    if (!f.Candidates.empty()) f.Path = f.Candidates.front();
    return f;
}

IniFile LoadSettingsFile(const std::string& path) {
    auto refuse = [&](int error) {
        return TabwellError("Driver/Connection Registry File '" + path +
                            "' cannot be read: " + SystemText(error));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw refuse(errno);
    std::string text;
    struct stat info {};
    int error = 0;
    // Opening a folder for reading succeeds, so its type is checked before any read. Errors are
    // kept in a local variable because close may change errno.
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (S_ISDIR(info.st_mode))
        error = EISDIR;
    else {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                text.append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                // Zero bytes mean the end of the file; an interrupted read falls through both
                // branches and is tried again.
                break;
            } else if (errno != EINTR) {
                error = errno;
                break;
            }
        }
    }
    ::close(fd);
    if (error) throw refuse(error);
    return IniFile::Parse(text);
}

std::string PasswordFileExposure(const std::string& what, const std::string& path, bool holdsPassword) {
    struct stat info {};
    if (!holdsPassword || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    // Mode 0640 leaves 040 under this mask and is reported; 0600 leaves 0 and is not.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return {};
    return what + " \"" + path + "\" has group or world access; permissions should be u=rw (0600) or less";
}

} // namespace tabwell
