// Text forms, conversions, parameter markers and settings files: no database needed.
#include <gtest/gtest.h>

#include "base/Errors.h"
#include "base/IniFile.h"
#include "base/Strings.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"
#include "values/Params.h"
#include "values/Variant.h"

using namespace tabwell;

namespace {

// Checks how variants become text, how values are converted to a field's type or refused, how
// binary fields take hexadecimal digits, how parameter markers are found and keep their values,
// and how settings files are read. The larger groups are tables: a struct holds input and expected
// result, one parameterised test runs each row, and the rows follow it. Format settings for the
// text forms are built by hand, so those results do not hang on the locale of the machine. Each
// test makes its own objects, so the order of the tests does not matter.
FormatSettings IsoSettings() {
    FormatSettings fs;
    fs.DecimalSeparator = '.';
    fs.ShortDateFormat = "%Y/%m/%d";
    fs.LongTimeFormat = "%H:%M:%S";
    return fs;
}

struct TextCase {
    const char* name;
    Variant value;
    // Replaces the decimal separator alone; the date and time patterns stay those of IsoSettings
    // for every row.
    char separator;
    const char* expected;
};

class TextFormTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextFormTest, GivesTheSystemText) {
    FormatSettings fs = IsoSettings();
    fs.DecimalSeparator = GetParam().separator;
    EXPECT_EQ(VariantToText(GetParam().value, fs), GetParam().expected);
}

// Floats show at most 15 significant digits: 0.1 + 0.2 gives "0.3", and 1e15, which needs 16,
// turns to "1E15" while 123456789012345 stays plain. Currency counts ten-thousandths, so 25000 is
// "2.5" and -5 is "-0.0005". A decimal is a number and its scale, with trailing zeros dropped:
// -1234500 at scale 6 is "-1.2345". The large integer is 2^53 + 1, which a detour through double
// would change. INT64_MIN has no positive counterpart, so its sign cannot simply be negated away.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextFormTest,
    testing::Values(
        TextCase{"null", Variant::Null(), '.', ""},
        TextCase{"empty_string", Variant::FromString(""), '.', ""},
        TextCase{"string_keeps_blanks", Variant::FromString("AB   "), '.', "AB   "},
        TextCase{"negative_integer", Variant::FromInteger(-42), '.', "-42"},
        TextCase{"large_integer_no_grouping", Variant::FromLargeInt(9007199254740993LL), '.',
                 "9007199254740993"},
        TextCase{"float_tenth", Variant::FromFloat(0.1), '.', "0.1"},
        TextCase{"float_comma_separator", Variant::FromFloat(2.5), ',', "2,5"},
        TextCase{"float_big_exponent", Variant::FromFloat(1e20), '.', "1E20"},
        TextCase{"float_sixteen_digits", Variant::FromFloat(1e15), '.', "1E15"},
        TextCase{"float_fifteen_digits", Variant::FromFloat(123456789012345.0), '.', "123456789012345"},
        TextCase{"float_small", Variant::FromFloat(0.00001), '.', "1E-5"},
        TextCase{"float_not_so_small", Variant::FromFloat(0.0001), '.', "0.0001"},
        TextCase{"float_rounds_to_15", Variant::FromFloat(0.1 + 0.2), '.', "0.3"},
        TextCase{"fixed_trailing_zero", Variant::FromCurrency(25000), '.', "2.5"},
        TextCase{"fixed_whole", Variant::FromCurrency(30000), '.', "3"},
        TextCase{"fixed_negative_small", Variant::FromCurrency(-5), '.', "-0.0005"},
        TextCase{"fixed_separator", Variant::FromCurrency(12345), ',', "1,2345"},
        TextCase{"decimal_zero", Variant::FromDecimal({0, 6}), '.', "0"},
        TextCase{"decimal_scale", Variant::FromDecimal({-1234500, 6}), '.', "-1.2345"},
        TextCase{"decimal_min", Variant::FromDecimal({INT64_MIN, 0}), '.', "-9223372036854775808"},
        TextCase{"date", Variant::FromDate(EncodeDate(2026, 12, 15)), '.', "2026/12/15"},
        TextCase{"time", Variant::FromTime(EncodeTime(13, 5, 9, 1234)), '.', "13:05:09"},
        TextCase{"timestamp_midnight_is_date", Variant::FromTimeStamp({EncodeDate(2024, 2, 29), 0}), '.',
                 "2024/02/29"},
        TextCase{"timestamp_with_time",
                 Variant::FromTimeStamp({EncodeDate(1999, 1, 2), EncodeTime(0, 0, 1, 0)}), '.',
                 "1999/01/02 00:00:01"}),
    tabwell::test::CaseName());

