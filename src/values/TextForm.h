#pragma once
// The one formatter of values as text: the grid, CSV, XLS, AsString and every
// other text use go through these functions, so a value has one text form.
// The char* forms write into a caller's buffer (at most NumberTextBytes) and
// return the end; the Append forms add to a string without a temporary.
// The Parse functions read texts back into values: typed-in values and the
// values of XML snapshot packets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "values/RowStore.h"
#include "values/Variant.h"

namespace tabwell {

/// Room for any number text the Put functions write.
constexpr size_t NumberTextBytes = 48;

/// The largest scale PutScaled writes: 10^18 is the last power of ten in 64 bits.
constexpr int MaxPutScale = 18;

/// unscaled * 10^-scale (0 <= scale <= MaxPutScale): no trailing zeros after the
/// separator, no separator without decimals, "0" for zero.
char* PutScaled(char* p, int64_t unscaled, int scale, char separator);
/// A double: the shortest general form with at most 15 significant digits,
/// exponent as "E-5" or "E20"; "NAN", "INF", "-INF".
char* PutDouble(char* p, double v, char separator);
/// A single-precision value: the shortest text that reads back to the same
/// float (0.1f gives "0.1"), exponent written as PutDouble writes it.
char* PutSingle(char* p, float v, char separator);

/// A date, time or time stamp in the settings' forms (a time stamp at
/// midnight shows its date alone). Fractions of a second are not shown (the
/// time form never had them; values that reach the database travel typed).
void AppendDate(std::string& out, int32_t days, const FormatSettings& fs);
void AppendTime(std::string& out, uint32_t t, const FormatSettings& fs);
void AppendTimeStamp(std::string& out, TimeStampValue ts, const FormatSettings& fs);

/// The text form of a stored, non-null value of a field (the bytes that
/// RowDecoder::raw gives).
void AppendStoredText(std::string& out, const FieldDef& def, std::string_view raw, const FormatSettings& fs);
/// The text form of a value that a field of `def` holds ("" for null).
void AppendValueText(std::string& out, const FieldDef& def, const Variant& v, const FormatSettings& fs);

/// What ParseDecimal does with non-zero digits past the scale.
enum class ExcessDecimals {
    Refuse, // the text names a value the scale cannot hold: false
    Round,  // rounded half away from zero, on the first digit past the scale
};

/// An integer within [lo, hi]: an optional "+" or "-" and decimal digits,
/// the whole of `s` (no blanks).
bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t& out);

/// A number as std::from_chars reads it (digits, a fraction, an exponent,
/// "inf", "nan"; whatever the C library's locale), after an optional "+",
/// the whole of `s`. `separator` is read as the decimal point, and so is ".".
bool ParseFloat(std::string_view s, char separator, double& out);

/// "-12.345" as unscaled * 10^-scale (0 <= scale <= 18): an optional sign,
/// then digits with at most one "." or `separator` among them, the whole of
/// `s`. False when it does not fit 64 bits; a non-zero digit past the scale
/// is refused or rounded as `excess` says (zeros past it are always taken).
bool ParseDecimal(std::string_view s, int scale, ExcessDecimals excess, char separator, int64_t& out);

/// Reads a date and/or time text: ISO 8601 ("1960-05-01", "1960-05-01 13:14:15.5",
/// "13:14:15") or the settings' forms. False when the text is neither.
bool ParseDateTimeText(std::string_view text, bool wantDate, TimeStampValue& out, const FormatSettings& fs);

} // namespace tabwell
