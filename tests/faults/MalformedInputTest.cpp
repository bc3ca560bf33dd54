// Malformed settings files, statements of several megabytes and names that
// need quoting everywhere a name reaches a statement: no crash, a clear error
// or a sensible reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/Errors.h"
#include "faults/FaultSupport.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

const std::string kMegabyte(1 << 20, 'm');

std::string Garbage(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

const char* kGoodDrivers = "[Interbase]\nLibraryName=libfbclient.so.2\nVendorLib=libfbclient.so.2\n"
                           "GetDriverFunc=fb_get_master_interface\n";

class SettingsFileTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = dir_->file("settings.fdb");
        CreateDatabase(db_, "CREATE TABLE T (A INTEGER); INSERT INTO T VALUES (7);");
    }
    static void TearDownTestSuite() { delete dir_; }

    /// Connects with these files and reads T; the error text, or "" with the caption checked.
    static std::string Attempt(const std::string& connections, const std::string& drivers) {
        TempDir d;
        WriteFile(d.file("conn.ini"), connections);
        WriteFile(d.file("drivers.ini"), drivers);
        setenv("TABWELL_CONNECTION_FILE", d.file("conn.ini").c_str(), 1);
        setenv("TABWELL_DRIVER_FILE", d.file("drivers.ini").c_str(), 1);
        TabwellComponents c;
        try {
            OpenCommand(c, "SELECT A FROM T");
        } catch (const TabwellError& e) {
            EXPECT_FALSE(c.SQLConnection1.Connected());
            return e.what();
        }
        EXPECT_EQ(c.ClientDataSet1.FieldByName("A").AsString(), "7");
        // The caption names the database that was opened, whatever else the file holds.
        EXPECT_EQ(CaptionAfterConnect(c), db_);
        return "";
    }
    static TempDir* dir_;
    static std::string db_;
};
TempDir* SettingsFileTest::dir_;
std::string SettingsFileTest::db_;

struct SettingsCase {
    const char* name;
    std::function<std::string(const std::string& db)> connections;
    std::function<std::string()> drivers; // nullptr: a good drivers file
    const char* error;                    // "": connects; else the message or its beginning
    bool whole = true;                    // the message is exactly `error`
};

class SettingsFileCases : public SettingsFileTest, public testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFileCases, ReadsSensiblyOrFailsClearly) {
    const SettingsCase& sc = GetParam();
    std::string error = Attempt(sc.connections(db_), sc.drivers ? sc.drivers() : kGoodDrivers);
    if (!*sc.error) {
        EXPECT_EQ(error, "");
    } else if (sc.whole) {
        EXPECT_EQ(error, sc.error);
    } else {
        EXPECT_EQ(error.rfind(sc.error, 0), 0u) << error.substr(0, 300);
    }
    // A password never shows in an error, however long.
    EXPECT_EQ(error.find("pppppppp"), std::string::npos);
}

