#pragma once
// Locales for tests of text forms: compiled on demand when the machine has
// only the locale definitions installed, and set for one scope.
#include <string>

namespace tabwell::test {

/// Makes the locale `name` (e.g. "zh_TW.UTF-8") loadable by setlocale. When it
/// does not load as installed, it is compiled with localedef once per build
/// folder (into test-locales/ there, shared by the test processes) and
/// LOCPATH names its folder. False when that fails too.
bool EnsureLocale(const std::string& name);

/// Sets LC_ALL and LANG in the environment, the C library's locale and the
/// program's text-form settings to `name` for its scope; restores all of them
/// when it ends.
class ScopedLocale {
public:
    explicit ScopedLocale(const std::string& name);
    ~ScopedLocale();
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;
    /// Whether the locale could be loaded.
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
    bool hadAll_ = false, hadLang_ = false;
    std::string oldAll_, oldLang_, oldLocale_;
    struct SavedSettings;
    SavedSettings* saved_ = nullptr;
};

} // namespace tabwell::test
