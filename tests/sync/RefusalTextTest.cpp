// What a refused row is reported as: the row as the operator finds it in the
// file (a spreadsheet's title row counted), the row's key, the field, the
// value and the reason in words; the same line in the window's list (the
// core's RefusalLine) and on the command line. On the embedded engine.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/core/Cli.h"
#include "app/core/Commands.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/ScriptedPrompts.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRefusals.h"
#include "xls/XLSGridExport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

class RefusalTextTest : public testing::Test {
public:
    void SetUp() override {
        db_ = dir_.file("refusals.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE ITEMS (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(10) NOT NULL, QTY INTEGER,
                    SMALL SMALLINT, PRICE NUMERIC(5,2), SOLD_ON DATE, BARCODE VARCHAR(13),
                    CONSTRAINT QTY_NOT_NEGATIVE CHECK (QTY >= 0));
INSERT INTO ITEMS (ID, NAME) VALUES ('OLD', 'old');
CREATE TABLE MIXED (ID VARCHAR(10) NOT NULL PRIMARY KEY, BARCODE VARCHAR(13), "Barcode" VARCHAR(13));
)");
        WriteConnectionFile(dir_, db_);
    }
    int Run(std::vector<std::string> args) {
        out_.str("");
        err_.str("");
        return RunCommandLine(args, out_, err_);
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.file(name);
        WriteFile(path, bytes);
        return path;
    }
    /// A workbook as Tabwell's own XLSX export writes it.
    std::string Xlsx(const std::string& name, std::vector<FieldDef> defs,
                     const std::vector<std::vector<Variant>>& rows) {
        TClientDataSet ds("ClientDataSet1");
        FillTable(ds, std::move(defs), rows);
        const std::string path = dir_.file(name);
        SaveGridToXLSX(GridColumns(&ds), &ds, path);
        return path;
    }
    /// The file loaded as "Import" loads it and run as "Begin" runs it; the refusal lines.
    std::vector<std::string> WindowLines(const std::string& file, bool noCompare) {
        TabwellComponents c;
        ScriptedPrompts p;
        p.openAnswer = file;
        std::string last;
        ImportCommand(c, p, last);
        SyncOptions o;
        o.Table = "ITEMS";
        o.Key1 = "ID";
        o.NoCompare = noCompare;
        RecordingUi ui;
        SyncResult r = RunSync(c, o, ui);
        std::vector<std::string> lines;
        for (const SyncRefusal& f : r.Refusals)
            lines.push_back(RefusalLine(f));
        return lines;
    }
    void Empty(const std::string& deletion) {
        RunIsql("CONNECT '" + db_ + "' USER 'SYSDBA';\n" + deletion + ";\nCOMMIT;\n");
    }
    TempDir dir_;
    std::string db_;
    std::ostringstream out_, err_;
};

struct RefusalTextCase {
    const char* name;
    std::function<std::string(RefusalTextTest&)> file;
    bool noCompare;
    std::string expected; // the one refusal's line
};

class RefusalLineTest : public RefusalTextTest, public testing::WithParamInterface<RefusalTextCase> {};

TEST_P(RefusalLineTest, WindowAndCommandLineNameRowFieldValueAndReason) {
    const RefusalTextCase& k = GetParam();
    const std::string file = k.file(*this);
    const std::vector<std::string> lines = WindowLines(file, k.noCompare);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], k.expected);
    // The command line prints the same line, after the counts.
    std::vector<std::string> args{"sync", file, "--table", "ITEMS", "--yes"};
    if (k.noCompare)
        args.push_back("--no-compare");
    else
        args.insert(args.end(), {"--key", "ID"});
    EXPECT_EQ(Run(args), 1);
    EXPECT_NE(err_.str().find("1 row refused.\r\n" + k.expected + "\n"), std::string::npos) << err_.str();
}

