// Text forms per locale: what a value shows and that the text reads back to
// the same value, under the locales the operators use.
#include <gtest/gtest.h>

#include "support/Locales.h"
#include "table/ClientDataSet.h"
#include "values/TextForm.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

struct LocaleCase {
    const char* name;
    const char* locale;
    FieldType type;
    bool single; // FLOAT rather than DOUBLE PRECISION
    Variant value;
    const char* text;
    bool readsBack = true;
};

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
    if (c.readsBack) EXPECT_EQ(ConvertToField(def, Variant::FromString(text)), c.value) << text;
}

const Variant k1960 = Variant::FromDate(EncodeDate(1960, 5, 1));
const Variant k1999 = Variant::FromDate(EncodeDate(1999, 12, 31));
const Variant kAfternoon = Variant::FromTime(EncodeTime(13, 14, 15, 0));
const Variant kMorning = Variant::FromTime(EncodeTime(9, 5, 7, 0));
const Variant kStamp = Variant::FromTimeStamp({EncodeDate(1960, 5, 1), EncodeTime(13, 14, 15, 0)});
const Variant kMidnight = Variant::FromTimeStamp({EncodeDate(2060, 5, 1), 0});
const Variant kFraction = Variant::FromTimeStamp({EncodeDate(2024, 2, 29), EncodeTime(10, 0, 5, 5000)});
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
        LocaleCase{"de_float_single", "de_DE.UTF-8", FieldType::Float, true, kTenth, "0,1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextFormLocale, IsoTextReadsBackInAnyLocale) {
    ScopedLocale locale("zh_TW.UTF-8");
    ASSERT_TRUE(locale.ok());
    FieldDef d;
    d.Name = "TS";
    d.DataType = FieldType::TimeStamp;
    EXPECT_EQ(ConvertToField(d, Variant::FromString("1960-05-01 13:14:15.5")),
              Variant::FromTimeStamp({EncodeDate(1960, 5, 1), EncodeTime(13, 14, 15, 5000)}));
    EXPECT_THROW(ConvertToField(d, Variant::FromString("1960/13/1")), std::exception);
}

TEST(TextFormLocale, ScopedLocaleRestoresTheSettings) {
    const FormatSettings before = CurrentFormatSettings();
    {
        ScopedLocale locale("zh_TW.UTF-8");
        ASSERT_TRUE(locale.ok());
        EXPECT_NE(CurrentFormatSettings().ShortDateFormat, before.ShortDateFormat);
    }
    EXPECT_EQ(CurrentFormatSettings().ShortDateFormat, before.ShortDateFormat);
    EXPECT_EQ(CurrentFormatSettings().LongTimeFormat, before.LongTimeFormat);
}

} // namespace
