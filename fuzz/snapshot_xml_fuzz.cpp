// libFuzzer target: the XML snapshot loader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SnapshotFuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tabwell::fuzz::CheckSnapshotBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
