// A generated table of every column type with its edge values travels from
// one table to others through a snapshot file of each form, a keyed run and
// a run without comparison, and must arrive exactly: compared inside the
// engine, column by column, with IS DISTINCT FROM and, for texts, their
// length in bytes (a VARCHAR compares equal to itself with blanks added).
// The source table is filled by isql-fb from SQL text, so that it holds the
// generated values whatever the program's own binding does with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string_view>

#include "app/core/Commands.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

using Gen = std::function<Variant(int row, std::mt19937_64& rng)>;

std::string Utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Up to `chars` characters from ASCII (blanks, TAB, CR, LF among them), Latin,
// CJK and the 4-byte planes.
std::string RandomText(std::mt19937_64& rng, size_t chars) {
    static const uint32_t kPool[] = {'a',    'Z',    '0',    ' ',     '\t',    '\r',   '\n',
                                     '"',    '<',    '&',    '_',     0xE9,    0xDF,   0x4E2D,
                                     0x6587, 0x5B57, 0x20AC, 0x1F600, 0x10348, 0x2070E};
    std::string s;
    const size_t n = rng() % (chars + 1);
    for (size_t i = 0; i < n; ++i)
        s += Utf8(kPool[rng() % std::size(kPool)]);
    return s;
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng());
    return s;
}

// A value from the edges while they last, then generated ones, and a null now and then.
template <typename T>
Gen Edges(std::vector<T> edges, std::function<T(std::mt19937_64&)> random, std::function<Variant(T)> make,
          bool nulls = true) {
    return [=](int row, std::mt19937_64& rng) {
        if (row < static_cast<int>(edges.size())) return make(edges[static_cast<size_t>(row)]);
        if (nulls && rng() % 8 == 0) return Variant::Null();
        return make(random(rng));
    };
}

Gen Texts(std::vector<std::string> edges, size_t chars) {
    return Edges<std::string>(
        std::move(edges), [chars](std::mt19937_64& r) { return RandomText(r, chars); }, Variant::FromString);
}

float RandomFloat(std::mt19937_64& rng) {
    for (;;) {
        auto bits = static_cast<uint32_t>(rng());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        if (std::isfinite(f)) return f;
    }
}

double RandomDouble(std::mt19937_64& rng) {
    // Any bit pattern but infinities and NaNs: denormals to the largest.
    for (;;) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) return d;
    }
}

struct Column {
    const char* name;
    const char* type;
    bool text; // compared by length in bytes too
    Gen gen;
};

const int kRows = 160;