const std::string kSixtyOne(61, 'x');

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusalLineTest,
    testing::Values(
        // The server's truncation, which names no column: the field found by the value's length.
        RefusalTextCase{
            "csv_text_too_long",
            [](RefusalTextTest& t) { return t.File("long.csv", "ID,NAME\r\nA,ok\r\nB,abcdefghijk\r\n"); },
            false, "row 3 (ID B): NAME: 11 characters, at most 10 (\"abcdefghijk\")"},
        // A long value is cut where it is shown.
        RefusalTextCase{
            "csv_long_value_cut",
            [](RefusalTextTest& t) { return t.File("cut.csv", "ID,NAME\r\nA," + kSixtyOne + "\r\n"); }, false,
            "row 2 (ID A): NAME: 61 characters, at most 10 (\"" + std::string(40, 'x') + "...\")"},
        RefusalTextCase{"xlsx_integer_overflow",
                        [](RefusalTextTest& t) {
                            return t.Xlsx("qty.xlsx",
                                          {Def("ID", FieldType::String, 10),
                                           Def("NAME", FieldType::String, 10),
                                           Def("QTY", FieldType::LargeInt)},
                                          {{S("A"), S("a"), Variant::FromLargeInt(5)},
                                           {S("B"), S("b"), Variant::FromLargeInt(2147483648LL)}});
                        },
                        false, "row 3 (ID B): QTY: 2147483648 is more than an INTEGER holds"},
        RefusalTextCase{
            "csv_integer_overflow",
            [](RefusalTextTest& t) { return t.File("qty.csv", "ID,NAME,QTY\r\nA,a,-2147483649\r\n"); }, false,
            "row 2 (ID A): QTY: \"-2147483649\" is less than an INTEGER holds"},
        RefusalTextCase{
            "csv_smallint_overflow",
            [](RefusalTextTest& t) { return t.File("small.csv", "ID,NAME,SMALL\r\nA,a,40000\r\n"); }, false,
            "row 2 (ID A): SMALL: \"40000\" is more than a SMALLINT holds"},
        RefusalTextCase{
            "csv_not_a_number",
            [](RefusalTextTest& t) { return t.File("abc.csv", "ID,NAME,QTY\r\nA,a,1\r\nB,b,abc\r\n"); },
            false, "row 3 (ID B): QTY: \"abc\" is not an integer (digits, an optional sign)"},
        RefusalTextCase{
            "csv_not_a_date",
            [](RefusalTextTest& t) { return t.File("day.csv", "ID,NAME,SOLD_ON\r\nA,a,2024-13-01\r\n"); },
            false, "row 2 (ID A): SOLD_ON: \"2024-13-01\" is not a date (YYYY-MM-DD)"},
        // More than the NUMERIC's 32 bits hold: refused by the server, which names no column.
        RefusalTextCase{
            "csv_numeric_overflow",
            [](RefusalTextTest& t) { return t.File("price.csv", "ID,NAME,PRICE\r\nA,a,30000000\r\n"); },
            false,
            "row 2 (ID A): PRICE: \"30000000\" is more than a NUMERIC of 2 decimals holds (at most "
            "21474836.47)"},
        RefusalTextCase{"csv_required_missing",
                        [](RefusalTextTest& t) { return t.File("null.csv", "ID,NAME\r\nA,a\r\nB,\r\n"); },
                        false, "row 3 (ID B): NAME: must have a value"},
        // A run without keys names the row by its first fields.
        RefusalTextCase{"csv_key_already_there",
                        [](RefusalTextTest& t) { return t.File("dup.csv", "ID,NAME\r\nOLD,again\r\n"); },
                        true,
                        "row 2 (ID OLD, NAME again): ID: \"OLD\" is already in another row of the table (a "
                        "unique key)"},
        // A key longer than its column: refused by the server as the row is looked up.
        RefusalTextCase{
            "csv_key_too_long",
            [](RefusalTextTest& t) { return t.File("key.csv", "ID,NAME\r\nKEY-LONGER-THAN-TEN,x\r\n"); },
            false, "row 2 (ID KEY-LONGER-THAN-TEN): ID: 19 characters, at most 10 (\"KEY-LONGER-THAN-TEN\")"},
        RefusalTextCase{
            "snapshot_key_too_long",
            [](RefusalTextTest& t) {
                TClientDataSet ds("ClientDataSet2");
                FillTable(ds, {Def("ID", FieldType::String, 20), Def("NAME", FieldType::String, 20)},
                          {{S("KEY-LONGER-THAN-TEN"), S("x")}});
                const std::string path = t.File("key.cds", "");
                ds.SaveToFile(path);
                return path;
            },
            false, "row 1 (ID KEY-LONGER-THAN-TEN): ID: 19 characters, at most 10 (\"KEY-LONGER-THAN-TEN\")"},
        // A refusal that names no field keeps the server's words, its lines joined.
        RefusalTextCase{"server_words",
                        [](RefusalTextTest& t) { return t.File("neg.csv", "ID,NAME,QTY\r\nA,a,-1\r\n"); },
                        false,
                        "row 2 (ID A): Operation violates CHECK constraint QTY_NOT_NEGATIVE on view or table "
                        "ITEMS; At trigger 'CHECK_1'"},
        // A snapshot's records are counted from 1: it has no title row.
        RefusalTextCase{"snapshot_counts_records",
                        [](RefusalTextTest& t) {
                            TClientDataSet ds("ClientDataSet2");
                            FillTable(ds,
                                      {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
                                      {{S("A"), S("a")}, {S("B"), S("abcdefghijk")}});
                            const std::string path = t.File("week.cds", "");
                            ds.SaveToFile(path);
                            return path;
                        },
                        false, "row 2 (ID B): NAME: 11 characters, at most 10 (\"abcdefghijk\")"}),
    tabwell::test::CaseName());

