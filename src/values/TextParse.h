#pragma once
// Reading texts back into values: typed-in values and the values of XML
// snapshot packets.
#include <cstdint>
#include <string_view>

#include "values/Variant.h"

namespace tabwell {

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
