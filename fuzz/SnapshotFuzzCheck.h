#pragma once
// The checks both snapshot fuzz targets run on one input.
#include <string_view>

namespace tabwell::fuzz {

/// Reads `bytes` as a snapshot file. When they load, the table must save
/// and load again unchanged in the binary form, and in the XML form when it
/// can be written there, and every cell must have a text form. Any
/// disagreement aborts, so the fuzzer and the corpus replay report it.
void CheckSnapshotBytes(std::string_view bytes);

} // namespace tabwell::fuzz