TEST_F(RefusalTextTest, DryRunAndRejectsCountRowsAsTheFileDoes) {
    // The dry run's list and the rejects file: the title row counted, the refused records themselves.
    const std::string csv = File("rows.csv", "ID,NAME,QTY\r\nA,a,1\r\nB,b,x\r\nC,c,2\r\nD,d,y\r\n");
    EXPECT_EQ(Run({"sync", csv, "--table", "ITEMS", "--key", "ID", "--dry-run"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "2 to insert, 0 to update, 0 unchanged\n2 rows refused\n"
                          "row 3 (ID B): QTY: \"x\" is not an integer (digits, an optional sign)\n"
                          "row 5 (ID D): QTY: \"y\" is not an integer (digits, an optional sign)\n");
    const std::string rejects = dir_.file("rejects.cds");
    EXPECT_EQ(Run({"sync", csv, "--table", "ITEMS", "--key", "ID", "--yes", "--rejects", rejects}), 1);
    ASSERT_EQ(Run({"import", rejects}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "ID,NAME,QTY\r\nB,b,x\r\nD,d,y\r\n");
}

TEST_F(RefusalTextTest, DryRunRefusesTheTextsTheRunRefuses) {
    // NAME holds 10 characters: "abcdefghijk" is refused when written, the
    // blanks after "abcdefghij" are dropped by the engine and the row is written.
    const std::string csv = File("long.csv", "ID,NAME\r\nA,abcdefghijk\r\nB,abcdefghij   \r\nC,c\r\n");
    const std::string why = ": NAME: 11 characters, at most 10 (\"abcdefghijk\")\n";
    // A run without keys names a row by its first fields; it writes into an empty table only.
    const struct {
        std::vector<std::string> mode;
        std::string dry;
        std::string refused;
    } kModes[] = {
        {{"--key", "ID"}, "2 to insert, 0 to update, 0 unchanged\n1 row refused\n", "row 2 (ID A)" + why},
        {{"--no-compare"}, "2 to insert\n1 row refused\n", "row 2 (ID A, NAME abcdefghijk)" + why},
    };
    for (const auto& m : kModes) {
        SCOPED_TRACE(m.mode[0]);
        Empty("DELETE FROM ITEMS WHERE ID <> 'OLD'");
        std::vector<std::string> args{"sync", csv, "--table", "ITEMS"};
        args.insert(args.end(), m.mode.begin(), m.mode.end());
        std::vector<std::string> dry = args;
        dry.push_back("--dry-run");
        EXPECT_EQ(Run(dry), 0) << err_.str();
        EXPECT_EQ(out_.str(), m.dry + m.refused);
        if (m.mode[0] == "--no-compare") Empty("DELETE FROM ITEMS");
        args.push_back("--yes");
        EXPECT_EQ(Run(args), 1);
        EXPECT_NE(err_.str().find(m.refused), std::string::npos) << err_.str();
        EXPECT_EQ(QueryRows("SELECT ID, NAME FROM ITEMS WHERE ID <> 'OLD' ORDER BY ID"), "B,abcdefghij;C,c;");
    }
}

TEST_F(RefusalTextTest, WorkbookRowsCountFromItsTitleRow) {
    // The title row of Tabwell's own workbook is row 1; a blank row between records keeps the numbering.
    const std::string xlsx =
        Xlsx("gap.xlsx", {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
             {{S("A"), S("a")}, {N(), N()}, {S("C"), S("abcdefghijklmn")}});
    const std::vector<std::string> lines = WindowLines(xlsx, false);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "row 3 (ID (null)): ID: must have a value");
    EXPECT_EQ(lines[1], "row 4 (ID C): NAME: 14 characters, at most 10 (\"abcdefghijklmn\")");
}

// ------------------------------------------------------------------ headers

struct HeaderCase {
    const char* name;
    std::string csv;
    const char* table;
    const char* key;
    std::string error; // what the command says, in part; "" when it writes
    std::string rows;  // the table's rows afterwards
};

class HeaderTest : public RefusalTextTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, HeadersMatchedAsTypedNamesAre) {
    const HeaderCase& k = GetParam();
    const std::string file = File("headers.csv", k.csv);
    const int status = Run({"sync", file, "--table", k.table, "--key", k.key, "--yes"});
    if (k.error.empty()) {
        EXPECT_EQ(status, 0) << err_.str();
    } else {
        EXPECT_EQ(status, 1);
        EXPECT_NE(err_.str().find(k.error), std::string::npos) << err_.str();
    }
    const std::string table = k.table;
    EXPECT_EQ(QueryRows(table != "MIXED" ? "SELECT ID, NAME, BARCODE FROM ITEMS ORDER BY ID"
                                         : "SELECT ID, BARCODE, \"Barcode\" FROM MIXED ORDER BY ID"),
              k.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderTest,
    testing::Values(
        HeaderCase{"any_letter_case", "id,Name,barcode\r\nN1,n,123\r\n", "ITEMS", "ID", "",
                   "N1,n,123;OLD,old,;"},
        // Rows looked up many to a statement take the matched names too.
        HeaderCase{"any_letter_case_many_rows", "id,Name,barcode\r\nN1,n,1\r\nOLD,o,2\r\nN2,m,3\r\n", "ITEMS",
                   "ID", "", "N1,n,1;N2,m,3;OLD,o,2;"},
        HeaderCase{"key_typed_in_lower_case", "ID,NAME\r\nOLD,renamed\r\n", "ITEMS", "id", "",
                   "OLD,renamed,;"},
        HeaderCase{
            "blank_at_the_end", "ID,NAME,BARCODE \r\nN1,n,123\r\n", "ITEMS", "ID",
            "The file's header \"BARCODE \" (a blank at its end) names no column of table ITEMS; without its "
            "blanks it would be BARCODE; the file's headers are \"ID\", \"NAME\", \"BARCODE \" (a blank at "
            "its end)",
            "OLD,old,;"},
        HeaderCase{
            "blank_at_the_start", "ID, NAME\r\nN1,n\r\n", "ITEMS", "ID",
            "The file's header \" NAME\" (a blank at its start) names no column of table ITEMS; without its "
            "blanks it would be NAME",
            "OLD,old,;"},
        HeaderCase{
            "no_such_column", "ID,NAME,COLOUR\r\nN1,n,red\r\n", "ITEMS", "ID",
            "The file's header \"COLOUR\" names no column of table ITEMS; the file's headers are \"ID\", "
            "\"NAME\", \"COLOUR\"",
            "OLD,old,;"},
        // Two columns differ only in letter case: a header in a third case could be either.
        HeaderCase{
            "two_columns_alike", "ID,barcode\r\nN1,123\r\n", "MIXED", "ID",
            "The file's header \"barcode\" matches the columns BARCODE and Barcode of table MIXED alike; "
            "write it as one of them exactly",
            ""},
        HeaderCase{"exact_name_among_alike", "ID,Barcode\r\nN1,mixed\r\n", "MIXED", "ID", "", "N1,,mixed;"},
        HeaderCase{"no_such_table", "ID\r\nN1\r\n", "NOPE", "ID", "Table unknown", "OLD,old,;"},
        // A key the file lacks: its headers are listed.
        HeaderCase{"key_not_in_the_file", "ID,NAME\r\nN1,n\r\n", "ITEMS", "BARCODE",
                   "ClientDataSet2: Field 'BARCODE' not found; the file's headers are \"ID\", \"NAME\"",
                   "OLD,old,;"}),
    tabwell::test::CaseName());

} // namespace