TEST(Calendar, DayNumbersMatchTheEngine) {
    // The engine counts days from 1858-11-17.
    EXPECT_EQ(EncodeDate(1858, 11, 17), 0);
    EXPECT_EQ(EncodeDate(1970, 1, 1), 40587);
    // Goes from number to date and back. The negative numbers are days before day 0, where
    // calendar arithmetic that rounds toward zero would slip by a day.
    for (int32_t d : {-1000000, -1, 0, 1, 40587, 58000, 2000000}) {
        int y, m, day;
        DecodeDate(d, y, m, day);
        EXPECT_EQ(EncodeDate(y, m, day), d);
    }
}

struct ConvertCase {
    const char* name;
    FieldType type;
    // Matters for the Fixed and Decimal rows; the others leave it at 0.
    int scale;
    Variant input;
    bool ok;
    // Left empty in the refused rows, where the test compares the error's text instead.
    Variant expected;
};

class ConvertTest : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, ConvertsOrRefuses) {
    FieldDef def;
    def.Name = "F";
    def.DataType = GetParam().type;
    def.Scale = GetParam().scale;
    if (GetParam().ok) {
        EXPECT_EQ(ConvertToField(def, GetParam().input), GetParam().expected);
    } else {
        // The whole message is compared, so it must name the field and be the same for unreadable
        // text, an overflow and an impossible date.
        EXPECT_EQ(test::ErrorOf<TabwellError>([&] { ConvertToField(def, GetParam().input); }),
                  "Invalid value for field 'F'");
    }
}

// Rounding and range at work: "2.50005" at scale 4 is 25000.5 and rounds up to 25001, while
// currency 12345 (1.2345) becomes 123 at scale 2. 40000 exceeds the Smallint maximum of 32767.
// "12a" is refused whole rather than read as 12. A timestamp gives up its time part to become a
// date, and null passes through whatever the field's type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertTest,
    testing::Values(
        ConvertCase{"text_to_integer", FieldType::Integer, 0, Variant::FromString("12"), true,
                    Variant::FromInteger(12)},
        ConvertCase{"bad_text_to_integer", FieldType::Integer, 0, Variant::FromString("12a"), false, {}},
        ConvertCase{"smallint_overflow", FieldType::Smallint, 0, Variant::FromInteger(40000), false, {}},
        ConvertCase{"text_to_fixed_rounds", FieldType::Fixed, 4, Variant::FromString("2.50005"), true,
                    Variant::FromCurrency(25001)},
        ConvertCase{"float_to_fixed", FieldType::Fixed, 4, Variant::FromFloat(1.25), true,
                    Variant::FromCurrency(12500)},
        ConvertCase{"currency_to_decimal", FieldType::Decimal, 2, Variant::FromCurrency(12345), true,
                    Variant::FromDecimal({123, 2})},
        ConvertCase{"integer_to_string", FieldType::String, 0, Variant::FromInteger(7), true,
                    Variant::FromString("7")},
        ConvertCase{"iso_text_to_date", FieldType::Date, 0, Variant::FromString("2026-02-28"), true,
                    Variant::FromDate(EncodeDate(2026, 2, 28))},
        ConvertCase{"impossible_date", FieldType::Date, 0, Variant::FromString("2026-02-30"), false, {}},
        ConvertCase{"timestamp_to_date", FieldType::Date, 0, Variant::FromTimeStamp({100, 5}), true,
                    Variant::FromDate(100)},
        ConvertCase{"null_stays_null", FieldType::Integer, 0, Variant::Null(), true, Variant::Null()}),
    tabwell::test::CaseName());

