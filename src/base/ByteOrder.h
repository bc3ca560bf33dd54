#pragma once
// Little-endian integers and LEB128 lengths, as rows in memory, the binary
// snapshot packet and the server's information blocks hold them. Every
// machine this program builds for is little-endian, so a value is its own bytes.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace tabwell {

static_assert(std::endian::native == std::endian::little, "rows and snapshot packets are little-endian");

template <typename T> void PutLE(char* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

template <typename T> void AppendLE(std::string& buf, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf.append(b, sizeof(T));
}

template <typename T> T GetLE(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

/// An unsigned integer of the `n` little-endian bytes at `p` (n <= 8), as
/// the Firebird server's information blocks give a number of the length they state.
inline uint64_t GetLEBytes(const char* p, size_t n) {
    uint64_t v = 0;
    std::memcpy(&v, p, n < sizeof v ? n : sizeof v);
    return v;
}

inline void AppendVarint(std::string& buf, uint64_t v) {
    while (v >= 0x80) {
        buf += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    buf += static_cast<char>(v);
}

/// Reads a LEB128 length; false when it runs past `end` or overflows.
inline bool GetVarint(const char*& p, const char* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p >= end) return false;
        auto b = static_cast<unsigned char>(*p++);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

} // namespace tabwell
