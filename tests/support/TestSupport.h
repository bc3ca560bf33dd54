#pragma once
// Shared helpers for tests: temporary folders, embedded databases and
// connections files.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tabwell::test {

/// A fresh folder removed with its contents at the end of its scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

/// Runs a SQL script through isql-fb; returns its combined output. Fails the
/// test (throws) when isql-fb reports an error.
std::string RunIsql(const std::string& script);

/// Makes `made` (a file or a folder, under the build folder) once for every
/// test process of the build: the first to ask runs `make(work)`, which
/// builds it at `work`, a path beside it; true from make has `work` renamed
/// to `made`, so a process killed half-way leaves nothing that looks whole.
/// Processes asking at the same time wait for each other. False when make
/// fails (nothing is kept then).
bool MadeOnce(const std::string& made, const std::function<bool(const std::string& work)>& make);

/// Creates an embedded database file with the given default character set
/// and runs `ddl` (statements ending in ";", committed) in it.
void CreateDatabase(const std::string& path, const std::string& ddl, const std::string& charset = "UTF8");

/// Writes a connections file with a "Larvex" section (Database plus extra
/// "name=value" lines) and points TABWELL_CONNECTION_FILE at it;
/// TABWELL_DRIVER_FILE points at the build's drivers file.
std::string WriteConnectionFile(const TempDir& dir, const std::string& database,
                                const std::vector<std::string>& extraLines = {});

/// Runs `cmd` through the shell and gives its standard output; `status`, when
/// given, gets pclose's result (0 for an exit with 0, -1 when it could not start).
std::string CommandOutput(const std::string& cmd, int* status = nullptr);

/// UTF-8 text converted to character set `set` (an iconv name such as "BIG5"), as files of that set hold it.
std::string InCharSet(const std::string& utf8, const char* set);

/// The drivers file the build places beside the program.
std::string BuildDriverFile();

/// The SYSDBA password of the local server (from its password file), "" when
/// there is none.
std::string SysdbaPassword();

/// Runs f and returns the text of the error of type E it raises, "(no error)"
/// when it raises none; an error of another type escapes (and fails the test).
template <typename E = std::exception, typename F> std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(no error)";
}

/// Runs f in a child process whose files may not grow past `limit` bytes (a
/// write past it fails with EFBIG instead of ending the process); returns the
/// text f returned there, "(the child process died)" when it did not end normally.
std::string RunUnderFileSizeLimit(size_t limit, const std::function<std::string()>& f);

/// Reads a whole file.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

} // namespace tabwell::test