struct HexCase {
    const char* name;
    const char* typed;
    bool ok;
    std::string bytes; // what the field holds after it, when taken
    const char* shown;
};

class OctetsTextTest : public testing::TestWithParam<HexCase> {};

// An OCTETS field shows its bytes as upper-case hexadecimal digits and takes
// typed text in that form: while edited and once posted alike.
TEST_P(OctetsTextTest, ShowsAndTakesHexadecimal) {
    const HexCase& c = GetParam();
    TClientDataSet ds("ClientDataSet1");
    FieldDef d = test::Def("UUID", FieldType::String, 4);
    d.Octets = d.FixedChar = true;
    // The length 4 is given because the text holds a zero byte, at which a plain C string would
    // end. The last byte is a blank, which must show as "20" and not be trimmed like the padding
    // of a CHAR value.
    test::FillTable(ds, {d}, {{Variant::FromString(std::string("\xff\0\x10 ", 4))}});
    ds.First();
    EXPECT_EQ(ds.Fields(0).AsString(), "FF001020");
    ds.Edit();
    std::string err = test::ErrorOf<ValueError>([&] { ds.Fields(0).SetAsString(c.typed); });
    // A refused text ends the test here, with the dataset still in its edit and nothing posted.
    if (!c.ok) {
        EXPECT_EQ(err, std::string("'") + c.typed + "' is not a valid hexadecimal value for field 'UUID'");
        return;
    }
    // ErrorOf gives this text when the call threw nothing.
    EXPECT_EQ(err, "(no error)");
    EXPECT_EQ(ds.Fields(0).AsString(), c.shown);
    ds.Post();
    // AsVariant gives the raw bytes where AsString gives digits. "7f80fe" must be held as three
    // bytes, not padded to the field's size of four, and show as "7F80FE".
    EXPECT_EQ(ds.Fields(0).AsVariant().str(), c.bytes);
    EXPECT_EQ(ds.Fields(0).AsString(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OctetsTextTest,
    testing::Values(HexCase{"upper", "0001ABFF", true, std::string("\0\x01\xab\xff", 4), "0001ABFF"},
                    HexCase{"lower", "7f80fe", true, "\x7f\x80\xfe", "7F80FE"},
                    HexCase{"empty", "", true, "", ""}, HexCase{"odd_digits", "ABC", false, "", ""},
                    HexCase{"not_a_digit", "0G", false, "", ""},
                    HexCase{"blank_between", "00 FF", false, "", ""}),
    tabwell::test::CaseName());

struct MarkerCase {
    const char* name;
    const char* text;
    const char* sql;
    // In the order of the "?" marks in the resulting SQL, so that values can be bound by position.
    std::vector<std::string> names;
};

class MarkerTest : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerTest, FindsMarkers) {
    auto p = ParseParamMarkers(GetParam().text);
    EXPECT_EQ(p.Sql, GetParam().sql);
    EXPECT_EQ(p.Names, GetParam().names);
}

// A name ends at a comma, semicolon, closing bracket, blank, carriage return or line feed, and
// that character stays in the SQL. Colons within single quotes, double quotes or backquotes are
// plain text, also after a doubled quote: ":no" in 'it''s :no' is no parameter. A doubled colon
// stands for one literal colon, so "a::b" becomes "a:b" and yields no name.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerTest,
    testing::Values(
        MarkerCase{"none", "SELECT 1 FROM T", "SELECT 1 FROM T", {}},
        MarkerCase{"one", "WHERE A = :X", "WHERE A = ?", {"X"}},
        MarkerCase{"ends_at_each_delimiter",
                   "(:A,:B;:C):D\r:E\n:F G",
                   "(?,?;?)?\r?\n? G",
                   {"A", "B", "C", "D", "E", "F"}},
        MarkerCase{"time_literal_in_quotes", "WHERE T = '12:30'", "WHERE T = '12:30'", {}},
        MarkerCase{"double_quotes_and_backquotes", "\"a:b\" `c:d` :P", "\"a:b\" `c:d` ?", {"P"}},
        MarkerCase{"doubled_colon", "SELECT a::b", "SELECT a:b", {}},
        MarkerCase{"doubled_quote_inside", "'it''s :no' :yes", "'it''s :no' ?", {"yes"}},
        MarkerCase{
            "discount_lines",
            "UPDATE PRODUCT SET ADV_MON_DIS_YN = :ADV_MON_DIS_YN \n , ADV_MON_DIS = :ADV_MON_DIS \n WHERE "
            "PROD_ID = :PROD_ID \n",
            "UPDATE PRODUCT SET ADV_MON_DIS_YN = ? \n , ADV_MON_DIS = ? \n WHERE PROD_ID = ? \n",
            {"ADV_MON_DIS_YN", "ADV_MON_DIS", "PROD_ID"}}),
    tabwell::test::CaseName());

