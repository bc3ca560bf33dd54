// Text forms per locale: what a value shows and that the text reads back to
// the same value, under the locales the operators use.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "support/CaseName.h"
#include "support/Locales.h"
#include "table/ClientDataSet.h"
#include "values/TextForm.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Checks the text AppendValueText writes for a value under a chosen locale, and that
// ConvertToField turns this text back into an equal value. Every LocaleCase runs through one
// parameterised test, which switches the locale with ScopedLocale first and takes
// CurrentFormatSettings after it, since the settings follow the locale. The cases come from a
// written-out list and from ClockCases, which crosses clock times with 12-hour locales. Two plain
// tests then cover ISO text under another locale and the return of the old settings. A locale that
// cannot be made fails its test rather than skipping it.
struct LocaleCase {
    std::string name;
    const char* locale;
    FieldType type;
    bool single; // FLOAT rather than DOUBLE PRECISION
    Variant value;
    std::string text;
    // False where the text drops part of the value, as when 10:00:05 and a half second shows as
    // "10:00:05". Rows that leave it out read back.
    bool readsBack = true;
};

// Failures name the row rather than dumping its bytes.
void PrintTo(const LocaleCase& c, std::ostream* os) {
    *os << c.name;
}

// A decimal field takes its scale from the value itself, so "-0.12345" read back at scale 6
// becomes -123450 again and compares equal to the original.
FieldDef Def(const LocaleCase& c) {
    FieldDef d;
    d.Name = "F";
    d.DataType = c.type;
    d.SinglePrecision = c.single;
    if (c.type == FieldType::Decimal) d.Scale = c.value.scale();
    return d;
}

class TextFormLocaleTest : public testing::TestWithParam<LocaleCase> {};

TEST_P(TextFormLocaleTest, ShowsTheLocaleFormAndReadsBack) {
    const LocaleCase& c = GetParam();
    ScopedLocale locale(c.locale);
    ASSERT_TRUE(locale.ok()) << "locale " << c.locale << " could not be made";
    const FieldDef def = Def(c);
    std::string text;
    AppendValueText(text, def, c.value, CurrentFormatSettings());
    EXPECT_EQ(text, c.text);
    // ConvertToField is handed no settings, so the scoped locale must still be in force here: 1
    // May is "5/1/1960" in en_US but "1/5/1960" in hi_IN.
    if (c.readsBack) EXPECT_EQ(ConvertToField(def, Variant::FromString(text)), c.value) << text;
}

// Together with kMidnight in 2060 this pins the century: with a two-digit year both would show
// "60" and could not both read back.
const Variant k1960 = Variant::FromDate(EncodeDate(1960, 5, 1));
const Variant k1999 = Variant::FromDate(EncodeDate(1999, 12, 31));
const Variant kAfternoon = Variant::FromTime(EncodeTime(13, 14, 15, 0));
const Variant kMorning = Variant::FromTime(EncodeTime(9, 5, 7, 0));
const Variant kStamp = Variant::FromTimeStamp({EncodeDate(1960, 5, 1), EncodeTime(13, 14, 15, 0)});
const Variant kMidnight = Variant::FromTimeStamp({EncodeDate(2060, 5, 1), 0});
// The last argument of EncodeTime counts ten-thousandths of a second, so 5000 is half a second.
const Variant kFraction = Variant::FromTimeStamp({EncodeDate(2024, 2, 29), EncodeTime(10, 0, 5, 5000)});
// The nearest float to 0.1, widened to double. A single-precision field must show it as "0.1" and
// still read back this same value. A double field shows 0.100000001490116, whose 15 digits are too
// few to give the value back.
const Variant kTenth = Variant::FromFloat(static_cast<double>(0.1f));