std::string Section(const std::string& db, const std::string& extra = "") {
    return "[Larvex]\nDriverName=Interbase\nDatabase=" + db + "\nUser_Name=SYSDBA\n" + extra;
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsFileCases,
    testing::Values(
        SettingsCase{"binary_bytes_only", [](auto&) { return Garbage(64 * 1024, 1); }, nullptr,
                     "Missing DriverName property"},
        SettingsCase{"binary_lines_around_the_keys",
                     [](auto& db) {
                         return std::string("\x00\x01\xff\n[Larvex]\n\x80\x81=\xfe\n", 12) +
                                Garbage(4096, 2) + "\n" + Section(db) + std::string("\xff\xfe\x00\n", 4) +
                                Garbage(4096, 3);
                     },
                     nullptr, ""},
        SettingsCase{"empty_file", [](auto&) { return std::string(); }, nullptr,
                     "Missing DriverName property"},
        SettingsCase{"megabyte_line_without_equals", [](auto& db) { return Section(db, kMegabyte + "\n"); },
                     nullptr, ""},
        SettingsCase{"megabyte_value_of_an_unknown_key",
                     [](auto& db) { return Section(db, "Custom String=" + kMegabyte + "\n"); }, nullptr, ""},
        SettingsCase{"megabyte_section_name",
                     [](auto& db) { return "[" + kMegabyte + "]\nDriverName=Nope\n" + Section(db); }, nullptr,
                     ""},
        SettingsCase{"megabyte_database", [](auto&) { return Section(kMegabyte); }, nullptr,
                     "SQL Server Error: ", false},
        SettingsCase{"megabyte_user_name",
                     [](auto& db) {
                         return "[Larvex]\nDriverName=Interbase\nDatabase=" + db + "\nUser_Name=" + kMegabyte;
                     },
                     nullptr, "SQL Server Error: Clumplet buffer size limit reached"},
        SettingsCase{"megabyte_password",
                     [](auto& db) { return Section(db, "Password=" + std::string(1 << 20, 'p') + "\n"); },
                     nullptr, "SQL Server Error: Clumplet buffer size limit reached"},
        SettingsCase{"lines_without_equals",
                     [](auto& db) { return "[Larvex]\nDriverName\nInterbase\nDatabase=" + db + "\n"; },
                     nullptr, "Missing DriverName property"},
        SettingsCase{
            "repeated_sections_add_up",
            [](auto& db) {
                return "[Larvex]\nDriverName=Interbase\n[Other]\nDatabase=/nowhere.fdb\n[LARVEX]\nDatabase=" +
                       db + "\n";
            },
            nullptr, ""},
        SettingsCase{"repeated_key_first_counts",
                     [](auto& db) { return Section(db, "Database=/nowhere/else.fdb\n"); }, nullptr, ""},
        SettingsCase{"repeated_key_first_counts_even_when_wrong",
                     [](auto& db) {
                         return "[Larvex]\nDriverName=Interbase\nDatabase=/nowhere/else.fdb\n"
                                "Database=" +
                                db + "\n";
                     },
                     nullptr, "SQL Server Error: ", false},
        SettingsCase{"windows_line_ends",
                     [](auto& db) { return "[Larvex]\r\nDriverName=Interbase\r\nDatabase=" + db + "\r\n"; },
                     nullptr, ""},
        SettingsCase{"byte_order_mark", [](auto& db) { return "\xEF\xBB\xBF" + Section(db); }, nullptr, ""},
        SettingsCase{"drivers_binary_bytes", [](auto& db) { return Section(db); },
                     [] { return Garbage(64 * 1024, 4); }, "SQLConnection1: DLL/Shared Library Name not Set"},
        SettingsCase{
            "drivers_megabyte_library_name", [](auto& db) { return Section(db); },
            [] { return "[Interbase]\nLibraryName=" + kMegabyte + "\nVendorLib=libfbclient.so.2\n"; },
            "Unable to Load mmmm", false},
        SettingsCase{"drivers_lines_without_equals", [](auto& db) { return Section(db); },
                     [] { return std::string("[Interbase]\nLibraryName\nlibfbclient.so.2\nVendorLib\n"); },
                     "SQLConnection1: DLL/Shared Library Name not Set"},
        SettingsCase{"drivers_repeated_sections_and_keys", [](auto& db) { return Section(db); },
                     [] {
                         return std::string(
                             "[Interbase]\nLibraryName=libfbclient.so.2\n[Other]\nx\n[interbase]\n"
                             "VendorLib=libfbclient.so.2\nGetDriverFunc=fb_get_master_interface\n"
                             "LibraryName=libnothere.so\n");
                     },
                     ""}),
    tabwell::test::CaseName());

// ---------------------------------------------------------------------------
// Statements and values of several megabytes

class LargeStatementTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("large.fdb");
        CreateDatabase(db_, "CREATE TABLE T (ID INTEGER, SHORT VARCHAR(100), MEMO BLOB SUB_TYPE TEXT);"
                            "INSERT INTO T (ID) VALUES (1);");
        WriteConnectionFile(dir_, db_);
        c_ = std::make_unique<TabwellComponents>();
    }
    std::string OpenError(const std::string& sql) {
        try {
            OpenCommand(*c_, sql);
        } catch (const TabwellError& e) {
            return e.what();
        }
        return "";
    }
    TempDir dir_;
    std::string db_;
    std::unique_ptr<TabwellComponents> c_;
};

TEST_F(LargeStatementTest, StatementsOfSeveralMegabytesGetTheServersAnswer) {
    std::string literal = "SELECT '" + std::string(4 << 20, 'x') + "' FROM T";
    std::string list = "SELECT COUNT(*) FROM T WHERE ID IN (";
    for (int i = 0; list.size() < (4u << 20); ++i)
        list += (i ? "," : "") + std::to_string(i);
    list += ")";
    for (const std::string* sql : {&literal, &list}) {
        std::string error = OpenError(*sql);
        EXPECT_EQ(error.rfind("SQL Server Error: ", 0), 0u) << error.substr(0, 300);
        EXPECT_LT(error.size(), 4096u) << "the error does not carry the statement back";
        // The connection is still good for the next statement.
        EXPECT_EQ(OpenError("SELECT ID FROM T"), "");
    }
}

TEST_F(LargeStatementTest, ValuesOfSeveralMegabytesAreWrittenWhole) {
    std::string big = Garbage(4 << 20, 5);
    // Texts through the connection: no NUL bytes, and all of them ASCII, so
    // that the connection's character set passes them unchanged.
    for (auto& ch : big)
        ch = static_cast<char>('a' + (static_cast<unsigned char>(ch) % 26));
    c_->SQLQuery1.SQLAdd("UPDATE T SET MEMO = :M WHERE ID = 1");
    c_->SQLQuery1.ParamByName("M").SetValue(Variant::FromString(big));
    EXPECT_EQ(c_->SQLQuery1.ExecSQL(), 1);
    OpenCommand(*c_, "SELECT MEMO FROM T");
    EXPECT_TRUE(c_->ClientDataSet1.FieldByName("MEMO").AsString() == big) << "the memo came back changed";
}

class TooLongTextTest : public LargeStatementTest, public testing::WithParamInterface<size_t> {};

// A text longer than its column is refused by the server, whatever its
// length: never cut, never emptied on the way.
TEST_P(TooLongTextTest, IsRefusedByTheServer) {
    std::string text(GetParam(), 'y');
    c_->SQLQuery1.SQLAdd("UPDATE T SET SHORT = :S WHERE ID = 1");
    c_->SQLQuery1.ParamByName("S").SetValue(Variant::FromString(text));
    try {
        c_->SQLQuery1.ExecSQL();
        ADD_FAILURE() << "a text of " << text.size() << " bytes went into VARCHAR(100)";
    } catch (const DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos)
            << std::string(e.what()).substr(0, 300);
        // The text's own length, not the room the message gave it.
        EXPECT_NE(std::string(e.what()).find("expected length 100, actual " + std::to_string(text.size())),
                  std::string::npos)
            << std::string(e.what()).substr(0, 300);
    }
    EXPECT_EQ(Rows("SELECT CHAR_LENGTH(SHORT), SHORT IS NULL FROM T"), ",True;") << "the column changed";
}

