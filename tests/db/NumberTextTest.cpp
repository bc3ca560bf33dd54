// Reading numbers back from text: the integer, float and decimal parsers
// behind typed-in values and the values of XML snapshot packets; and the
// text form of doubles that the grid and the exports write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "values/TextForm.h"
#include "values/TextNumbers.h"

using namespace tabwell;

namespace {

// Checks the number parsers and the double formatter against tables of texts and against printf.
// Each parser has a case struct, a parameterised test that makes one call per case, and a table
// covering signs, blanks, limits and malformed text. The last part compares PutDouble with a
// reference form derived from snprintf, first on chosen values and then on many generated ones.
// The parsers return whether they took the text and hand back the number through an output
// argument.
struct IntCase {
    const char* name;
    const char* text;
    int64_t lo, hi;
    bool ok;
    int64_t value = 0;
};

class ParseIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(ParseIntTest, TakesOrRefuses) {
    const IntCase& c = GetParam();
    // A starting value that no case expects, so the second check notices a parser that writes to
    // the output before it refuses.
    int64_t out = -77;
    EXPECT_EQ(ParseInt(c.text, c.lo, c.hi, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : -77) << "a refused text leaves the output alone";
}

// Both limits are inclusive: with the 16-bit range 32767 is taken and 32768 refused. The range
// also applies where the text itself is fine, as for -1 with a lower limit of 0. In bigint_bottom
// the digits alone, 9223372036854775808, exceed INT64_MAX, so the parser must not build the
// positive number in an int64_t and negate it afterwards.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntTest,
    testing::Values(IntCase{"plain", "12", INT32_MIN, INT32_MAX, true, 12},
                    IntCase{"plus", "+12", INT32_MIN, INT32_MAX, true, 12},
                    IntCase{"minus", "-12", INT32_MIN, INT32_MAX, true, -12},
                    IntCase{"leading_zeros", "0007", 0, 10, true, 7},
                    IntCase{"two_signs", "+-12", INT32_MIN, INT32_MAX, false},
                    IntCase{"minus_plus", "-+12", INT32_MIN, INT32_MAX, false},
                    IntCase{"blank_before", " 12", INT32_MIN, INT32_MAX, false},
                    IntCase{"blank_after", "12 ", INT32_MIN, INT32_MAX, false},
                    IntCase{"letters_after", "12a", INT32_MIN, INT32_MAX, false},
                    IntCase{"fraction", "1.0", INT32_MIN, INT32_MAX, false},
                    IntCase{"exponent", "1e3", INT32_MIN, INT32_MAX, false},
                    IntCase{"hex", "0x10", INT32_MIN, INT32_MAX, false},
                    IntCase{"empty", "", INT32_MIN, INT32_MAX, false},
                    IntCase{"sign_alone", "-", INT32_MIN, INT32_MAX, false},
                    IntCase{"smallint_top", "32767", INT16_MIN, INT16_MAX, true, 32767},
                    IntCase{"smallint_past_top", "32768", INT16_MIN, INT16_MAX, false},
                    IntCase{"smallint_bottom", "-32768", INT16_MIN, INT16_MAX, true, -32768},
                    IntCase{"smallint_past_bottom", "-32769", INT16_MIN, INT16_MAX, false},
                    IntCase{"not_negative", "-1", 0, INT32_MAX, false},
                    IntCase{"bigint_top", "9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX},
                    IntCase{"bigint_bottom", "-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN},
                    IntCase{"past_64_bits", "9223372036854775808", INT64_MIN, INT64_MAX, false},
                    IntCase{"below_64_bits", "-9223372036854775809", INT64_MIN, INT64_MAX, false}),
    tabwell::test::CaseName());

struct FloatCase {
    const char* name;
    const char* text;
    // The character accepted as decimal separator besides the point: with ',' both "2,5" and "2.5"
    // are read, with '.' only the second.
    char separator;
    bool ok;
    double value = 0;
};

class ParseFloatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(ParseFloatTest, TakesOrRefuses) {
    const FloatCase& c = GetParam();
    double out = -77;
    // ASSERT stops the case on a wrong verdict, so the value below is compared only when the
    // parser has set it. For a refused text nothing is asked of the output here, unlike in the
    // integer and decimal tests.
    ASSERT_EQ(ParseFloat(c.text, c.separator, out), c.ok);
    if (!c.ok) return;
    // NaN is not equal to itself, so EXPECT_EQ would fail even for a right result.
    if (std::isnan(c.value))
        EXPECT_TRUE(std::isnan(out));
    else
        EXPECT_EQ(out, c.value); // the nearest double, exactly
}

// Infinity is taken when it is spelled out, but a number too large for a double, such as 1e999, is
// refused and not turned into infinity.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFloatTest,
    testing::Values(FloatCase{"point", "2.5", '.', true, 2.5}, FloatCase{"plus", "+2.5", '.', true, 2.5},
                    FloatCase{"minus", "-0.1", '.', true, -0.1},
                    FloatCase{"comma_separator", "2,5", ',', true, 2.5},
                    FloatCase{"point_with_comma_separator", "2.5", ',', true, 2.5},
                    FloatCase{"comma_without_separator", "2,5", '.', false},
                    FloatCase{"exponent", "1E20", '.', true, 1e20},
                    FloatCase{"negative_exponent", "-1e-5", '.', true, -1e-5},
                    FloatCase{"comma_and_exponent", "1,5E3", ',', true, 1500},
                    FloatCase{"infinity", "inf", '.', true, std::numeric_limits<double>::infinity()},
                    FloatCase{"nan", "NAN", '.', true, std::numeric_limits<double>::quiet_NaN()},
                    FloatCase{"too_large", "1e999", '.', false}, FloatCase{"two_points", "1.2.3", '.', false},
                    FloatCase{"blank_before", " 1", '.', false}, FloatCase{"letters_after", "1x", '.', false},
                    FloatCase{"empty", "", '.', false}, FloatCase{"plus_alone", "+", '.', false}),
    tabwell::test::CaseName());

// The expected value is the number in units of 10^-scale: "12.345" at scale 3 is 12345, and
// "-12.3" at scale 3 is -12300. The excess setting decides whether non-zero digits past the scale
// are refused or rounded away; zeros there are accepted even under Refuse.
struct DecimalCase {
    const char* name;
    const char* text;
    int scale;
    ExcessDecimals excess;
    char separator;
    bool ok;
    int64_t value = 0;
};

constexpr auto kRefuse = ExcessDecimals::Refuse;
constexpr auto kRound = ExcessDecimals::Round;

class ParseDecimalTest : public testing::TestWithParam<DecimalCase> {};

TEST_P(ParseDecimalTest, TakesOrRefuses) {
    const DecimalCase& c = GetParam();
    int64_t out = -77;
    EXPECT_EQ(ParseDecimal(c.text, c.scale, c.excess, c.separator, out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : -77) << "a refused text leaves the output alone";
}

// Rounding looks at the first digit past the scale only: at scale 4, 2.50005 has a 5 there and
// gives 25001, while 2.500049 has a 4 and gives 25000. It acts on the magnitude, so -0.5 at scale
// 0 becomes -1. The range is checked after rounding: 922337203685477.58065 rounds up to exactly
// INT64_MAX, 922337203685477.58075 goes one past it and is refused, and the same digits with a
// minus sign land on INT64_MIN. Characters past the scale must still be digits, so "1.2x" is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDecimalTest,
    testing::Values(
        DecimalCase{"at_scale", "12.345", 3, kRefuse, '.', true, 12345},
        DecimalCase{"below_scale", "-12.3", 3, kRefuse, '.', true, -12300},
        DecimalCase{"whole", "12", 2, kRefuse, '.', true, 1200},
        DecimalCase{"point_first", ".5", 1, kRefuse, '.', true, 5},
        DecimalCase{"point_last", "5.", 1, kRefuse, '.', true, 50},
        DecimalCase{"plus", "+1.5", 1, kRefuse, '.', true, 15},
        DecimalCase{"zeros_past_scale", "1.2300000", 2, kRefuse, '.', true, 123},
        DecimalCase{"digit_past_scale_refused", "2.50005", 4, kRefuse, '.', false},
        DecimalCase{"digit_past_scale_rounds_up", "2.50005", 4, kRound, '.', true, 25001},
        DecimalCase{"digit_past_scale_rounds_down", "2.50004", 4, kRound, '.', true, 25000},
        DecimalCase{"only_the_first_digit_past_counts", "2.500049", 4, kRound, '.', true, 25000},
        DecimalCase{"half_away_from_zero", "-0.5", 0, kRound, '.', true, -1},
        DecimalCase{"round_needs_digits", "1.2x", 0, kRound, '.', false},
        DecimalCase{"comma_separator", "1,5", 1, kRefuse, ',', true, 15},
        DecimalCase{"point_with_comma_separator", "1.5", 1, kRefuse, ',', true, 15},
        DecimalCase{"comma_without_separator", "1,5", 1, kRefuse, '.', false},
        DecimalCase{"two_points", "1,5.2", 2, kRefuse, ',', false},
        DecimalCase{"point_alone", ".", 2, kRefuse, '.', false},
        DecimalCase{"empty", "", 2, kRefuse, '.', false},
        DecimalCase{"sign_alone", "-", 2, kRefuse, '.', false},
        DecimalCase{"two_signs", "+-1", 2, kRefuse, '.', false},
        DecimalCase{"blank_before", " 1", 2, kRefuse, '.', false},
        DecimalCase{"exponent", "1e3", 2, kRefuse, '.', false},
        DecimalCase{"scale_18", "9.223372036854775807", 18, kRefuse, '.', true, INT64_MAX},
        DecimalCase{"scale_18_too_large", "10", 18, kRefuse, '.', false},
        DecimalCase{"smallest_step", "0.000000000000000001", 18, kRefuse, '.', true, 1},
        DecimalCase{"top", "922337203685477.5807", 4, kRefuse, '.', true, INT64_MAX},
        DecimalCase{"past_top", "922337203685477.5808", 4, kRefuse, '.', false},
        DecimalCase{"bottom", "-922337203685477.5808", 4, kRefuse, '.', true, INT64_MIN},
        DecimalCase{"past_bottom", "-922337203685477.5809", 4, kRefuse, '.', false},
        DecimalCase{"rounds_to_top", "922337203685477.58065", 4, kRound, '.', true, INT64_MAX},
        DecimalCase{"rounds_past_top", "922337203685477.58075", 4, kRound, '.', false},
        DecimalCase{"rounds_to_bottom", "-922337203685477.58075", 4, kRound, '.', true, INT64_MIN},
        DecimalCase{"many_leading_zeros", "000000000000000000000000000001", 0, kRefuse, '.', true, 1},
        DecimalCase{"far_past_64_bits", "123456789012345678901234567890", 0, kRound, '.', false}),
    tabwell::test::CaseName());

// A double's text is printf's "%.15G" with the exponent as "E20" / "E-5":
// the common numbers take a quicker way there than the general one, which
// must give the same text to the digit. Checked against glibc's printf over
// decimals of every length and scale (that quicker way's numbers, ties of
// the 15th digit among them) and over doubles of random bits.
std::string PrintfForm(double v) {
    // The longest results have about 22 characters, such as -1.79769313486232E+308, so 64 bytes
    // are ample.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15G", v);
    std::string s = buf;
    const size_t e = s.find('E');
    if (e == std::string::npos) return s;
    std::string exponent = s.substr(e + 1);
    const bool negative = exponent[0] == '-';
    exponent.erase(0, 1); // the sign
    // printf writes at least two exponent digits, so "E-05" has to become "E-5". The min keeps the
    // last digit should all of them be zeros, where find_first_not_of returns npos.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return s.substr(0, e) + "E" + (negative ? "-" : "") + exponent;
}

std::string DoubleText(double v) {
    char buf[NumberTextBytes];
    // The string's extent comes from PutDouble's result, so the buffer needs no terminating zero.
    return std::string(buf, PutDouble(buf, v, '.'));
}

TEST(DoubleText, IsPrintfsFifteenDigitForm) {
    // The seed is fixed and the engine's sequence is laid down by the standard, so a failing value
    // turns up again on the next run.
    std::mt19937_64 random(20261217);
    // Chosen values around the switch between plain and exponent form, where 999999999999999 and
    // 1e-4 are still plain and 1e15 and 1e-5 are not, together with values needing more than 15
    // digits and the smallest and largest doubles.
    std::vector<double> values = {0.1 + 0.2,
                                  1e15,
                                  999999999999999.0,
                                  99999999999999.95,
                                  0.30000000000000004,
                                  1e-4,
                                  0.99999999999999994,
                                  1e-5,
                                  123456789012345.6,
                                  5e-324,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  0.5,
                                  2.5,
                                  1234.5};
    for (int i = 0; i < 50000; ++i) {
        // m * 10^-d with m of 1 to 17 digits: every length the quicker way
        // takes and the lengths just past it.
        const int digits = 1 + static_cast<int>(random() % 17);
        // m lies below 10^digits, so it can also be shorter than that, or 0. Up to 17 digits go
        // past 2^53, where the conversion to double below already rounds.
        uint64_t m = random() % static_cast<uint64_t>(std::pow(10.0, digits));
        // The scale runs from 0 to 22, and 10^22 is the largest power of ten that a double holds
        // exactly, so the division rounds only once for an m that is exact itself.
        const int scale = static_cast<int>(random() % 23);
        values.push_back(static_cast<double>(m) / std::pow(10.0, scale));
        double bits;
        const uint64_t r = random();
        // Copying the bytes reinterprets the 64 random bits as a double without breaking the
        // aliasing rules. Infinities and NaNs are left out, since the comparison is about finite
        // numbers.
        std::memcpy(&bits, &r, sizeof bits);
        if (std::isfinite(bits)) values.push_back(bits);
    }
    int wrong = 0;
    // Each value is tried with both signs, which brings in negative zero when m is 0. The counter
    // rises only on a mismatch, because && skips it otherwise, and only the first five are
    // printed; the check after the loop reports the full count.
    for (double v : values)
        for (double signed_v : {v, -v})
            if (DoubleText(signed_v) != PrintfForm(signed_v) && ++wrong <= 5)
                ADD_FAILURE() << testing::PrintToString(signed_v) << ": " << DoubleText(signed_v)
                              << " instead of " << PrintfForm(signed_v);
    EXPECT_EQ(wrong, 0);
}

} // namespace