const std::vector<Column>& Columns() {
    static const std::vector<Column> cols = {
        {"K2", "VARCHAR(10)", true,
         [](int row, std::mt19937_64&) {
             // A second key that is null in most rows: null keys must find null keys.
             return row % 3 ? Variant::Null() : Variant::FromString(row % 2 ? "" : "k");
         }},
        {"SI", "SMALLINT", false,
         Edges<int>(
             {-32768, 32767, 0}, [](auto& r) { return static_cast<int>(static_cast<int16_t>(r())); },
             Variant::FromInteger)},
        {"I", "INTEGER", false,
         Edges<int>(
             {INT32_MIN, INT32_MAX}, [](auto& r) { return static_cast<int>(static_cast<int32_t>(r())); },
             Variant::FromInteger)},
        {"BI", "BIGINT", false,
         Edges<int64_t>(
             {INT64_MIN, INT64_MAX, 9007199254740993LL}, [](auto& r) { return static_cast<int64_t>(r()); },
             Variant::FromLargeInt)},
        {"N184", "NUMERIC(18,4)", false,
         Edges<int64_t>(
             {INT64_MIN, INT64_MAX, 6041625701539582LL, 1, -1},
             [](auto& r) { return static_cast<int64_t>(r()); },
             [](int64_t u) {
                 return Variant::FromDecimal({u, 4});
             })},
        {"N92", "NUMERIC(9,2)", false,
         Edges<int64_t>(
             {999999999, -999999999, 5},
             [](auto& r) { return static_cast<int64_t>(r() % 1999999999) - 999999999; },
             [](int64_t u) {
                 return Variant::FromDecimal({u, 2});
             })},
        {"N41", "NUMERIC(4,1)", false,
         Edges<int64_t>(
             {32767, -32768}, [](auto& r) { return static_cast<int64_t>(static_cast<int16_t>(r())); },
             [](int64_t u) {
                 return Variant::FromDecimal({u, 1});
             })},
        {"F", "FLOAT", false,
         Edges<float>({FLT_MAX, -FLT_MAX, FLT_MIN, std::numeric_limits<float>::denorm_min(), 0.1f},
                      RandomFloat, [](float f) { return Variant::FromFloat(static_cast<double>(f)); })},
        {"DP", "DOUBLE PRECISION", false,
         Edges<double>(
             {DBL_MAX, -DBL_MAX, DBL_MIN, std::numeric_limits<double>::denorm_min(), 0.1 + 0.2, 1.0 / 3},
             RandomDouble, Variant::FromFloat)},
        {"DT", "DATE", false,
         Edges<int32_t>(
             {EncodeDate(1, 1, 1), EncodeDate(9999, 12, 31), EncodeDate(2024, 2, 29), 0},
             [](auto& r) { return EncodeDate(1, 1, 1) + static_cast<int32_t>(r() % 3652059); },
             Variant::FromDate)},
        {"TM", "TIME", false,
         Edges<uint32_t>(
             {0, EncodeTime(23, 59, 59, 9999), 1},
             [](auto& r) { return static_cast<uint32_t>(r() % 864000000); }, Variant::FromTime)},
        {"TS", "TIMESTAMP", false,
         Edges<TimeStampValue>(
             {{EncodeDate(1, 1, 1), 1}, {EncodeDate(9999, 12, 31), EncodeTime(23, 59, 59, 9999)}},
             [](auto& r) {
                 return TimeStampValue{EncodeDate(1, 1, 1) + static_cast<int32_t>(r() % 3652059),
                                       static_cast<uint32_t>(r() % 864000000)};
             },
             Variant::FromTimeStamp)},
        {"B", "BOOLEAN", false,
         Edges<bool>(
             {true, false}, [](auto& r) { return r() % 2 == 0; }, Variant::FromBoolean)},
        // CHAR pads with blanks; 5 characters of UTF8 may take 20 bytes.
        {"CU", "CHAR(5)", true,
         Texts({"ab", "",
                Utf8(0x1F600) +
                    "\xC3\xA9\xE4\xB8\xAD"
                    "x" +
                    Utf8(0x10348),
                "  \t "},
               5)},
        {"VU", "VARCHAR(20)", true,
         Texts({"trailing  ", "\t\r\n", "a_x000D_b", "", Utf8(0x2070E) + Utf8(0x1F600)}, 20)},
        // A column of set NONE holds the connection's bytes as they come.
        {"CN", "CHAR(6) CHARACTER SET NONE", true, Texts({"na\xC3\xAFve", ""}, 1)},
        {"VN", "VARCHAR(12) CHARACTER SET NONE", true, Texts({"caf\xC3\xA9  ", " "}, 3)},
        // UUIDs as Firebird schemas keep them; never null, never twice: a key.
        {"CO", "CHAR(16) CHARACTER SET OCTETS", true,
         [](int row, std::mt19937_64& rng) {
             std::string b = row == 0   ? std::string(15, '\0')
                             : row == 1 ? std::string(15, ' ')
                                        : RandomBytes(rng, 15);
             return Variant::FromString(b + static_cast<char>(row));
         }},
        {"VO", "VARCHAR(16) CHARACTER SET OCTETS", true,
         Edges<std::string>(
             {std::string("ab\0\0", 4), "ab  ", "",
              std::string("\xff\0\x7f\x80 \t\r\n\xc3(\0\0\0\0\0\x01", 16)},
             [](auto& r) { return RandomBytes(r, r() % 17); }, Variant::FromString)},
        {"VB", "VARCHAR(10) CHARACTER SET BIG_5", true,
         Edges<std::string>(
             {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", "\xE7\x99\xBD\xE7\x99\xBE\xE5\x90\x88 ", ""},
             [](auto& r) {
                 // Characters Big5 holds: 中 文 字 白 and a blank.
                 static const uint32_t kBig5[] = {0x4E2D, 0x6587, 0x5B57, 0x767D, ' '};
                 std::string t;
                 for (size_t n = r() % 11; n > 0; --n)
                     t += Utf8(kBig5[r() % std::size(kBig5)]);
                 return t;
             },
             Variant::FromString)},
        {"MT", "BLOB SUB_TYPE TEXT", true,
         [](int row, std::mt19937_64& rng) {
             if (row == 0) {
                 std::string big;
                 while (big.size() < 70000)
                     big += RandomText(rng, 50);
                 return Variant::FromString(big);
             }
             return row % 9 == 0 ? Variant::Null() : Variant::FromString(RandomText(rng, 40));
         }},
        {"MB", "BLOB SUB_TYPE BINARY", true,
         [](int row, std::mt19937_64& rng) {
             if (row == 0) return Variant::FromString(RandomBytes(rng, 70000));
             return row % 9 == 0 ? Variant::Null() : Variant::FromString(RandomBytes(rng, rng() % 40));
         }},
    };
    return cols;
}

std::string TableDdl(const std::string& name) {
    std::string ddl = "CREATE TABLE " + name + " (ID INTEGER NOT NULL PRIMARY KEY";
    for (const Column& c : Columns())
        ddl += std::string(", ") + c.name + " " + c.type;
    return ddl + ");\n";
}

std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string h;
    for (unsigned char b : bytes) {
        h += kDigits[b >> 4];
        h += kDigits[b & 15];
    }
    return h;
}

