// Replays a fuzz target's corpus without libFuzzer: `fuzz_replay TARGET
// FOLDER...` sends every file of every folder through the named target once.
// A crash or a failed check aborts the run; an empty or missing corpus fails
// it too, so a lost corpus does not pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each target's LLVMFuzzerTestOneInput, renamed Replay_<target> by the build.
#define TABWELL_FUZZ_TARGET(name) extern "C" int Replay_##name(const uint8_t* data, size_t size);
#include "FuzzTargets.inc"
#undef TABWELL_FUZZ_TARGET

namespace {

using Target = int (*)(const uint8_t*, size_t);

struct NamedTarget {
    const char* name;
    Target run;
};

#define TABWELL_FUZZ_TARGET(name) {#name, Replay_##name},
const NamedTarget kTargets[] = {
#include "FuzzTargets.inc"
};
#undef TABWELL_FUZZ_TARGET

} // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    Target LLVMFuzzerTestOneInput = nullptr;
    for (const auto& t : kTargets)
        if (argc > 1 && std::string(argv[1]) == t.name) LLVMFuzzerTestOneInput = t.run;
    if (!LLVMFuzzerTestOneInput) {
        std::fprintf(stderr, "usage: fuzz_replay TARGET FOLDER... (TARGET: a fuzz target of this build)\n");
        return 2;
    }
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        if (!fs::is_directory(argv[i], ec)) {
            std::fprintf(stderr, "no corpus folder %s\n", argv[i]);
            return 1;
        }
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(argv[i]))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::printf("%s\n", f.filename().string().c_str());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no corpus inputs\n");
        return 1;
    }
    std::printf("%zu inputs replayed\n", count);
    return 0;
}
