#pragma once
// Values in a Firebird message buffer (a statement's input or output row).
// The client lays a message out in the machine's own order and alignment, so
// these are plain copies, not the little-endian reads of base/ByteOrder.h.
#include <cstring>

namespace tabwell::message {

template <typename T> T Load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T> void Store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace tabwell::message
