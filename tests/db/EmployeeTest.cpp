// Firebird's own EMPLOYEE example database, built from the script Debian
// ships, as real data the program must carry unchanged: every table and view
// through both snapshot forms, every table through keyed and no-comparison
// runs into empty copies, and its CHECK and FOREIGN KEY refusals by row.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <map>

#include "app/core/Commands.h"
#include "firebird/Components.h"
#include "firebird/FbSession.h"
#include "firebird/SQLConnection.h"
#include "support/FbArrays.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Builds Firebird's example database from the installed script and pushes its data through
// snapshots and sync runs, comparing what comes out with what went in. The suite set-up finds the
// script, points its CREATE DATABASE at a temporary path, runs it and fills the array columns;
// without the script the tests are skipped. Most tests open a query in ClientDataSet1, save it to
// a file and load that into ClientDataSet2, which RunSync then takes as its rows. Results are read
// back through separate components. The tests share the one database and some add tables or rows
// to it.
std::string Shell(const std::string& cmd) {
    std::string out = CommandOutput(cmd);
    return out;
}

// The script's path as the package lists it.
std::string EmployeeScriptPath() {
    std::string list = Shell("dpkg -L firebird3.0-examples 2>/dev/null");
    size_t at = list.find("employee.sql.gz");
    // An empty result means that the package is not installed; the suite set-up then builds
    // nothing.
    if (at == std::string::npos) return {};
    size_t start = list.rfind('\n', at);
    // The path starts after the line break before the match, or at 0 when it is on the first line.
    // With a line starting at 10 and the name found at 40, the length below is 40 + 15 - 10 = 45,
    // which ends exactly at the file name.
    start = start == std::string::npos ? 0 : start + 1;
    return list.substr(start, at + std::strlen("employee.sql.gz") - start);
}

using QuietUi = tabwell::test::RecordingUi;

// The rows of a table as values, field by field.
std::vector<std::vector<Variant>> Values(TClientDataSet& t) {
    std::vector<std::vector<Variant>> out;
    // Moves the dataset's cursor and leaves it at the end, so a caller that needs a certain row
    // must position it again.
    for (t.First(); !t.Eof(); t.Next()) {
        out.emplace_back();
        for (int i = 0; i < t.FieldCount(); ++i)
            out.back().push_back(t.Fields(i).AsVariant());
    }
    return out;
}

// Rows are paired by position, so both datasets must be in the same order. The ASSERT macros
// return from this helper only, not from the calling test; they are here to keep the loops from
// indexing past the shorter side. Values are compared as Variants, and the text form serves only
// the failure message.
void ExpectSameValues(TClientDataSet& expected, TClientDataSet& actual) {
    ASSERT_EQ(expected.FieldCount(), actual.FieldCount());
    auto e = Values(expected), a = Values(actual);
    ASSERT_EQ(e.size(), a.size());
    for (size_t r = 0; r < e.size(); ++r)
        for (size_t f = 0; f < e[r].size(); ++f)
            EXPECT_TRUE(e[r][f] == a[r][f]) << "row " << r + 1 << " field " << expected.FieldDefs()[f].Name
                                            << ": " << VariantToText(e[r][f], CurrentFormatSettings())
                                            << " vs " << VariantToText(a[r][f], CurrentFormatSettings());
}

std::vector<std::string> Column(const std::string& sql) {
    // Uses components of its own, so the query does not disturb a dataset that the caller has open
    // and sees only what other connections have committed.
    TabwellComponents c;
    OpenCommand(c, sql);
    std::vector<std::string> out;
    for (c.ClientDataSet1.First(); !c.ClientDataSet1.Eof(); c.ClientDataSet1.Next())
        out.push_back(c.ClientDataSet1.Fields(0).AsString());
    return out;
}

