#include "support/Locales.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "db/Variant.h"

namespace tabwell::test {

namespace {

bool Loadable(const std::string& name) {
    std::string before = std::setlocale(LC_ALL, nullptr);
    bool ok = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    std::setlocale(LC_ALL, before.c_str());
    return ok;
}

// "zh_TW.UTF-8" -> input "zh_TW", charmap "UTF-8".
bool Split(const std::string& name, std::string& input, std::string& charmap) {
    auto dot = name.find('.');
    if (dot == std::string::npos) return false;
    input = name.substr(0, dot);
    charmap = name.substr(dot + 1);
    return !input.empty() && !charmap.empty();
}

} // namespace

bool EnsureLocale(const std::string& name) {
    if (Loadable(name)) return true;
    std::string input, charmap;
    if (!Split(name, input, charmap)) return false;
    // One folder per process: compiled locales are a few MB and must not mix
    // with another test binary's half-written one.
    namespace fs = std::filesystem;
    const char* existing = std::getenv("LOCPATH");
    fs::path dir = existing && *existing ? fs::path(existing)
                                         : fs::temp_directory_path() / ("tabwell-locales-" + std::to_string(getpid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string cmd = "localedef -i '" + input + "' -f '" + charmap + "' '" + (dir / name).string() + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // localedef exits 1 for warnings with a usable result.
    if (rc != 0 && !fs::exists(dir / name / "LC_CTYPE")) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    return Loadable(name);
}

ScopedLocale::ScopedLocale(const std::string& name) : previous_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, name.c_str()) != nullptr;
    CurrentFormatSettings() = FormatSettings::FromLocale();
}

ScopedLocale::~ScopedLocale() {
    std::setlocale(LC_ALL, previous_.c_str());
    CurrentFormatSettings() = FormatSettings::FromLocale();
}

} // namespace tabwell::test