INSTANTIATE_TEST_SUITE_P(Lengths, TooLongTextTest,
                         testing::Values(size_t{101}, size_t{32766}, size_t{65536 + 50}, size_t{4u << 20}),
                         [](const auto& info) { return "bytes_" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// Names that need quoting, in every place a name reaches a statement

class NamesTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("names.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE "Sh""op 庫存" ("Ke y" VARCHAR(10) NOT NULL, "鍵" VARCHAR(10) NOT NULL, "ORDER" INTEGER NOT NULL,
  "it's" VARCHAR(20), "a""b" VARCHAR(20), "x FROM y" VARCHAR(20), "SELECT" INTEGER, "value" VARCHAR(10),
  "名稱" VARCHAR(20));
INSERT INTO "Sh""op 庫存" VALUES ('k1', '甲', 1, 'old', 'old', 'old', 0, 'old', '舊');
INSERT INTO "Sh""op 庫存" VALUES ('k1', '甲', 2, 'other', 'other', 'other', 0, 'other', '別');
)");
        WriteConnectionFile(dir_, db_, {"ServerCharSet=UTF8"});
    }
    TempDir dir_;
    std::string db_;
};

const std::vector<std::string> kNames{"Ke y",     "鍵",     "ORDER", "it's", "a\"b",
                                      "x FROM y", "SELECT", "value", "名稱"};
const char* kTable = "Sh\"op 庫存";
const char* kSelectAll =
    R"(SELECT "Ke y", "鍵", "ORDER", "it's", "a""b", "x FROM y", "SELECT", "value", "名稱" FROM "Sh""op 庫存" ORDER BY "ORDER")";

TEST_F(NamesTest, TableKeyAndFieldNamesReachTheStatementsExactly) {
    TabwellComponents c;
    // The dialog's lists give the names as they are.
    std::vector<std::string> tables, fields;
    c.SQLConnection1.GetTableNames(tables);
    EXPECT_NE(std::find(tables.begin(), tables.end(), kTable), tables.end());
    c.SQLConnection1.GetFieldNames(kTable, fields);
    EXPECT_EQ(fields, kNames);

    std::vector<FieldDef> defs{Def(kNames[0], FieldType::String, 10), Def(kNames[1], FieldType::String, 10),
                               Def(kNames[2], FieldType::Integer),    Def(kNames[3], FieldType::String, 20),
                               Def(kNames[4], FieldType::String, 20), Def(kNames[5], FieldType::String, 20),
                               Def(kNames[6], FieldType::Integer),    Def(kNames[7], FieldType::String, 10),
                               Def(kNames[8], FieldType::String, 20)};
    // Row 1 finds the first existing row by all three keys; row 2 is new.
    FillTable(c.ClientDataSet2, defs,
              {{S("k1"), S("甲"), I(1), S("it's new"), S("q\"q"), S("FROM x"), I(11), S("v1"), S("新")},
               {S("k2"), S("乙"), I(3), S("'"), S("\""), S(";"), I(33), S("v3"), S("三")}});
    SyncOptions o;
    o.Table = kTable;
    o.Key1 = kNames[0];
    o.Key2 = kNames[1];
    o.Key3 = kNames[2];
    o.ThreeKey = true;
    RecordingUi ui;
    SyncResult r = RunSync(c, o, ui);
    EXPECT_EQ(r.Written, 2);
    EXPECT_EQ(r.Refused, 0) << (r.Refusals.empty() ? "" : r.Refusals[0].Text);

    // The no-comparison run writes through the same names.
    FillTable(c.ClientDataSet2, defs,
              {{S("k4"), S("丁"), I(4), S("a"), S("b"), S("c"), I(44), S("v4"), S("四")}});
    o.NoCompare = true;
    r = RunSync(c, o, ui);
    EXPECT_EQ(r.Written, 1);
    EXPECT_EQ(r.Refused, 0) << (r.Refusals.empty() ? "" : r.Refusals[0].Text);

    EXPECT_EQ(Rows(kSelectAll), "k1,甲,1,it's new,q\"q,FROM x,11,v1,新;"
                                "k1,甲,2,other,other,other,0,other,別;"
                                "k2,乙,3,',\",;,33,v3,三;"
                                "k4,丁,4,a,b,c,44,v4,四;");
}

} // namespace