// The SQL text of a value for a column of `type`, built by the test alone
// and evaluated by the engine: the source table must not pass through the
// parameter binding the runs use, or a value the binding changes would
// arrive changed in the source and in every copy alike. Texts and bytes go
// as hexadecimal (blanks, CR and LF unchanged), doubles as an exact integer
// times powers of two, fractions of seconds in the engine's own literals.
std::string SqlValue(const std::string& type, const Variant& v) {
    const bool octets = type.find("OCTETS") != std::string::npos || type.find("BINARY") != std::string::npos;
    switch (v.kind()) {
    case Variant::Kind::Null:
        return "NULL";
    case Variant::Kind::String:
        if (octets) return "X'" + Hex(v.str()) + "'";
        if (type.rfind("BLOB", 0) == 0)
            return "CAST(X'" + Hex(v.str()) + "' AS BLOB SUB_TYPE TEXT CHARACTER SET UTF8)";
        return "CAST(X'" + Hex(v.str()) + "' AS VARCHAR(" +
               std::to_string(std::max<size_t>(v.str().size(), 1)) + ") CHARACTER SET " +
               (type.find("NONE") != std::string::npos ? "NONE" : "UTF8") + ")";
    case Variant::Kind::Integer:
    case Variant::Kind::LargeInt:
        return "CAST('" + std::to_string(v.i64()) + "' AS BIGINT)";
    case Variant::Kind::Decimal: {
        const DecimalValue d = v.decimal();
        // The magnitude as unsigned: INT64_MIN has none as int64_t.
        uint64_t mag =
            d.unscaled < 0 ? 0 - static_cast<uint64_t>(d.unscaled) : static_cast<uint64_t>(d.unscaled);
        std::string digits = std::to_string(mag);
        if (digits.size() <= static_cast<size_t>(d.scale))
            digits.insert(0, static_cast<size_t>(d.scale) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(d.scale), ".");
        return "CAST('" + std::string(d.unscaled < 0 ? "-" : "") + digits + "' AS " + type + ")";
    }
    case Variant::Kind::Float: {
        const double x = v.f64();
        if (x == 0) return "CAST(0 AS DOUBLE PRECISION)";
        int e = 0;
        const auto m = static_cast<int64_t>(std::ldexp(std::frexp(x, &e), 53));
        e -= 53;
        // x = m * 2^e exactly; a power below the doubles' normal range is
        // taken in two steps, each of them exact.
        std::string out = "CAST(" + std::to_string(m) + " AS DOUBLE PRECISION)";
        if (e < -1000) return out + " * POWER(2, " + std::to_string(e + 600) + ") * POWER(2, -600)";
        return out + " * POWER(2, " + std::to_string(e) + ")";
    }
    case Variant::Kind::Date:
        // The engine's day numbers count from 1858-11-17.
        return "DATEADD(" + std::to_string(v.date()) + " DAY TO DATE '1858-11-17')";
    case Variant::Kind::Time:
    case Variant::Kind::TimeStamp: {
        const uint32_t t = v.time();
        char clock[32];
        std::snprintf(clock, sizeof clock, "%02u:%02u:%02u.%04u", t / 36000000, t / 600000 % 60,
                      t / 10000 % 60, t % 10000);
        if (v.kind() == Variant::Kind::Time) return "TIME '" + std::string(clock) + "'";
        return "DATEADD(" + std::to_string(v.date()) + " DAY TO TIMESTAMP '1858-11-17 " + clock + "')";
    }
    case Variant::Kind::Boolean:
        return v.boolean() ? "TRUE" : "FALSE";
    default:
        throw std::logic_error("no SQL text for this value");
    }
}

