#pragma once
// Locales for tests: an operator's locale (zh_TW.UTF-8) is often not
// installed on a build machine, so it is compiled on demand.
#include <string>

namespace tabwell::test {

/// Makes `name` (for example "zh_TW.UTF-8") loadable by setlocale: when the
/// system lacks it, compiles it with localedef into a folder of this process
/// and points LOCPATH there. False when it cannot be had.
bool EnsureLocale(const std::string& name);

/// Switches the process to a locale for its scope (every category) and
/// rereads the text-form settings; the previous locale comes back at the end.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    /// Whether the locale was switched.
    bool ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

} // namespace tabwell::test