// The column type a copy of a field gets.
std::string SqlType(const FieldDef& d) {
    switch (d.DataType) {
    case FieldType::String:
        // A size of 0 would give VARCHAR(0), which the server refuses, so the length is at least
        // 1.
        return (d.FixedChar ? "CHAR(" : "VARCHAR(") + std::to_string(std::max(d.Size, 1)) + ")";
    case FieldType::Smallint:
        return "SMALLINT";
    case FieldType::Integer:
        return "INTEGER";
    case FieldType::LargeInt:
        return "BIGINT";
    case FieldType::Float:
        return d.SinglePrecision ? "FLOAT" : "DOUBLE PRECISION";
    case FieldType::Fixed:
        // Precision 9 fits the server's 32-bit storage and 18 below its 64-bit storage; a Fixed
        // field with scale 2 becomes NUMERIC(9,2).
        return "NUMERIC(9," + std::to_string(d.Scale) + ")";
    case FieldType::Decimal:
        return "NUMERIC(18," + std::to_string(d.Scale) + ")";
    case FieldType::Date:
        return "DATE";
    case FieldType::Time:
        return "TIME";
    case FieldType::TimeStamp:
        return "TIMESTAMP";
    case FieldType::Memo:
        return "BLOB SUB_TYPE TEXT";
    case FieldType::Binary:
        return "BLOB SUB_TYPE BINARY";
    case FieldType::Boolean:
        return "BOOLEAN";
    default:
        return "VARCHAR(1)";
    }
}

class EmployeeTest : public testing::Test {
protected:
    // One database per test process: building it takes seconds.
    static void SetUpTestSuite() {
        const std::string script = EmployeeScriptPath();
        // Leaves dir_ null, which is how SetUp knows that it must skip each test.
        if (script.empty()) return;
        dir_ = new TempDir;
        db_ = dir_->file("employee.fdb");
        std::string sql = Shell("zcat '" + script + "'");
        const std::string create = "create database 'employee.fdb';";
        // The script creates its database under a relative name, so the statement is replaced by
        // one with the full temporary path. The match is exact; if the script words it
        // differently, the ASSERT below stops the set-up before anything runs.
        size_t at = sql.find(create);
        ASSERT_NE(at, std::string::npos) << "the script creates no database";
        sql.replace(at, create.size(), "CREATE DATABASE '" + db_ + "' USER 'SYSDBA';");
        RunIsql(sql);
        // Must come before FillArrays, whose components connect through this file.
        WriteConnectionFile(*dir_, db_);
        FillArrays();
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_)
            GTEST_SKIP() << "firebird3.0-examples is not installed (scripts/install-deps.sh installs it)";
        // Written again for each test, because ArrayOfTextReadsUnderEveryConnectionSet leaves its
        // last character set in the file.
        WriteConnectionFile(*dir_, db_);
    }

    // The script leaves its two ARRAY columns empty; the shipped database has
    // them filled, so they are filled here through the client's array call.
    static void FillArrays() {
        TabwellComponents c;
        // The fixed order ties each counter value n to a certain row; the snapshot test reads with
        // the same order and expects the values made here.
        OpenCommand(c, "SELECT JOB_CODE, JOB_GRADE, JOB_COUNTRY FROM JOB ORDER BY 1, 2, 3");
        FbSession& s = c.SQLConnection1.Session();
        const char* languages[] = {"English", "Japanese", "German", "French", "Italian"};
        int n = 0;
        auto& jobs = c.ClientDataSet1;
        // The keys are copied out first, so the updates run on the same session without depending
        // on the open dataset, which is also reused for the second table.
        std::vector<std::array<std::string, 3>> keys;
        for (jobs.First(); !jobs.Eof(); jobs.Next())
            keys.push_back({jobs.Fields(0).AsString(), jobs.Fields(1).AsString(), jobs.Fields(2).AsString()});
        for (const auto& k : keys) {
            std::vector<unsigned char> slice;
            // Row n gets n % 5 + 1 languages starting at languages[n % 5], and empty text for the
            // rest. For n = 1, elements 0 and 1 are languages[1] and languages[2], Japanese and
            // German, and the other three are empty. The loop must supply all five elements, as
            // the bounds given below are 1 to 5.
            for (int e = 0; e < 5; ++e)
                AppendTextElement(slice, e <= n % 5 ? languages[(n + e) % 5] : "", 15);
            PutArray(s,
                     "UPDATE JOB SET LANGUAGE_REQ = ? WHERE JOB_CODE = '" + k[0] +
                         "' AND JOB_GRADE = " + k[1] + " AND JOB_COUNTRY = '" + k[2] + "'",
                     ArraySdl(blr_text, {15, 0}, "JOB", "LANGUAGE_REQ", {{1, 5}}), slice);
            ++n;
        }
        OpenCommand(c, "SELECT FISCAL_YEAR, PROJ_ID, DEPT_NO FROM PROJ_DEPT_BUDGET ORDER BY 1, 2, 3");
        std::vector<std::array<std::string, 3>> budgets;
        for (jobs.First(); !jobs.Eof(); jobs.Next())
            budgets.push_back(
                {jobs.Fields(0).AsString(), jobs.Fields(1).AsString(), jobs.Fields(2).AsString()});
        n = 0;
        for (const auto& k : budgets) {
            std::vector<unsigned char> slice;
            // Row n gets n, n + 3, n + 6 and n + 9, so the first row holds {0, 3, 6, 9}. The
            // counter is an int32_t because the element's size must match the blr_long named in
            // the descriptor.
            for (int32_t e = 0; e < 4; ++e)
                AppendElement(slice, n + e * 3);
            PutArray(s,
                     "UPDATE PROJ_DEPT_BUDGET SET QUART_HEAD_CNT = ? WHERE FISCAL_YEAR = " + k[0] +
                         " AND PROJ_ID = '" + k[1] + "' AND DEPT_NO = '" + k[2] + "'",
                     ArraySdl(blr_long, {0}, "PROJ_DEPT_BUDGET", "QUART_HEAD_CNT", {{1, 4}}), slice);
            ++n;
        }
    }

    static std::vector<std::string> Relations(bool viewsToo) {
        // A relation whose view definition is null is a table. The catalogue pads its names with
        // blanks, hence the TRIM.
        return Column(
            std::string("SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0") +
            (viewsToo ? "" : " AND RDB$VIEW_BLR IS NULL") + " ORDER BY 1");
    }
    static std::vector<std::string> PrimaryKey(const std::string& table) {
        // Goes from the constraint to its index and lists the columns by their position in the
        // key, so the result can be used directly as Key1 to Key3.
        return Column(
            "SELECT TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS RC JOIN RDB$INDEX_SEGMENTS S "
            "ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME WHERE RC.RDB$RELATION_NAME = '" +
            table + "' AND RC.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' ORDER BY S.RDB$FIELD_POSITION");
    }
    static void Execute(TabwellComponents& c, const std::string& ddl) {
        FbSession& s = c.SQLConnection1.Session();
        // The DDL gets a transaction of its own and is committed at once, so the new table exists
        // for the sync run and for the other connections that read it later.
        FbTransaction tra = s.StartTransaction();
        FbStatement stmt(s, tra.get(), ddl);
        stmt.Execute(tra.get());
        tra.commit();
    }

    static TempDir* dir_;
    static std::string db_;
};
TempDir* EmployeeTest::dir_;
std::string EmployeeTest::db_;

