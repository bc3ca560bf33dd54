// Numbers as text: scaled integers, doubles and floats.
#include "values/TextNumbers.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tabwell {

namespace {

// 10^0 to 10^18, the powers of ten that fit in 64 bits.
constexpr auto Pow10U = [] {
    std::array<uint64_t, MaxPutScale + 1> p{};
    uint64_t v = 1;
    for (auto& x : p) {
        x = v;
        v *= 10;
    }
    return p;
}();

// Rewrites to_chars' exponent ("e+20", "e-05") as the table shows it ("E20",
// "E-5") and the decimal point as the separator, in place; returns the end.
char* TidyNumber(char* begin, char* end, char separator) {
    char* e = std::find(begin, end, 'e');
    if (separator != '.')
        for (char* q = begin; q != e; ++q)
            if (*q == '.') *q = separator;
    if (e == end) return end;
    char* q = e;
    *q++ = 'E';
    const char* s = e + 1;
    if (*s == '-')
        *q++ = *s++;
    else if (*s == '+')
        ++s;
    while (s + 1 < end && *s == '0')
        ++s;
    while (s < end)
        *q++ = *s++;
    return q;
}

} // namespace

char* PutScaled(char* p, int64_t unscaled, int scale, char separator) {
    if (unscaled == 0) {
        *p++ = '0';
        return p;
    }
    // The magnitude as unsigned, so that INT64_MIN is safe.
    uint64_t mag = static_cast<uint64_t>(unscaled);
    if (unscaled < 0) {
        *p++ = '-';
        mag = ~mag + 1;
    }
    const uint64_t unit = Pow10U[static_cast<size_t>(scale)];
    uint64_t fraction = mag % unit;
    p = std::to_chars(p, p + 20, mag / unit).ptr;
    if (fraction != 0) {
        int digits = scale;
        while (fraction % 10 == 0) {
            fraction /= 10;
            --digits;
        }
        *p++ = separator;
        // Leading zeros of the fraction included.
        for (int i = digits - 1; i >= 0; --i) {
            p[i] = static_cast<char>('0' + fraction % 10);
            fraction /= 10;
        }
        p += digits;
    }
    return p;
}

namespace {

/// The common case of PutDouble without to_chars: a decimal of at most 15
/// significant digits below 10^15, which is what nearly every stored number
/// is; nullptr otherwise.
///
/// Why it is exact: when the double nearest to m * 10^-d (m < 10^15) is v,
/// and v is normal, v lies within half a unit in its last binary place of
/// that decimal, about 1.1e-16 of v, while rounding to 15 significant digits
/// only moves at half a unit of the 15th digit, at least 5e-16 of v. So the
/// 15-digit rounding of v is that decimal, whose digits are those of m.
char* PutShortDecimal(char* p, double v, char separator) {
    static constexpr double Pow10D[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22}; // all exact
    const double a = std::fabs(v);
    uint64_t m = 0;
    int d = 0;
    for (;; ++d) {
        if (d == static_cast<int>(std::size(Pow10D))) return nullptr;
        const double scaled = a * Pow10D[d];
        if (scaled >= 1e15) return nullptr;
        // The nearest integer, as nearbyint gives it in the usual rounding
        // mode: below 2^52, adding 2^52 leaves no bits for a fraction, so the
        // sum is rounded to an integer, and taking 2^52 away again is exact.
        // Two additions where nearbyint is a call into the maths library
        // that saves and restores the floating-point state, at every digit
        // tried of every double of an export.
        const double rounded = (scaled + 0x1p52) - 0x1p52;
        static_assert(FLT_EVAL_METHOD == 0, "the rounding above needs each sum rounded to a double");
        // Both operands are exact, so the division is the correctly rounded
        // quotient: equality means v is the double nearest to m * 10^-d.
        if (rounded / Pow10D[d] == a) {
            m = static_cast<uint64_t>(rounded);
            if (m >= Pow10U[15]) return nullptr; // 16 digits: not a case for this
            break;
        }
    }
    char digits[24];
    int k = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    const int exponent = k - 1 - d; // of the first digit; at most 14 here
    while (k > 1 && digits[k - 1] == '0')
        --k;
    if (v < 0) *p++ = '-';
    if (exponent >= 0) {
        for (int i = 0; i <= exponent; ++i)
            *p++ = i < k ? digits[i] : '0';
        if (k > exponent + 1) {
            *p++ = separator;
            for (int i = exponent + 1; i < k; ++i)
                *p++ = digits[i];
        }
    } else if (exponent >= -4) {
        *p++ = '0';
        *p++ = separator;
        for (int i = 0; i < -exponent - 1; ++i)
            *p++ = '0';
        std::memcpy(p, digits, static_cast<size_t>(k));
        p += k;
    } else {
        *p++ = digits[0];
        if (k > 1) {
            *p++ = separator;
            std::memcpy(p, digits + 1, static_cast<size_t>(k - 1));
            p += k - 1;
        }
        *p++ = 'E';
        *p++ = '-';
        p = std::to_chars(p, p + 4, -exponent).ptr;
    }
    return p;
}

char* PutSpecial(char* p, double v) {
    const char* t = std::isnan(v) ? "NAN" : v > 0 ? "INF" : "-INF";
    size_t n = std::strlen(t);
    std::memcpy(p, t, n);
    return p + n;
}

} // namespace

char* PutDouble(char* p, double v, char separator) {
    if (v == 0) {
        if (std::signbit(v)) *p++ = '-';
        *p++ = '0';
        return p;
    }
    if (!std::isfinite(v)) return PutSpecial(p, v);
    if (std::isnormal(v))
        if (char* e = PutShortDecimal(p, v, separator)) return e;
    char* e = std::to_chars(p, p + NumberTextBytes, v, std::chars_format::general, 15).ptr;
    return TidyNumber(p, e, separator);
}

char* PutSingle(char* p, float v, char separator) {
    if (!std::isfinite(v)) return PutSpecial(p, v);
    // Shortest round trip, fixed or exponent as printf's %g would choose:
    // exponent form below 1e-4 and from 1e15 on, as for doubles.
    const float a = std::fabs(v);
    char* e;
    if (a != 0 && (a < 1e-4f || a >= 1e15f))
        e = std::to_chars(p, p + NumberTextBytes, v, std::chars_format::scientific).ptr;
    else
        e = std::to_chars(p, p + NumberTextBytes, v, std::chars_format::fixed).ptr;
    return TidyNumber(p, e, separator);
}

} // namespace tabwell
