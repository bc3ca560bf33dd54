// Key values reach the server as the values they are, whatever the locale's
// text forms make of them.
#include <gtest/gtest.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "support/Locales.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

using SilentUi = tabwell::test::RecordingUi;

struct TypedKeyCase {
    const char* name;
    const char* columnType;        // the key column K of table T (V VARCHAR(10) beside it)
    std::vector<const char*> rows; // "K literal" per existing row; V is 'old<i>'
    FieldDef keyDef;
    Variant key;          // the snapshot's key value
    const char* expected; // SELECT V FROM T ORDER BY K: which row took the snapshot's V
};

void PrintTo(const TypedKeyCase& c, std::ostream* os) {
    *os << c.name;
}

FieldDef KeyDef(FieldType t, int size = 0, int scale = 0, bool fixedChar = false) {
    FieldDef d = Def("K", t, size);
    d.Scale = scale;
    d.FixedChar = fixedChar;
    return d;
}

const TypedKeyCase kCases[] = {
    // The 2060 row must not be taken for the 1960 key: a new row goes in.
    {"date_century",
     "DATE",
     {"DATE '2060-05-01'"},
     KeyDef(FieldType::Date),
     Variant::FromDate(EncodeDate(1960, 5, 1)),
     "synced;old0;"},
    {"time_fraction",
     "TIME",
     {"TIME '13:14:15.5000'", "TIME '13:14:15'"},
     KeyDef(FieldType::Time),
     Variant::FromTime(EncodeTime(13, 14, 15, 5000)),
     "old1;synced;"},
    {"timestamp_fraction",
     "TIMESTAMP",
     {"TIMESTAMP '2024-01-02 03:04:05.5000'", "TIMESTAMP '2024-01-02 03:04:05'"},
     KeyDef(FieldType::TimeStamp),
     Variant::FromTimeStamp({EncodeDate(2024, 1, 2), EncodeTime(3, 4, 5, 5000)}),
     "old1;synced;"},
    {"numeric_9_2",
     "NUMERIC(9,2)",
     {"2.50", "2.51"},
     KeyDef(FieldType::Fixed, 0, 2),
     Variant::FromCurrency(25000),
     "synced;old1;"},
    // The 15-digit text of the key, 0.3, names the other row.
    {"double",
     "DOUBLE PRECISION",
     {"0.3", "0.30000000000000004"},
     KeyDef(FieldType::Float),
     Variant::FromFloat(0.1 + 0.2),
     "old0;synced;"},
    {"char_blanks",
     "CHAR(5)",
     {"'AB'", "'ABC'"},
     KeyDef(FieldType::String, 5, 0, true),
     S("AB   "),
     "synced;old1;"},
    {"bigint_2_53",
     "BIGINT",
     {"9007199254740992", "9007199254740993"},
     KeyDef(FieldType::LargeInt),
     Variant::FromLargeInt(9007199254740993LL),
     "old0;synced;"},
};

const char* const kLocales[] = {"C.UTF-8", "zh_TW.UTF-8"};

std::string CaseName(const testing::TestParamInfo<std::tuple<TypedKeyCase, const char*>>& info) {
    std::string loc = std::get<1>(info.param);
    for (auto& ch : loc)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return std::string(std::get<0>(info.param).name) + "_" + loc;
}

class TypedKeyTest : public testing::TestWithParam<std::tuple<TypedKeyCase, const char*>> {};

TEST_P(TypedKeyTest, KeyedRunFindsExactlyTheRowWithThatValue) {
    const TypedKeyCase& tc = std::get<0>(GetParam());
    const std::string locale = std::get<1>(GetParam());
    ASSERT_TRUE(EnsureLocale(locale)) << "cannot make the locale " << locale;
    TempDir dir;
    std::string db = dir.file("keys.fdb");
    std::string ddl = std::string("CREATE TABLE T (K ") + tc.columnType + " NOT NULL, V VARCHAR(10));\n";
    for (size_t i = 0; i < tc.rows.size(); ++i)
        ddl += "INSERT INTO T VALUES (" + std::string(tc.rows[i]) + ", 'old" + std::to_string(i) + "');\n";
    CreateDatabase(db, ddl);
    WriteConnectionFile(dir, db);

    SyncResult r;
    {
        ScopedLocale in(locale);
        ASSERT_TRUE(in.ok());
        TabwellComponents c;
        FillTable(c.ClientDataSet2, {tc.keyDef, Def("V", FieldType::String, 10)}, {{tc.key, S("synced")}});
        SilentUi ui;
        SyncOptions o;
        o.Table = "T";
        o.Key1 = "K";
        r = RunSync(c, o, ui);
    }
    EXPECT_EQ(r.Refused, 0) << (r.Refusals.empty() ? "" : r.Refusals[0].Text);
    EXPECT_EQ(r.Written, 1);
    EXPECT_EQ(QueryRows("SELECT V FROM T ORDER BY K"), tc.expected);
}

INSTANTIATE_TEST_SUITE_P(Keys, TypedKeyTest,
                         testing::Combine(testing::ValuesIn(kCases), testing::ValuesIn(kLocales)), CaseName);

} // namespace
