#include "support/Locales.h"

#include "support/TestSupport.h"
#include "values/Variant.h"

#include <clocale>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <locale.h>
#include <mutex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tabwell::test {

namespace {

bool Loads(const std::string& name) {
    locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
    if (!loc) return false;
    freelocale(loc);
    return true;
}

// The locales this process has made loadable, and the LOCPATH naming them.
struct CompiledLocales {
    std::string path; // LOCPATH: the folders, newest first
    std::set<std::string> tried;
};

CompiledLocales& Compiled() {
    static CompiledLocales c;
    return c;
}

std::mutex& LocaleMutex() {
    static std::mutex m;
    return m;
}

// Runs localedef without a shell; true when it exits (warnings give status 1,
// so the caller checks whether the result loads instead).
bool RunLocaledef(const std::string& input, const std::string& charmap, const std::string& out) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Its warnings about the definitions are no concern of the tests.
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execlp("localedef", "localedef", "-i", input.c_str(), "-f", charmap.c_str(), out.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

} // namespace

bool EnsureLocale(const std::string& name) {
    if (name.empty() || name == "C" || name == "POSIX") return true;
    std::lock_guard lock(LocaleMutex());
    if (Loads(name)) return true;
    auto& c = Compiled();
    if (!c.tried.insert(name).second) return false;
    // "zh_TW.UTF-8" → definitions "zh_TW", character map "UTF-8".
    std::string input = name, charmap = "UTF-8", modifier;
    if (auto at = input.find('@'); at != std::string::npos) {
        modifier = input.substr(at);
        input.erase(at);
    }
    if (auto dot = input.find('.'); dot != std::string::npos) {
        charmap = input.substr(dot + 1);
        input.erase(dot);
    }
    input += modifier;
    // Each locale gets a folder of its own that goes first in LOCPATH: glibc
    // remembers a locale it failed to find in a given list of folders, so the
    // list must change for a locale compiled after a failed look-up to load.
    // Compiled locales are kept in the build folder for every test process
    // after the first: each test runs in a process of its own, and compiling
    // a locale takes one to two seconds, over a hundred times a run otherwise.
    const std::string folder = std::string(TABWELL_BINARY_DIR) + "/test-locales/" + name;
    const bool made = test::MadeOnce(folder, [&](const std::string& work) {
        return fs::create_directory(work) && RunLocaledef(input, charmap, work + "/" + name) &&
               fs::exists(work + "/" + name);
    });
    if (!made) return false;
    // glibc looks in LOCPATH before its own folders (it skips its archive then,
    // but the archive's locales are compiled here on request the same way).
    c.path = c.path.empty() ? folder : folder + ":" + c.path;
    setenv("LOCPATH", c.path.c_str(), 1);
    return Loads(name);
}

struct ScopedLocale::SavedSettings {
    FormatSettings settings;
};

ScopedLocale::ScopedLocale(const std::string& name) {
    if (const char* v = std::getenv("LC_ALL")) {
        hadAll_ = true;
        oldAll_ = v;
    }
    if (const char* v = std::getenv("LANG")) {
        hadLang_ = true;
        oldLang_ = v;
    }
    if (const char* v = std::setlocale(LC_ALL, nullptr)) oldLocale_ = v;
    saved_ = new SavedSettings{CurrentFormatSettings()};
    ok_ = EnsureLocale(name);
    setenv("LC_ALL", name.c_str(), 1);
    setenv("LANG", name.c_str(), 1);
    if (ok_) ok_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    // The text forms read the locale once; make them read it again.
    CurrentFormatSettings() = FormatSettings::FromLocale();
}

ScopedLocale::~ScopedLocale() {
    if (hadAll_)
        setenv("LC_ALL", oldAll_.c_str(), 1);
    else
        unsetenv("LC_ALL");
    if (hadLang_)
        setenv("LANG", oldLang_.c_str(), 1);
    else
        unsetenv("LANG");
    std::setlocale(LC_ALL, oldLocale_.empty() ? "C" : oldLocale_.c_str());
    CurrentFormatSettings() = saved_->settings;
    delete saved_;
}

} // namespace tabwell::test
