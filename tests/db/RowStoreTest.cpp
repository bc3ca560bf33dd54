// The row encoding and the chunked row store on their own: every field type's
// edge values through an encoder and a decoder, the checks that keep a
// damaged row from being read, and the store's order under inserts, replaces
// and erases across chunk boundaries.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseName.h"
#include "values/RowStore.h"

namespace tabwell {
namespace {

FieldDef Field(const char* name, FieldType t, int scale = 0) {
    FieldDef d;
    d.Name = name;
    d.DataType = t;
    d.Scale = scale;
    return d;
}

std::string Encode(const std::vector<FieldDef>& fields, const std::vector<Variant>& values) {
    RowEncoder enc(&fields);
    enc.begin();
    for (size_t i = 0; i < values.size(); ++i)
        enc.putVariant(i, values[i]);
    return std::string(enc.finish());
}

struct RoundTripCase {
    const char* name;
    FieldDef field;
    Variant value;
};

class RowRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// Each value is put between two strings, so a wrong width of the value
// shows as a wrong string after it.
TEST_P(RowRoundTripTest, ValueComesBackAsPut) {
    const RoundTripCase& c = GetParam();
    std::vector<FieldDef> fields{Field("A", FieldType::String), c.field, Field("Z", FieldType::String)};
    const std::string row = Encode(
        fields, {Variant::FromString("before"), c.value, Variant::FromString(std::string("af\0ter", 6))});
    ASSERT_TRUE(ValidateRow(fields, row));
    RowDecoder dec(fields, row);
    EXPECT_EQ(dec.isNull(1), c.value.isNull());
    EXPECT_TRUE(dec.value(1) == c.value) << c.name;
    EXPECT_EQ(dec.value(0).str(), "before");
    EXPECT_EQ(dec.value(2).str(), std::string("af\0ter", 6));
}

const RoundTripCase kRoundTrips[] = {
    {"EmptyString", Field("F", FieldType::String), Variant::FromString("")},
    {"LongStringTwoByteLength", Field("F", FieldType::String), Variant::FromString(std::string(300, 'x'))},
    {"Utf8Memo", Field("F", FieldType::Memo), Variant::FromString("茶葉 \xF0\x9F\x8D\xB5")},
    {"BinaryWithZeros", Field("F", FieldType::Binary), Variant::FromString(std::string("\0\xFF\0", 3))},
    {"SmallintMin", Field("F", FieldType::Smallint), Variant::FromInteger(-32768)},
    {"IntegerMax", Field("F", FieldType::Integer), Variant::FromInteger(INT32_MAX)},
    {"IntegerMin", Field("F", FieldType::Integer), Variant::FromInteger(INT32_MIN)},
    {"LargeIntMin", Field("F", FieldType::LargeInt), Variant::FromLargeInt(INT64_MIN)},
    {"LargeIntMax", Field("F", FieldType::LargeInt), Variant::FromLargeInt(INT64_MAX)},
    {"FloatDenormal", Field("F", FieldType::Float),
     Variant::FromFloat(std::numeric_limits<double>::denorm_min())},
    {"FloatMax", Field("F", FieldType::Float), Variant::FromFloat(-DBL_MAX)},
    {"FixedNegative", Field("F", FieldType::Fixed, 2), Variant::FromCurrency(-922337203685477)},
    {"DecimalScale6", Field("F", FieldType::Decimal, 6), Variant::FromDecimal({-123456789012345678, 6})},
    {"DateFirstDay", Field("F", FieldType::Date), Variant::FromDate(-678575)},
    {"TimeLastTick", Field("F", FieldType::Time), Variant::FromTime(863999999)},
    {"TimeStamp", Field("F", FieldType::TimeStamp), Variant::FromTimeStamp({2973483, 863999999})},
    {"BooleanTrue", Field("F", FieldType::Boolean), Variant::FromBoolean(true)},
    {"BooleanFalse", Field("F", FieldType::Boolean), Variant::FromBoolean(false)},
    {"NullInteger", Field("F", FieldType::Integer), Variant::Null()},
    {"NullString", Field("F", FieldType::String), Variant::Null()},
};
INSTANTIATE_TEST_SUITE_P(Types, RowRoundTripTest, testing::ValuesIn(kRoundTrips), test::CaseName());

TEST(RowEncoderTest, FieldsNotPutAreNull) {
    std::vector<FieldDef> fields;
    for (const char* n : {"A", "B", "C", "D", "E", "F", "G", "H", "I"})
        fields.push_back(Field(n, FieldType::Integer));
    RowEncoder enc(&fields);
    enc.begin();
    enc.putInt32(1, 11);
    enc.putInt32(8, 88); // the ninth field: its null bit is in the second byte
    const std::string row(enc.finish());
    ASSERT_TRUE(ValidateRow(fields, row));
    RowDecoder dec(fields, row);
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(dec.isNull(i), i != 1 && i != 8) << i;
    EXPECT_EQ(dec.fixed<int32_t>(1), 11);
    EXPECT_EQ(dec.fixed<int32_t>(8), 88);
    // The encoder is reused: nothing of the first row stays in the second.
    enc.begin();
    enc.putInt32(0, 5);
    dec.reset(enc.finish());
    EXPECT_EQ(dec.fixed<int32_t>(0), 5);
    EXPECT_TRUE(dec.isNull(1));
    EXPECT_TRUE(dec.isNull(8));
}

struct DamagedRowCase {
    const char* name;
    std::string row;
};

class DamagedRowTest : public testing::TestWithParam<DamagedRowCase> {};

// Fields: INTEGER, VARCHAR, BOOLEAN. A good row of them is
// 00 | 07 00 00 00 | 02 'h' 'i' | 01.
TEST_P(DamagedRowTest, IsRefused) {
    std::vector<FieldDef> fields{Field("I", FieldType::Integer), Field("S", FieldType::String),
                                 Field("B", FieldType::Boolean)};
    EXPECT_FALSE(ValidateRow(fields, GetParam().row));
}

const std::string kGoodRow("\x00\x07\x00\x00\x00\x02hi\x01", 9);
const DamagedRowCase kDamaged[] = {
    {"Empty", ""},
    {"CutInTheInteger", kGoodRow.substr(0, 3)},
    {"CutInTheString", kGoodRow.substr(0, 7)},
    {"MissingLastField", kGoodRow.substr(0, 8)},
    {"TrailingByte", kGoodRow + "x"},
    {"NullBitBeyondTheFields", std::string("\x08", 1) + kGoodRow.substr(1)},
    {"LengthBeyondTheRow", std::string("\x00\x07\x00\x00\x00\x7Fhi\x01", 9)},
    {"UnendedLength", std::string("\x00\x07\x00\x00\x00\xFF\xFF", 7)},
};
INSTANTIATE_TEST_SUITE_P(Rows, DamagedRowTest, testing::ValuesIn(kDamaged), test::CaseName());

TEST(DamagedRowTest, TheGoodRowPasses) {
    std::vector<FieldDef> fields{Field("I", FieldType::Integer), Field("S", FieldType::String),
                                 Field("B", FieldType::Boolean)};
    ASSERT_TRUE(ValidateRow(fields, kGoodRow));
    RowDecoder dec(fields, kGoodRow);
    EXPECT_EQ(dec.value(1).str(), "hi");
}

// Rows of a few bytes, of a quarter chunk and more: the store moves to new
// chunks as it fills, and every row written before stays readable where it is.
TEST(RowStoreTest, KeepsOrderAndBytesAcrossChunks) {
    RowStore store;
    std::vector<std::string> expected;
    auto rowOf = [](size_t i) {
        size_t len = i % 97 == 0 ? (1u << 20) + i : i % 13; // some rows over a quarter of a chunk
        return std::string(len, static_cast<char>('a' + i % 26));
    };
    for (size_t i = 0; i < 3000; ++i) {
        expected.push_back(rowOf(i));
        store.append(expected.back());
    }
    std::string_view first = store.row(0), big = store.row(97);
    store.insert(0, "front");
    expected.insert(expected.begin(), "front");
    store.insert(1500, "middle");
    expected.insert(expected.begin() + 1500, "middle");
    store.replace(10, std::string(5000, 'r'));
    expected[10] = std::string(5000, 'r');
    store.erase(2999);
    expected.erase(expected.begin() + 2999);
    store.erase(0);
    expected.erase(expected.begin());
    ASSERT_EQ(store.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(store.row(i), expected[i]) << i;
    // Views taken before later rows were stored still show their bytes.
    EXPECT_EQ(first, rowOf(0));
    EXPECT_EQ(big, rowOf(97));
    EXPECT_GE(store.memoryUsed(), 31u << 20); // the 31 big rows at least
    store.clear();
    EXPECT_EQ(store.size(), 0u);
    EXPECT_EQ(store.memoryUsed(), 0u);
    store.append("again");
    EXPECT_EQ(store.row(0), "again");
}

// A store sharing another's rows reads the same bytes without copying them,
// keeps them when the other is cleared, and neither store's changes show in
// the other, however many chunks the rows span.
TEST(RowStoreTest, SharedRowsStayAsTheyWereAndChangesStayApart) {
    RowStore store;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        // Rows of 40 KB: the 300 span several chunks, the first one small.
        expected.push_back(std::to_string(i) + std::string(40000, static_cast<char>('a' + i % 26)));
        store.append(expected.back());
    }
    RowStore odd = store.share([](size_t i) { return i % 2 == 1; });
    ASSERT_EQ(odd.size(), 150u);
    EXPECT_EQ(odd.row(0).data(), store.row(1).data()) << "the bytes are read where they are, not copied";
    EXPECT_LT(odd.memoryUsed(), size_t{64} * 1024) << "a share holds an index, no chunk of its own";

    // Changes after the share: the source's rows go past its last row, the share's to a chunk of its own.
    store.append("after");
    store.replace(1, "changed in the source");
    odd.replace(1, "changed in the share");
    odd.append("the share's own");
    EXPECT_LT(odd.memoryUsed(), size_t{128} * 1024) << "a row or two added take a small chunk";
    EXPECT_EQ(store.row(1), "changed in the source");
    EXPECT_EQ(store.row(3), expected[3]);
    EXPECT_EQ(store.row(300), "after");
    EXPECT_EQ(odd.row(0), expected[1]) << "the source's change does not show in the share";
    EXPECT_EQ(odd.row(1), "changed in the share");
    EXPECT_EQ(odd.row(150), "the share's own");

    // Every row kept: the index is read where it is too, until either store changes.
    RowStore all = store.share([](size_t) { return true; });
    RowStore again = all.share([](size_t) { return true; });
    EXPECT_EQ(all.memoryUsed(), store.size() * 12) << "no chunk of its own";
    all.replace(0, "changed in all");
    all.erase(2);
    again.insert(0, "inserted in again");
    store.erase(0);
    EXPECT_EQ(all.size(), 300u);
    EXPECT_EQ(all.row(0), "changed in all");
    EXPECT_EQ(all.row(1), "changed in the source");
    EXPECT_EQ(all.row(2), expected[3]);
    EXPECT_EQ(again.size(), 302u);
    EXPECT_EQ(again.row(0), "inserted in again");
    EXPECT_EQ(again.row(1), expected[0]);
    EXPECT_EQ(again.row(301), "after");
    EXPECT_EQ(store.size(), 300u);
    EXPECT_EQ(store.row(0), "changed in the source");

    store.clear();
    all.clear();
    for (size_t i = 2; i < 150; ++i)
        ASSERT_EQ(odd.row(i), expected[2 * i + 1]) << i;
    EXPECT_EQ(again.row(300), expected[299]);
    RowStore none = RowStore().share([](size_t) { return true; });
    EXPECT_EQ(none.size(), 0u);
    none.append("first");
    EXPECT_EQ(none.row(0), "first");
}

// Threads each take a share of one store and read every row at once.
TEST(RowStoreTest, ThreadsShareOneStore) {
    RowStore store;
    for (int i = 0; i < 20000; ++i)
        store.append("row " + std::to_string(i));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            // Odd threads share the whole index, even ones make their own.
            RowStore mine = store.share([t](size_t i) { return t % 2 == 1 || i >= t; });
            const size_t from = t % 2 == 1 ? 0 : t;
            for (size_t i = 0; i < mine.size(); ++i)
                wrong[t] += mine.row(i) != "row " + std::to_string(i + from);
            mine.append("mine");
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

} // namespace
} // namespace tabwell