INSTANTIATE_TEST_SUITE_P(
    Cases, TextFormLocaleTest,
    testing::Values(
        // C and POSIX: ISO 8601.
        LocaleCase{"c_date", "C.UTF-8", FieldType::Date, false, k1960, "1960-05-01"},
        LocaleCase{"c_date_century", "C.UTF-8", FieldType::Date, false, k1999, "1999-12-31"},
        LocaleCase{"c_time", "C.UTF-8", FieldType::Time, false, kAfternoon, "13:14:15"},
        LocaleCase{"c_timestamp", "C.UTF-8", FieldType::TimeStamp, false, kStamp, "1960-05-01 13:14:15"},
        LocaleCase{"c_timestamp_midnight", "C.UTF-8", FieldType::TimeStamp, false, kMidnight, "2060-05-01"},
        // Fractions of a second are not shown (the time form never had them).
        LocaleCase{"c_timestamp_fraction", "C.UTF-8", FieldType::TimeStamp, false, kFraction,
                   "2024-02-29 10:00:05", false},
        LocaleCase{"c_float_single", "C.UTF-8", FieldType::Float, true, kTenth, "0.1"},
        LocaleCase{"c_float_single_big", "C.UTF-8", FieldType::Float, true,
                   Variant::FromFloat(static_cast<double>(1e20f)), "1E20"},
        LocaleCase{"c_float_single_small", "C.UTF-8", FieldType::Float, true,
                   Variant::FromFloat(static_cast<double>(1.5e-7f)), "1.5E-7"},
        LocaleCase{"c_double", "C.UTF-8", FieldType::Float, false, Variant::FromFloat(0.1), "0.1"},
        LocaleCase{"c_double_of_single", "C.UTF-8", FieldType::Float, false, kTenth, "0.100000001490116",
                   false},
        LocaleCase{"c_decimal", "C.UTF-8", FieldType::Decimal, false, Variant::FromDecimal({-123450, 6}),
                   "-0.12345"},
        // Traditional Chinese: Qt's short date (year/month/day) and the time with its day period.
        LocaleCase{"zh_date", "zh_TW.UTF-8", FieldType::Date, false, k1960, "1960/5/1"},
        LocaleCase{"zh_date_century", "zh_TW.UTF-8", FieldType::Date, false, k1999, "1999/12/31"},
        LocaleCase{"zh_time_afternoon", "zh_TW.UTF-8", FieldType::Time, false, kAfternoon, "下午1:14:15"},
        LocaleCase{"zh_time_morning", "zh_TW.UTF-8", FieldType::Time, false, kMorning, "上午9:05:07"},
        LocaleCase{"zh_timestamp", "zh_TW.UTF-8", FieldType::TimeStamp, false, kStamp,
                   "1960/5/1 下午1:14:15"},
        LocaleCase{"zh_timestamp_midnight", "zh_TW.UTF-8", FieldType::TimeStamp, false, kMidnight,
                   "2060/5/1"},
        LocaleCase{"zh_float_single", "zh_TW.UTF-8", FieldType::Float, true, kTenth, "0.1"},
        // A locale whose short date has a two-digit year gets four, and its comma.
        LocaleCase{"de_date_four_digit_year", "de_DE.UTF-8", FieldType::Date, false, k1960, "01.05.1960"},
        LocaleCase{"en_date_four_digit_year", "en_US.UTF-8", FieldType::Date, false, k1999, "12/31/1999"},
        LocaleCase{"de_float_single", "de_DE.UTF-8", FieldType::Float, true, kTenth, "0,1"}),
    tabwell::test::CaseName());

// 12-hour locales: the day period once, and the hour 12 on both sides of it
// (12:00:00 AM is midnight, 12:00:00 PM noon). Each clock time shows as a TIME
// and as a TIMESTAMP of 1960-05-01 (whose midnight shows the date alone).
struct ClockRow {
    // Starts the names of the row's cases, which must differ from those of the other rows because
    // GoogleTest wants unique names within a suite.
    const char* tag;
    const char* locale;
    const char* date;                 // 1960-05-01
    std::array<const char*, 5> times; // the times of kClock
};

// Hour, minute and second. ClockCases pairs these with ClockRow::times by index, so a time added
// or moved here needs the same change in every row, and both array sizes must agree.
constexpr std::array<std::array<int, 3>, 5> kClock{
    {{0, 0, 0}, {0, 30, 0}, {12, 0, 0}, {12, 30, 0}, {13, 14, 15}}};

