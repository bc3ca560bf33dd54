// Linked into every test program: a quicker answer to the embedded engine's
// search for ICU.
//
// The first UTF8 attachment of a process has the engine look for ICU's
// conversion library under every version it knows, from 4.0 upwards, in
// three spellings each (libicuuc.so.4, libicuuc.so.4_19, libicuuc.so.419,
// ...): some 240 names before it reaches the installed one. Each name is a
// dlopen that fails, and each failed dlopen of a bare name maps the loader's
// cache and unmaps it again; in a process with threads on both cores every
// unmapping stops the other core to flush its TLB. Measured on the suite's
// database and sync tests, that search was a third of their time.
//
// So in the test programs, unless LD_LIBRARY_PATH names other folders, a bare
// ICU name is opened by its full path in the folder the process already
// loaded ICU from (the engine loads its collation library first, under the
// installed version's name): the same library where it is there, and where
// it is not, the same failure and the same dlerror text, without the cache. Anything else, or any ICU name
// while no ICU is loaded yet, goes to the loader unchanged. The engine ends with the ICU it finds today; an
// ICU of another version installed only in another folder would not be found.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// "libicuuc.so.72", "libicui18n.so.4_19": a versioned ICU name, no folder.
bool IsBareIcuName(std::string_view name) {
    for (std::string_view prefix : {"libicuuc.so.", "libicui18n.so."}) {
        if (name.substr(0, prefix.size()) != prefix) continue;
        std::string_view version = name.substr(prefix.size());
        return !version.empty() && version.find_first_not_of("0123456789_") == std::string_view::npos;
    }
    return false;
}

// The folder (with its final '/') of the libicuuc this process has loaded,
// or empty.
std::string LoadedIcuFolder() {
    std::string folder;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const char* path = info->dlpi_name;
            const char* slash = path ? std::strrchr(path, '/') : nullptr;
            if (!slash || std::strncmp(slash + 1, "libicuuc.so.", 12) != 0) return 0;
            static_cast<std::string*>(data)->assign(path, slash + 1);
            return 1;
        },
        &folder);
    return folder;
}

using DlopenFn = void* (*)(const char*, int);

DlopenFn RealDlopen() {
    static const DlopenFn real = reinterpret_cast<DlopenFn>(dlsym(RTLD_NEXT, "dlopen"));
    return real;
}

} // namespace

extern "C" void* dlopen(const char* name, int flags) {
    if (name && IsBareIcuName(name) && !std::getenv("LD_LIBRARY_PATH")) {
        const std::string folder = LoadedIcuFolder();
        // Present there or not, the full path gives the loader's own answer.
        if (!folder.empty()) return RealDlopen()((folder + name).c_str(), flags);
    }
    return RealDlopen()(name, flags);
}