TEST_F(EmployeeTest, EveryTableAndViewTravelsThroughBothSnapshotForms) {
    const auto relations = Relations(true);
    // Guards against an empty or short list, with which the loop below would pass without testing
    // much.
    ASSERT_GE(relations.size(), 11u);
    for (const std::string& rel : relations) {
        for (const char* form : {"cds", "xml"}) {
            SCOPED_TRACE(rel + "." + form);
            TabwellComponents c;
            OpenCommand(c, "SELECT * FROM " + rel);
            // An empty relation would compare equal whatever the snapshot did to its values.
            ASSERT_GT(c.ClientDataSet1.RecordCount(), 0);
            std::string file = dir_->file(rel + "." + form);
            c.ClientDataSet1.SaveToFile(file);
            c.ClientDataSet2.LoadFromFile(file);
            // The field definitions are compared as well as the values, so a type, size or scale
            // changed by the file format is noticed.
            EXPECT_EQ(c.ClientDataSet2.FieldDefs(), c.ClientDataSet1.FieldDefs());
            ExpectSameValues(c.ClientDataSet1, c.ClientDataSet2);
        }
    }
    // The arrays came through as their elements' text, never as ids.
    TabwellComponents c;
    OpenCommand(c, "SELECT QUART_HEAD_CNT FROM PROJ_DEPT_BUDGET ORDER BY FISCAL_YEAR, PROJ_ID, DEPT_NO");
    EXPECT_EQ(c.ClientDataSet1.Fields(0).AsString(), "{0, 3, 6, 9}");
    OpenCommand(c, "SELECT LANGUAGE_REQ FROM JOB ORDER BY JOB_CODE, JOB_GRADE, JOB_COUNTRY");
    // The first job has n = 0 and therefore one language; the four empty elements are kept and
    // shown as empty quoted text.
    EXPECT_EQ(c.ClientDataSet1.Fields(0).AsString(), "{\"English\", \"\", \"\", \"\", \"\"}");
    c.ClientDataSet1.Next();
    EXPECT_EQ(c.ClientDataSet1.Fields(0).AsString(), "{\"Japanese\", \"German\", \"\", \"\", \"\"}");
}