// INSERT statements (and appends for long blobs: a statement holds at most
// 64 KB of text) that fill SRC with the generated rows, run by isql-fb.
std::string SourceRowsSql() {
    const size_t kPiece = 12000; // bytes of a blob per statement
    std::string sql;
    std::mt19937_64 rng(20);
    for (int row = 0; row < kRows; ++row) {
        std::string names = "ID", values = std::to_string(row + 1), appends;
        for (const Column& col : Columns()) {
            Variant v = col.gen(row, rng);
            const std::string type = col.type;
            if (type.rfind("BLOB", 0) == 0 && !v.isNull() && v.str().size() > kPiece) {
                const std::string& all = v.str();
                const bool text = type.find("TEXT") != std::string::npos;
                size_t at = 0;
                while (at < all.size()) {
                    size_t end = std::min(all.size(), at + kPiece);
                    // A piece of UTF-8 text ends at a character's end.
                    while (text && end < all.size() && (static_cast<unsigned char>(all[end]) & 0xC0) == 0x80)
                        --end;
                    const std::string piece = SqlValue(type, Variant::FromString(all.substr(at, end - at)));
                    if (at == 0)
                        values += ", " + piece;
                    else
                        appends += std::string("UPDATE SRC SET ") + col.name + " = " + col.name + " || " +
                                   piece + " WHERE ID = " + std::to_string(row + 1) + ";\n";
                    at = end;
                }
            } else {
                values += ", " + SqlValue(type, v);
            }
            names += std::string(", ") + col.name;
        }
        sql += "INSERT INTO SRC (" + names + ") VALUES (" + values + ");\n" + appends;
    }
    return sql;
}

