#pragma once
// The text form of a field's values, as the grid, CSV, XLS and AsString show them.
#include <string>
#include <string_view>

#include "values/RowStore.h"
#include "values/Variant.h"

namespace tabwell {

/// Bytes as hexadecimal digits, two a byte, upper case ("00FF41"): how OCTETS
/// values show, as the server's own tools show them.
void AppendHex(std::string& out, std::string_view bytes);
/// Reads what AppendHex writes (digits in either case, two a byte, nothing
/// else); false when `text` is not that.
bool ParseHex(std::string_view text, std::string& out);

/// The text form of a stored, non-null value of a field (the bytes that
/// RowDecoder::raw gives; an OCTETS field's in hexadecimal).
void AppendStoredText(std::string& out, const FieldDef& def, std::string_view raw, const FormatSettings& fs);
/// The text form of a value that a field of `def` holds ("" for null).
void AppendValueText(std::string& out, const FieldDef& def, const Variant& v, const FormatSettings& fs);

} // namespace tabwell