// JOB's VARCHAR(15) array of a database of set NONE, under the connection
// sets an operator may name: 15 bytes were once read as 3 UTF8 characters.
TEST_F(EmployeeTest, ArrayOfTextReadsUnderEveryConnectionSet) {
    for (const char* set : {"UTF8", "NONE", "WIN1252", "BIG_5"}) {
        SCOPED_TRACE(set);
        // The setting must be in the file before the components below connect. The expected text
        // is the same for each set.
        WriteConnectionFile(*dir_, db_, {std::string("ServerCharSet=") + set});
        TabwellComponents c;
        OpenCommand(c, "SELECT * FROM JOB ORDER BY JOB_CODE, JOB_GRADE, JOB_COUNTRY");
        c.ClientDataSet1.Next();
        EXPECT_EQ(c.ClientDataSet1.FieldByName("LANGUAGE_REQ").AsString(),
                  "{\"Japanese\", \"German\", \"\", \"\", \"\"}");
    }
}

TEST_F(EmployeeTest, KeyedAndNoComparisonRunsFillEmptyCopies) {
    // The list is fetched once before the loop, so the copies created inside it are not visited in
    // turn.
    for (const std::string& table : Relations(false)) {
        SCOPED_TRACE(table);
        const auto key = PrimaryKey(table);
        ASSERT_FALSE(key.empty());
        // SyncOptions has room for three key columns, so a longer key could not be passed on.
        ASSERT_LE(key.size(), 3u);
        TabwellComponents c;
        OpenCommand(c, "SELECT * FROM " + table);
        // Computed and array columns take no values: the copies leave them out.
        std::string columns, ddl;
        // Collects the same columns twice: bare names for the SELECTs and names with types for the
        // copy's DDL. The copy therefore has no keys or checks, and the only thing tested is how
        // values travel.
        for (const FieldDef& d : c.ClientDataSet1.FieldDefs()) {
            if (d.ReadOnly) continue;
            columns += (columns.empty() ? "" : ", ") + d.Name;
            ddl += (ddl.empty() ? "" : ", ") + d.Name + " " + SqlType(d);
        }
        std::string order;
        for (const auto& k : key)
            order += (order.empty() ? "" : ", ") + k;
        for (bool keyed : {true, false}) {
            SCOPED_TRACE(keyed ? "keyed" : "no comparison");
            const std::string copy = table + (keyed ? "_K" : "_N");
            // RECREATE drops a copy that is already there, so each run starts with an empty table.
            Execute(c, "RECREATE TABLE " + copy + " (" + ddl + ")");
            OpenCommand(c, "SELECT " + columns + " FROM " + table + " ORDER BY " + order);
            std::string file = dir_->file(copy + ".cds");
            c.ClientDataSet1.SaveToFile(file);
            c.ClientDataSet2.LoadFromFile(file);
            // Names typed in lower case, as an operator types them: the server folds them.
            auto lower = [](std::string n) {
                // The cast to unsigned char is needed because tolower is undefined for negative
                // char values.
                for (auto& ch : n)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                return n;
            };
            SyncOptions o;
            o.Table = lower(copy);
            o.NoCompare = !keyed;
            // The two flags give the key's length: neither is set for one column, DoubleKey for
            // two and ThreeKey for three. Unused key names stay empty.
            if (keyed) {
                o.Key1 = lower(key[0]);
                o.Key2 = key.size() > 1 ? lower(key[1]) : "";
                o.Key3 = key.size() > 2 ? lower(key[2]) : "";
                o.DoubleKey = key.size() == 2;
                o.ThreeKey = key.size() == 3;
            }
            QuietUi ui;
            SyncResult r = RunSync(c, o, ui);
            EXPECT_EQ(r.Refused, 0) << RefusalMessage(r);
            EXPECT_EQ(r.Written, c.ClientDataSet2.RecordCount());
            // Both sides are read afresh from the server in primary key order, so the comparison
            // covers what was stored and not what the run still holds in memory.
            TabwellComponents source, written;
            OpenCommand(source, "SELECT " + columns + " FROM " + table + " ORDER BY " + order);
            OpenCommand(written, "SELECT " + columns + " FROM " + copy + " ORDER BY " + order);
            ExpectSameValues(source.ClientDataSet1, written.ClientDataSet1);
        }
    }
}

