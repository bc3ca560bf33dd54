#pragma once
// Numbers as text. The char* forms write into a caller's buffer (at most
// NumberTextBytes) and return the end.
#include <cstddef>
#include <cstdint>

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

} // namespace tabwell