class ExactRoundTripTest : public testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("exact.fdb");
        std::string ddl = TableDdl("SRC");
        for (const char* form : {"CDS", "XML"})
            for (const char* kind : {"K", "N"})
                ddl += TableDdl(std::string("DST_") + kind + "_" + form);
        CreateDatabase(db_, ddl + SourceRowsSql());
        WriteConnectionFile(*dir_, db_, {"ServerCharSet=UTF8"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { WriteConnectionFile(*dir_, db_, {"ServerCharSet=UTF8"}); }

    SyncResult Run(TabwellComponents& c, const std::string& table, std::vector<std::string> keys, bool dry) {
        SyncOptions o;
        o.Table = table;
        o.NoCompare = keys.empty();
        o.DryRun = dry;
        o.Key1 = keys.size() > 0 ? keys[0] : "";
        o.Key2 = keys.size() > 1 ? keys[1] : "";
        o.Key3 = keys.size() > 2 ? keys[2] : "";
        o.DoubleKey = keys.size() == 2;
        o.ThreeKey = keys.size() == 3;
        RecordingUi ui;
        return RunSync(c, o, ui);
    }

    // Each column of `dest` holds exactly what SRC holds, row by row.
    static void ExpectSameAsSource(const std::string& dest) {
        SCOPED_TRACE(dest);
        ASSERT_EQ(QueryRows("SELECT COUNT(*) FROM " + dest), std::to_string(kRows) + ";");
        ASSERT_EQ(QueryRows("SELECT COUNT(*) FROM SRC S JOIN " + dest + " D ON D.ID = S.ID"),
                  std::to_string(kRows) + ";");
        for (const Column& col : Columns()) {
            const std::string c = col.name;
            std::string differs = "S." + c + " IS DISTINCT FROM D." + c;
            if (col.text)
                differs += " OR OCTET_LENGTH(S." + c + ") IS DISTINCT FROM OCTET_LENGTH(D." + c + ")";
            EXPECT_EQ(
                QueryRows("SELECT COUNT(*) FROM SRC S JOIN " + dest + " D ON D.ID = S.ID WHERE " + differs),
                "0;")
                << "rows whose " << c << " differs";
        }
    }

    static TempDir* dir_;
    static std::string db_;
};
TempDir* ExactRoundTripTest::dir_;
std::string ExactRoundTripTest::db_;

TEST_P(ExactRoundTripTest, EveryValueArrivesExactlyThroughSnapshotAndRuns) {
    const std::string form = GetParam();
    TabwellComponents c;
    OpenCommand(c, "SELECT * FROM SRC ORDER BY ID");
    ASSERT_EQ(c.ClientDataSet1.RecordCount(), kRows);
    const std::string file = dir_->file("src." + std::string(form == "CDS" ? "cds" : "xml"));
    c.ClientDataSet1.SaveToFile(file);
    c.ClientDataSet2.LoadFromFile(file);
    ASSERT_EQ(c.ClientDataSet2.RecordCount(), kRows);

    const std::string keyed = "DST_K_" + form, plain = "DST_N_" + form;
    SyncResult first = Run(c, keyed, {"ID", "K2"}, false);
    EXPECT_EQ(first.Written, kRows);
    EXPECT_EQ(first.Refused, 0) << RefusalMessage(first);
    // Again: every row is found, null second keys included, and written as it is.
    SyncResult again = Run(c, keyed, {"ID", "K2"}, false);
    EXPECT_EQ(again.Written, kRows);
    EXPECT_EQ(again.Refused, 0) << RefusalMessage(again);
    // Found by its OCTETS key alone, byte for byte, every row holds the snapshot's values.
    SyncResult dry = Run(c, keyed, {"CO"}, true);
    EXPECT_EQ(dry.Unchanged, kRows) << DryRunReport(dry, false);
    EXPECT_EQ(dry.ToInsert + dry.ToUpdate + dry.Refused, 0) << DryRunReport(dry, false);
    SyncResult bulk = Run(c, plain, {}, false);
    EXPECT_EQ(bulk.Written, kRows);
    EXPECT_EQ(bulk.Refused, 0) << RefusalMessage(bulk);

    ExpectSameAsSource(keyed);
    ExpectSameAsSource(plain);
}

INSTANTIATE_TEST_SUITE_P(Forms, ExactRoundTripTest, testing::Values("CDS", "XML"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