TEST_F(EmployeeTest, CheckAndForeignKeyRefusalsAreReportedByRow) {
    TabwellComponents c;
    OpenCommand(c, "SELECT JOB_CODE, JOB_GRADE, JOB_COUNTRY, JOB_TITLE, MIN_SALARY, MAX_SALARY FROM JOB");
    std::vector<FieldDef> defs = c.ClientDataSet1.FieldDefs();
    // The decimal is an unscaled integer with its scale: 20000 becomes 2000000 with scale 2, that
    // is 20000.00.
    auto money = [&](int64_t units) { return Variant::FromDecimal({units * 100, 2}); };
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "no comparison");
        // Each pass has its own job code, because the first pass leaves two rows in JOB that the
        // second would otherwise meet.
        const std::string code = keyed ? "Tk" : "Tn";
        // Four rows of which only the second and third break a rule, so good rows lie both before
        // and after the refused ones.
        FillTable(c.ClientDataSet2, defs,
                  {{S(code), I(1), S("USA"), S("Tester"), money(20000), money(30000)},
                   {S(code), I(2), S("Atlantis"), S("Tester"), money(20000), money(30000)}, // no such country
                   {S(code), I(3), S("USA"), S("Tester"), money(50000), money(30000)},      // min above max
                   {S(code), I(4), S("USA"), S("Tester"), money(20000), money(30000)}});
        SyncOptions o;
        o.Table = "JOB";
        o.NoCompare = !keyed;
        if (keyed) {
            o.Key1 = "JOB_CODE";
            o.Key2 = "JOB_GRADE";
            o.Key3 = "JOB_COUNTRY";
            o.ThreeKey = true;
        }
        QuietUi ui;
        SyncResult r;
        try {
            r = RunSync(c, o, ui);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        EXPECT_EQ(r.Written, 2);
        EXPECT_EQ(r.Refused, 2);
        ASSERT_EQ(r.Refusals.size(), 2u);
        // Row numbers count from 1, so the second row of the table above is reported as 2.
        EXPECT_EQ(r.Refusals[0].Row, 2);
        EXPECT_NE(r.Refusals[0].Text.find("FOREIGN KEY"), std::string::npos) << r.Refusals[0].Text;
        EXPECT_EQ(r.Refusals[1].Row, 3);
        EXPECT_NE(r.Refusals[1].Text.find("CHECK"), std::string::npos) << r.Refusals[1].Text;
        // Grades 1 and 4 are stored: a refused row neither stops the rows after it nor undoes
        // those before it.
        EXPECT_EQ(Column("SELECT JOB_GRADE FROM JOB WHERE JOB_CODE = '" + code + "' ORDER BY 1"),
                  (std::vector<std::string>{"1", "4"}));
    }
}

TEST_F(EmployeeTest, SyncingAnArrayFieldNamesIt) {
    TabwellComponents c;
    OpenCommand(c, "SELECT JOB_CODE, JOB_GRADE, JOB_COUNTRY, LANGUAGE_REQ FROM JOB");
    std::string file = dir_->file("job_arrays.cds");
    c.ClientDataSet1.SaveToFile(file);
    c.ClientDataSet2.LoadFromFile(file);
    SyncOptions o;
    o.Table = "JOB";
    o.Key1 = "JOB_CODE";
    o.Key2 = "JOB_GRADE";
    o.Key3 = "JOB_COUNTRY";
    o.ThreeKey = true;
    QuietUi ui;
    std::string text;
    // The complaint may arrive as a refusal in the result or as an exception; both end up in text,
    // and the test asks only that it names the field and says why.
    try {
        SyncResult r = RunSync(c, o, ui);
        text = RefusalMessage(r);
    } catch (const std::exception& e) {
        text = e.what();
    }
    EXPECT_NE(text.find("Field 'LANGUAGE_REQ' is an array"), std::string::npos) << text;
}

} // namespace