TEST(Params, NewTextKeepsValuesOfSameNamesAndCaseIsIgnored) {
    TParams params("SQLQuery1");
    params.ParseFrom("A = :X AND B = :Y");
    params.ParamByName("x").SetValue(Variant::FromInteger(5));
    // The second text still names X, so its value 5 and its type stay; Y is gone, and asking for
    // it reports the name given to the TParams object.
    params.ParseFrom("C = :X");
    ASSERT_EQ(params.Count(), 1u);
    EXPECT_EQ(params[0].Value, Variant::FromInteger(5));
    EXPECT_EQ(params[0].DataType, Variant::Kind::Integer);
    EXPECT_EQ(test::ErrorOf<TabwellError>([&] { params.ParamByName("Y"); }),
              "SQLQuery1: Parameter 'Y' not found");
}

// A parameter takes its type from the values set. Null brings none, so it neither gives a type to
// a new parameter nor takes away the String type set before it.
TEST(Params, NullLeavesAnUntypedParameterUntyped) {
    TParam p;
    p.SetValue(Variant::Null());
    EXPECT_EQ(p.DataType, Variant::Kind::Null);
    p.SetValue(Variant::FromString("a"));
    EXPECT_EQ(p.DataType, Variant::Kind::String);
    p.SetValue(Variant::Null());
    EXPECT_EQ(p.DataType, Variant::Kind::String);
}

TEST(IniFile, SectionsKeysAndOddLines) {
    // Holds a section twice in different case, a key twice, blanks around key and value, a line
    // without "=", and a key of bytes that are not plain text.
    std::string text = "; comment\n[larvex]\n Database = srv:/db.fdb \nno equals line\n\n[Other]\nX=1\n"
                       "[LARVEX]\nUser_Name=SYSDBA\nDatabase=second\n\x01\xff=bin\n";
    IniFile ini = IniFile::Parse(text);
    EXPECT_TRUE(ini.HasSection("Larvex"));
    // The first value wins: "second" from the later [LARVEX] does not replace it. Section and key
    // are found whatever their case.
    EXPECT_EQ(ini.ReadString("Larvex", "DATABASE"), "srv:/db.fdb");
    auto lines = ini.SectionLines("Larvex");
    // Four needs both spellings of the section joined, as the first holds one assignment and the
    // second three. The count is a lower bound, so the test leaves open whether the line without
    // "=" is kept.
    ASSERT_GE(lines.size(), 4u);
    // Lines come back with the blanks around key, "=" and value removed, which lets
    // TStringList::Values find the key in them.
    EXPECT_EQ(lines[0], "Database=srv:/db.fdb");
    TStringList l;
    l.Lines = lines;
    EXPECT_EQ(l.Values("database"), "srv:/db.fdb");
    // A missing name gives an empty text, not an error.
    EXPECT_EQ(l.Values("missing"), "");
}

} // namespace
