// libFuzzer target: the binary snapshot loader.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "SnapshotFuzzCheck.h"
#include "snapshot/Snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    tabwell::fuzz::CheckSnapshotBytes(in);
    // The same bytes with a trailer that matches them, so mutations reach
    // the field and row checks that stand behind the checksum.
    if (size >= tabwell::kSnapshotTrailerSize) {
        std::string sealed(in);
        uint64_t sum = tabwell::SnapshotChecksum(in.substr(0, size - tabwell::kSnapshotTrailerSize));
        std::memcpy(sealed.data() + size - tabwell::kSnapshotTrailerSize, &sum, sizeof sum);
        tabwell::fuzz::CheckSnapshotBytes(sealed);
    }
    return 0;
}
