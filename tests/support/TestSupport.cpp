/*
 * Runs outside programs, builds test databases and manages the files they need, mostly through the
 * file system and POSIX calls. CreateDatabase takes the longest path: MadeOnce runs the SQL
 * through RunIsql for the first process that asks, and later calls with the same statements just
 * copy the finished file. RunIsql in turn writes its script to a TempDir and reads the result
 * through CommandOutput. WriteConnectionFile changes the environment of the whole process, so it
 * must run before the code that reads those variables.
 */
#include "support/TestSupport.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iconv.h>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xxhash.h>

namespace fs = std::filesystem;

namespace tabwell::test {

std::string InCharSet(const std::string& utf8, const char* set) {
    iconv_t cd = iconv_open(set, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error(std::string("no converter to ") + set);
    // Four output bytes for each input byte plus 8 leave ample room. One three-byte character gets
    // 20 bytes; if BIG5 uses 2 of them, iconv leaves ol at 18 and the final resize keeps 2.
    std::string out(utf8.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t il = utf8.size(), ol = out.size();
    char* op = out.data();
    const bool whole = iconv(cd, &in, &il, &op, &ol) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!whole) throw std::runtime_error(std::string("the text has characters that ") + set + " lacks");
    out.resize(out.size() - ol);
    return out;
}

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() /
                 ("tabwell-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        // False also when the name already exists, so a folder is never shared: the loop draws
        // another number.
        if (fs::create_directory(p, ec)) {
            path_ = p;
            // The Firebird server runs as its own user and must reach files here.
            fs::permissions(p, fs::perms::all, ec);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form does not throw for file system errors, which in a destructor would end
    // the program.
    fs::remove_all(path_, ec);
}

std::string CommandOutput(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    std::array<char, 65536> buf{};
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0)
        out.append(buf.data(), n);
    // This is a wait status, not the exit code: an exit with 1 gives 256 on Linux. Callers should
    // compare it with 0 or use the W macros.
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

std::string RunIsql(const std::string& script) {
    TempDir dir;
    std::string sqlFile = dir.file("script.sql");
    WriteFile(sqlFile, script);
    int rc = 0;
    // With -b isql-fb stops at the first error and exits with a non-zero code; 2>&1 puts its error
    // text into the exception.
    std::string out = CommandOutput("isql-fb -q -b -ch UTF8 -i '" + sqlFile + "' 2>&1", &rc);
    if (rc != 0) throw std::runtime_error("isql-fb failed: " + out);
    return out;
}

bool MadeOnce(const std::string& made, const std::function<bool(const std::string& work)>& make) {
    std::error_code ec;
    fs::create_directories(fs::path(made).parent_path(), ec);
    if (ec) return false;
    // A flock lasts until every copy of the descriptor is closed, so O_CLOEXEC keeps programs
    // started by make from holding it on.
    const int lock = ::open((made + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return false;
    while (::flock(lock, LOCK_EX) < 0 && errno == EINTR) {
    }
    // Looked up only under the lock, so a process that waited finds what the one before it made.
    bool ok = fs::exists(made);
    if (!ok) {
        // Beside the target, so the rename stays within one file system and the finished result
        // appears in one step.
        const std::string work = made + "." + std::to_string(::getpid()) + ".tmp";
        fs::remove_all(work, ec);
        try {
            ok = make(work);
        } catch (...) {
            fs::remove_all(work, ec);
            ::close(lock);
            throw;
        }
        if (ok) fs::rename(work, made, ec);
        ok = ok && !ec;
        if (!ok) fs::remove_all(work, ec);
    }
    ::close(lock); // and the lock with it
    return ok;
}

void CreateDatabase(const std::string& path, const std::string& ddl, const std::string& charset) {
    std::error_code ec;
    fs::remove(path, ec);
    // isql-fb starts a process and an engine and writes the new database
    // page by page, synchronously; the suites create the same few databases
    // hundreds of times. So each is made once per build, in the build folder
    // under a name taken from its character set and statements, and copied:
    // a copy of a closed database file is that database.
    const std::string key = charset + '\n' + ddl;
    // 16 hex digits, ".fdb" and the closing zero take 21 bytes.
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.fdb",
                  static_cast<unsigned long long>(XXH3_64bits(key.data(), key.size())));
    const fs::path made = fs::path(TABWELL_BINARY_DIR) / "test-databases" / name;
    MadeOnce(made.string(), [&](const std::string& work) {
        RunIsql("CREATE DATABASE '" + work + "' USER 'SYSDBA' DEFAULT CHARACTER SET " + charset + ";\n" +
                ddl + "\nCOMMIT;\n");
        // RunIsql throws on failure, and MadeOnce then removes the partial file and passes the
        // error on.
        return true;
    });
    // Throws when the template does not exist, which is how a failed MadeOnce shows here.
    fs::copy_file(made, path, fs::copy_options::overwrite_existing);
}

std::string BuildDriverFile() {
    return std::string(TABWELL_BINARY_DIR) + "/dbxdrivers.ini";
}

std::string WriteConnectionFile(const TempDir& dir, const std::string& database,
                                const std::vector<std::string>& extraLines) {
    std::string path = dir.file("dbxconnections.ini");
    std::ostringstream s;
    s << "[Larvex]\nDriverName=Interbase\nDatabase=" << database << "\nUser_Name=SYSDBA\n";
    for (const auto& l : extraLines)
        s << l << "\n";
    WriteFile(path, s.str());
    // The variable outlives this call and the file goes with dir, so dir must live as long as
    // connections are opened.
    setenv("TABWELL_CONNECTION_FILE", path.c_str(), 1);
    setenv("TABWELL_DRIVER_FILE", BuildDriverFile().c_str(), 1);
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string RunUnderFileSizeLimit(size_t limit, const std::function<std::string()>& f) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("cannot create a pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        close(fds[0]);
        // Without this the kernel ends the process at the first write past the limit.
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string report = f();
        (void)!write(fds[1], report.data(), report.size());
        close(fds[1]);
        // Skips exit handlers and the flushing of stdio buffers copied from the parent, which
        // would print its pending output twice.
        _exit(0);
    }
    // While the parent holds a write end, the read loop below would never see the end of the pipe.
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waits only after reading to the end: a child blocked on a full pipe could not exit.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the child process died)";
    return report;
}

std::string SysdbaPassword() {
    std::ifstream f("/etc/firebird/3.0/SYSDBA.password");
    std::string line;
    // The quotes are optional: both ISC_PASSWORD=abc and ISC_PASSWORD="abc" give abc.
    std::regex re("^ISC_PASSWORD=\"?([^\"]*)\"?");
    std::smatch m;
    while (std::getline(f, line))
        if (std::regex_search(line, m, re)) return m[1];
    return {};
}

} // namespace tabwell::test
