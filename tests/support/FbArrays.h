#pragma once
// Fills ARRAY columns through the client's own array call (putSlice), with a
// slice description written out here, independent of the program's reading.
#include <firebird/Interface.h>
#include <ibase.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "firebird/FbSession.h"

namespace tabwell::test {

/// A slice description of a whole array of `relation`.`field`: elements of
/// BLR type `blr` (with its scale or length bytes in `typeArgs`), dimensions
/// with these lower and upper bounds (each within -128..127).
inline std::vector<unsigned char> ArraySdl(unsigned char blr, std::vector<unsigned char> typeArgs,
                                           const std::string& relation, const std::string& field,
                                           const std::vector<std::array<int, 2>>& bounds) {
    // One byte at a time: GCC 12 warns falsely on inserting short lists.
    std::vector<unsigned char> s;
    auto put = [&s](std::initializer_list<int> bytes) {
        for (int b : bytes)
            s.push_back(static_cast<unsigned char>(b));
    };
    put({isc_sdl_version1, isc_sdl_struct, 1, blr});
    for (unsigned char b : typeArgs)
        s.push_back(b);
    put({isc_sdl_relation, static_cast<int>(relation.size())});
    for (char ch : relation)
        s.push_back(static_cast<unsigned char>(ch));
    put({isc_sdl_field, static_cast<int>(field.size())});
    for (char ch : field)
        s.push_back(static_cast<unsigned char>(ch));
    for (size_t n = 0; n < bounds.size(); ++n)
        put({isc_sdl_do2, static_cast<int>(n), isc_sdl_tiny_integer, bounds[n][0], isc_sdl_tiny_integer,
             bounds[n][1]});
    put({isc_sdl_element, 1, isc_sdl_scalar, 0, static_cast<int>(bounds.size())});
    for (size_t n = 0; n < bounds.size(); ++n)
        put({isc_sdl_variable, static_cast<int>(n)});
    put({isc_sdl_eoc});
    return s;
}

/// Writes a new array with putSlice and runs `update` (one "?" parameter,
/// the array) with its id, in one committed transaction.
inline void PutArray(FbSession& s, const std::string& update, const std::vector<unsigned char>& sdl,
                     std::vector<unsigned char> slice) {
    using namespace Firebird;
    StatusGuard g(s.master());
    ThrowStatusWrapper* st = g.get();
    ITransaction* tra = s.attachment()->startTransaction(st, 0, nullptr);
    ISC_QUAD id{};
    s.attachment()->putSlice(st, tra, &id, static_cast<unsigned>(sdl.size()), sdl.data(), 0, nullptr,
                             static_cast<int>(slice.size()), slice.data());
    IStatement* stmt = s.attachment()->prepare(st, tra, 0, update.c_str(), 3, 0);
    IMessageMetadata* meta = stmt->getInputMetadata(st);
    std::vector<unsigned char> buf(meta->getMessageLength(st));
    std::memcpy(buf.data() + meta->getOffset(st, 0), &id, sizeof id);
    short notNull = 0;
    std::memcpy(buf.data() + meta->getNullOffset(st, 0), &notNull, sizeof notNull);
    stmt->execute(st, tra, meta, buf.data(), nullptr, nullptr);
    meta->release();
    stmt->free(st);
    tra->commit(st);
}

/// Appends the bytes of `x` to a slice.
template <typename T> void AppendElement(std::vector<unsigned char>& v, T x) {
    unsigned char bytes[sizeof x];
    std::memcpy(bytes, &x, sizeof x);
    for (unsigned char b : bytes)
        v.push_back(b);
}

/// Appends a text element of `width` bytes, blank-padded.
inline void AppendTextElement(std::vector<unsigned char>& v, const std::string& text, size_t width) {
    std::string cell = text.substr(0, width);
    cell.resize(width, ' ');
    for (char ch : cell)
        v.push_back(static_cast<unsigned char>(ch));
}

} // namespace tabwell::test
