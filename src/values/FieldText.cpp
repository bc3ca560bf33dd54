// The text form of a field's values: stored bytes, values, hexadecimal.
#include "values/FieldText.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/ByteOrder.h"
#include "values/TextDates.h"
#include "values/TextNumbers.h"

namespace tabwell {

// A stored value is little-endian (RowStore's form); bytes missing from a
// short one read as zeros.
template <typename T> static T Stored(std::string_view raw) {
    // Taking the smaller of the two sizes keeps the copy inside the array when raw is longer than
    // the type. The two bytes 34 12 read as an int32_t give 0x1234, or 4660.
    char bytes[sizeof(T)] = {};
    std::memcpy(bytes, raw.data(), std::min(sizeof bytes, raw.size()));
    return GetLE<T>(bytes);
}

void AppendHex(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const size_t at = out.size();
    // The text is added after what out already holds. The write pointer is taken only after this
    // resize, which may move the storage.
    out.resize(at + 2 * bytes.size());
    char* p = out.data() + at;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        *p++ = kDigits[b >> 4];
        *p++ = kDigits[b & 15];
    }
}

// The bytes are built in a local string and moved out at the end, so out keeps its old content
// when the text is refused. An empty text succeeds and gives no bytes.
bool ParseHex(std::string_view text, std::string& out) {
    if (text.size() % 2) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string bytes(text.size() / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Two digits make one byte, the high one first: "4F" gives 4 * 16 + 15 = 79. A digit of -1
        // marks a character that is not hexadecimal.
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<char>(hi * 16 + lo);
    }
    out = std::move(bytes);
    return true;
}

void AppendStoredText(std::string& out, const FieldDef& def, std::string_view raw, const FormatSettings& fs) {
    char buf[NumberTextBytes];
    switch (def.DataType) {
    case FieldType::String:
        // Only a String field marked Octets is turned into digits. Other strings join the BLOB
        // types below and go out byte for byte.
        if (def.Octets) {
            AppendHex(out, raw);
            return;
        }
        [[fallthrough]];
    case FieldType::Memo:
    case FieldType::Binary:
        out.append(raw.data(), raw.size());
        return;
    // A Smallint takes four bytes in a row, as an Integer does, so both are read as int32_t.
    case FieldType::Smallint:
    case FieldType::Integer:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, Stored<int32_t>(raw)).ptr);
        return;
    case FieldType::LargeInt:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, Stored<int64_t>(raw)).ptr);
        return;
    case FieldType::Float: {
        double v = Stored<double>(raw);
        out.append(buf, def.SinglePrecision ? PutSingle(buf, static_cast<float>(v), fs.DecimalSeparator)
                                            : PutDouble(buf, v, fs.DecimalSeparator));
        return;
    }
    // The scale is fixed at 4 for this type: a stored 12345 stands for 1.2345. A Decimal takes its
    // scale from the field definition instead.
    case FieldType::Fixed:
        out.append(buf, PutScaled(buf, Stored<int64_t>(raw), 4, fs.DecimalSeparator));
        return;
    case FieldType::Decimal:
        AppendDecimal(out, Stored<int64_t>(raw), def.Scale, fs);
        return;
    case FieldType::Date:
        AppendDate(out, Stored<int32_t>(raw), fs);
        return;
    case FieldType::Time:
        AppendTime(out, Stored<uint32_t>(raw), fs);
        return;
    case FieldType::TimeStamp:
        // The date is in the first four bytes and the time in the next four. The min keeps substr
        // from throwing when raw is shorter than four bytes; the time then reads as zero.
        AppendTimeStamp(
            out, {Stored<int32_t>(raw), Stored<uint32_t>(raw.substr(std::min<size_t>(4, raw.size())))}, fs);
        return;
    case FieldType::Boolean:
        out += raw.empty() || raw[0] == 0 ? "False" : "True";
        return;
    default:
        return;
    }
}

void AppendValueText(std::string& out, const FieldDef& def, const Variant& v, const FormatSettings& fs) {
    if (def.Octets && v.kind() == Variant::Kind::String) {
        AppendHex(out, v.str());
        return;
    }
    // The value is narrowed to float before it is written, because a float held as a double shows
    // digits the column never had: 0.1 becomes 0.10000000149011612.
    if (v.kind() == Variant::Kind::Float && def.SinglePrecision) {
        char buf[NumberTextBytes];
        out.append(buf, PutSingle(buf, static_cast<float>(v.f64()), fs.DecimalSeparator));
        return;
    }
    AppendVariantText(out, v, fs);
}

} // namespace tabwell