// Midnight and noon differ in their text by the day period alone, so reading back fails if it is
// ignored or if 12 AM is taken as hour 12. The period stands before the hour in Korean and after
// the time in the other rows.
const ClockRow kClockRows[] = {
    {"en",
     "en_US.UTF-8",
     "5/1/1960",
     {"12:00:00 AM", "12:30:00 AM", "12:00:00 PM", "12:30:00 PM", "1:14:15 PM"}},
    {"hi",
     "hi_IN.UTF-8",
     "1/5/1960",
     {"12:00:00 am", "12:30:00 am", "12:00:00 pm", "12:30:00 pm", "1:14:15 pm"}},
    {"ko",
     "ko_KR.UTF-8",
     "1960. 5. 1.",
     {"오전 12시 0분 0초", "오전 12시 30분 0초", "오후 12시 0분 0초", "오후 12시 30분 0초",
      "오후 1시 14분 15초"}},
    // The short date carries right-to-left marks.
    {"ar",
     "ar_SA.UTF-8",
     "1\u200f/5\u200f/1960",
     {"12:00:00 ص", "12:30:00 ص", "12:00:00 م", "12:30:00 م", "1:14:15 م"}},
};

// Makes two cases for each pair of locale and clock time: 4 rows by 5 times by 2 types gives 40.
std::vector<LocaleCase> ClockCases() {
    std::vector<LocaleCase> out;
    for (const ClockRow& r : kClockRows)
        for (size_t i = 0; i < kClock.size(); ++i) {
            const auto [h, m, s] = kClock[i];
            const uint32_t t = EncodeTime(h, m, s, 0);
            // Hour and minute as one number for the case name: 13:14:15 gives 1314 and so
            // "en_time_1314", half past midnight gives 30. Seconds are left out, so two times of
            // kClock must not share hour and minute.
            const std::string at = std::to_string(h * 100 + m);
            out.push_back({std::string(r.tag) + "_time_" + at, r.locale, FieldType::Time, false,
                           Variant::FromTime(t), r.times[i]});
            // Midnight is expected as "5/1/1960" alone in en_US, the next time as "5/1/1960
            // 12:30:00 AM".
            out.push_back({std::string(r.tag) + "_timestamp_" + at, r.locale, FieldType::TimeStamp, false,
                           Variant::FromTimeStamp({EncodeDate(1960, 5, 1), t}),
                           t == 0 ? std::string(r.date) : std::string(r.date) + " " + r.times[i]});
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(TwelveHour, TextFormLocaleTest, testing::ValuesIn(ClockCases()),
                         tabwell::test::CaseName());

TEST(TextFormLocale, IsoTextReadsBackInAnyLocale) {
    ScopedLocale locale("zh_TW.UTF-8");
    ASSERT_TRUE(locale.ok());
    FieldDef d;
    d.Name = "TS";
    d.DataType = FieldType::TimeStamp;
    // The locale's own form would be "1960/5/1 下午1:14:15". The ISO form is taken as well, and its
    // fraction is kept on reading: .5 becomes 5000.
    EXPECT_EQ(ConvertToField(d, Variant::FromString("1960-05-01 13:14:15.5")),
              Variant::FromTimeStamp({EncodeDate(1960, 5, 1), EncodeTime(13, 14, 15, 5000)}));
    // In the locale's own order of year, month and day this is month 13, which must be refused
    // rather than carried into the next year.
    EXPECT_THROW(ConvertToField(d, Variant::FromString("1960/13/1")), std::exception);
}

TEST(TextFormLocale, ScopedLocaleRestoresTheSettings) {
    const FormatSettings before = CurrentFormatSettings();
    {
        ScopedLocale locale("zh_TW.UTF-8");
        ASSERT_TRUE(locale.ok());
        // Shows that the locale really changed the settings. Without this, the checks after the
        // block would also pass if ScopedLocale did nothing.
        EXPECT_NE(CurrentFormatSettings().ShortDateFormat, before.ShortDateFormat);
    }
    EXPECT_EQ(CurrentFormatSettings().ShortDateFormat, before.ShortDateFormat);
    EXPECT_EQ(CurrentFormatSettings().LongTimeFormat, before.LongTimeFormat);
}

} // namespace
