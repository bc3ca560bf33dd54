// Price lists from spreadsheets into a real database: keyed runs and the
// discount update from CSV and XLSX files, through the command line, on the
// embedded engine; texts that do not convert to their column refuse their row.
#include <gtest/gtest.h>

#include <sstream>

#include "app/core/Cli.h"
#include "support/QueryRows.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "xls/XLSGridExport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

class SheetSyncTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("sheets.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE PRICE_LIST (PROD_ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(30), PRICE NUMERIC(9,2),
                         VALID_FROM DATE, ACTIVE BOOLEAN);
INSERT INTO PRICE_LIST VALUES (1, 'rose', 10, '2024-01-01', TRUE);
INSERT INTO PRICE_LIST VALUES (2, 'lily', 20, '2024-01-01', TRUE);
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, ADV_MON_DIS_YN CHAR(1), ADV_MON_DIS NUMERIC(9,2));
INSERT INTO PRODUCT VALUES ('P1', 'N', 0);
INSERT INTO PRODUCT VALUES ('P2', 'N', 0);
)");
        WriteConnectionFile(dir_, db_);
    }
    int Run(std::vector<std::string> args) {
        out_.str("");
        err_.str("");
        return RunCommandLine(args, out_, err_);
    }
    /// Writes a table as Tabwell's own XLSX export writes it.
    std::string Xlsx(const std::string& name, std::vector<FieldDef> defs,
                     const std::vector<std::vector<Variant>>& rows) {
        TClientDataSet ds("ClientDataSet1");
        FillTable(ds, std::move(defs), rows);
        const std::string path = dir_.file(name);
        SaveGridToXLSX(GridColumns(&ds), &ds, path);
        return path;
    }
    std::string Csv(const std::string& name, const std::string& bytes) {
        const std::string path = dir_.file(name);
        WriteFile(path, bytes);
        return path;
    }
    static std::string Prices() {
        return QueryRows("SELECT PROD_ID, NAME, PRICE, VALID_FROM, ACTIVE FROM PRICE_LIST ORDER BY PROD_ID");
    }
    TempDir dir_;
    std::string db_;
    std::ostringstream out_, err_;
};

Variant D(int y, int m, int d) {
    return Variant::FromDate(EncodeDate(y, m, d));
}

class SheetKeyedRunTest : public SheetSyncTest, public testing::WithParamInterface<const char*> {};

TEST_P(SheetKeyedRunTest, WritesTypedValuesCompared) {
    const std::string form = GetParam();
    const std::string file =
        form == "csv" ? Csv("prices.csv", "PROD_ID,NAME,PRICE,VALID_FROM,ACTIVE\r\n"
                                          "1,rose,12.50,2024-02-01,True\r\n"
                                          "3,\"tulip, red\",7.25,2024-02-01,False\r\n")
                      : Xlsx("prices.xlsx",
                             {Def("PROD_ID", FieldType::Integer), Def("NAME", FieldType::String, 30),
                              Def("PRICE", FieldType::Decimal, 0, 2, 9), Def("VALID_FROM", FieldType::Date),
                              Def("ACTIVE", FieldType::Boolean)},
                             {{I(1), S("rose"), Variant::FromDecimal({1250, 2}), D(2024, 2, 1),
                               Variant::FromBoolean(true)},
                              {I(3), S("tulip, red"), Variant::FromDecimal({725, 2}), D(2024, 2, 1),
                               Variant::FromBoolean(false)}});
    EXPECT_EQ(Run({"sync", file, "--table", "PRICE_LIST", "--key", "PROD_ID", "--dry-run"}), 0) << err_.str();
    // The value as the column will hold it, whichever form it came in.
    EXPECT_EQ(out_.str(), "1 to insert, 1 to update, 0 unchanged\n"
                          "1: PRICE 10 → 12.5\n1: VALID_FROM 2024-01-01 → 2024-02-01\n");
    EXPECT_EQ(Run({"sync", file, "--table", "PRICE_LIST", "--key", "PROD_ID", "--yes"}), 0) << err_.str();
    EXPECT_EQ(Prices(),
              "1,rose,12.5,2024-02-01,True;2,lily,20,2024-01-01,True;3,tulip, red,7.25,2024-02-01,False;");
}

INSTANTIATE_TEST_SUITE_P(Forms, SheetKeyedRunTest, testing::Values("csv", "xlsx"));

// A number with decimals for an integer column is refused from a workbook as
// its text is from a CSV file, never rounded; the dry run shows the values
// as their columns will hold them.
class SheetFractionTest : public SheetSyncTest, public testing::WithParamInterface<const char*> {};

TEST_P(SheetFractionTest, IntoAnIntegerColumnIsRefusedNotRounded) {
    const std::string form = GetParam();
    const std::string file =
        form == "csv" ? Csv("fractions.csv", "PROD_ID,PRICE\r\n1,7.125\r\n2.5,9\r\n")
                      : Xlsx("fractions.xlsx",
                             {Def("PROD_ID", FieldType::Decimal, 0, 1, 9), Def("PRICE", FieldType::Float)},
                             {{Variant::FromDecimal({10, 1}), Variant::FromFloat(7.125)},
                              {Variant::FromDecimal({25, 1}), Variant::FromFloat(9)}});
    // The file's row (its title row counted), the record's key, the field and the value.
    const std::string refusal =
        "row 3 (PROD_ID 2.5): PROD_ID: \"2.5\" is not an integer (digits, an optional sign)";
    EXPECT_EQ(Run({"sync", file, "--table", "PRICE_LIST", "--key", "PROD_ID", "--dry-run"}), 0) << err_.str();
    EXPECT_EQ(out_.str(),
              "0 to insert, 1 to update, 0 unchanged\n1: PRICE 10 → 7.13\n1 row refused\n" + refusal + "\n");
    EXPECT_EQ(Run({"sync", file, "--table", "PRICE_LIST", "--key", "PROD_ID", "--yes"}), 1);
    EXPECT_NE(err_.str().find("1 row written, 1 row refused.\r\n" + refusal), std::string::npos)
        << err_.str();
    EXPECT_EQ(Prices(), "1,rose,7.13,2024-01-01,True;2,lily,20,2024-01-01,True;");
    // What was written is what the file asks, to the column's decimals: unchanged.
    EXPECT_EQ(Run({"sync", file, "--table", "PRICE_LIST", "--key", "PROD_ID", "--dry-run"}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "0 to insert, 0 to update, 1 unchanged\n1 row refused\n" + refusal + "\n");
    // Inserting every row refuses it as well.
    RunIsql("CONNECT '" + db_ + "' USER 'SYSDBA';\nDELETE FROM PRICE_LIST;\nCOMMIT;\n");
    // Without keys the record is named by its fields.
    EXPECT_EQ(Run({"sync", file, "--table", "PRICE_LIST", "--no-compare", "--yes"}), 1);
    EXPECT_NE(
        err_.str().find("1 row written, 1 row refused.\r\nrow 3 (PROD_ID 2.5, PRICE 9): PROD_ID: \"2.5\" is "
                        "not an integer (digits, an optional sign)"),
        std::string::npos)
        << err_.str();
    EXPECT_EQ(Prices(), "1,,7.13,,;");
}

INSTANTIATE_TEST_SUITE_P(Forms, SheetFractionTest, testing::Values("csv", "xlsx"));

TEST_F(SheetSyncTest, TextsThatDoNotConvertAreRefusedByRowIntoTheRejectsFile) {
    const std::string csv = Csv("bad.csv", "PROD_ID,NAME,PRICE,VALID_FROM,ACTIVE\r\n"
                                           "1,rose,abc,2024-02-01,True\r\n"
                                           "x9,weed,1,2024-02-01,True\r\n"
                                           "2,lily,21.5,2024-13-01,True\r\n"
                                           "4,iris,4.5,2024-02-01,maybe\r\n"
                                           "5,fern,5,2024-02-01,False\r\n"
                                           "6,moss,\"\",,\r\n");
    // A dry run reports the same refusals and writes nothing.
    EXPECT_EQ(Run({"sync", csv, "--table", "PRICE_LIST", "--key", "PROD_ID", "--dry-run"}), 0) << err_.str();
    EXPECT_EQ(out_.str(),
              "1 to insert, 0 to update, 0 unchanged\n5 rows refused\n"
              "row 2 (PROD_ID 1): PRICE: \"abc\" is not a number (digits with \".\" before the decimals)\n"
              "row 3 (PROD_ID x9): PROD_ID: \"x9\" is not an integer (digits, an optional sign)\n"
              "row 4 (PROD_ID 2): VALID_FROM: \"2024-13-01\" is not a date (YYYY-MM-DD)\n"
              "row 5 (PROD_ID 4): ACTIVE: \"maybe\" is not True or False\n"
              "row 7 (PROD_ID 6): PRICE: \"\" is not a number (digits with \".\" before the decimals)\n");
    const std::string rejects = dir_.file("rejects.csv.cds");
    EXPECT_EQ(Run({"sync", csv, "--table", "PRICE_LIST", "--key", "PROD_ID", "--yes", "--rejects", rejects}),
              1);
    EXPECT_NE(err_.str().find("1 row written, 5 rows refused."), std::string::npos) << err_.str();
    EXPECT_EQ(Prices(), "1,rose,10,2024-01-01,True;2,lily,20,2024-01-01,True;5,fern,5,2024-02-01,False;");
    ASSERT_EQ(Run({"import", rejects}), 0) << err_.str();
    EXPECT_EQ(out_.str(), "PROD_ID,NAME,PRICE,VALID_FROM,ACTIVE\r\n"
                          "1,rose,abc,2024-02-01,True\r\nx9,weed,1,2024-02-01,True\r\n"
                          "2,lily,21.5,2024-13-01,True\r\n4,iris,4.5,2024-02-01,maybe\r\n6,moss,\"\",,\r\n");
}

TEST_F(SheetSyncTest, DiscountUpdateFromEitherForm) {
    const std::string csv = Csv("dis.CSV", "PROD_ID,ADV_MON_DIS_YN,ADV_MON_DIS\r\nP1,Y,0.15\r\nP2,N,0.3\r\n");
    EXPECT_EQ(Run({"discount", csv}), 0) << err_.str();
    EXPECT_EQ(QueryRows("SELECT PROD_ID, ADV_MON_DIS_YN, ADV_MON_DIS FROM PRODUCT ORDER BY 1"),
              "P1,Y,0.15;P2,N,0.3;");
    const std::string xlsx = Xlsx(
        "dis.xlsx",
        {Def("PROD_ID", FieldType::String, 10), Def("ADV_MON_DIS_YN", FieldType::String, 1),
         Def("ADV_MON_DIS", FieldType::Decimal, 0, 2, 9)},
        {{S("P1"), S("N"), Variant::FromDecimal({25, 2})}, {S("P2"), S("Y"), Variant::FromDecimal({50, 2})}});
    EXPECT_EQ(Run({"discount", xlsx}), 0) << err_.str();
    EXPECT_EQ(QueryRows("SELECT PROD_ID, ADV_MON_DIS_YN, ADV_MON_DIS FROM PRODUCT ORDER BY 1"),
              "P1,N,0.25;P2,Y,0.5;");
}

TEST_F(SheetSyncTest, DiscountWithATextThatDoesNotConvertChangesNothing) {
    const std::string csv =
        Csv("dis.csv", "PROD_ID,ADV_MON_DIS_YN,ADV_MON_DIS\r\nP1,Y,0.15\r\nP2,Y,15%\r\nP1,Y,1,5\r\n");
    EXPECT_EQ(Run({"discount", csv}), 1);
    EXPECT_EQ(err_.str(), "CSV file \"" + csv + "\": row 4 has more fields than the header's 3.\n");
    WriteFile(csv, "PROD_ID,ADV_MON_DIS_YN,ADV_MON_DIS\r\nP1,Y,0.15\r\nP2,Y,15%\r\nP1,Y,x\r\n");
    EXPECT_EQ(Run({"discount", csv}), 1);
    EXPECT_EQ(err_.str(), "3筆資料\nnothing updated: 2 rows refused\r\n"
                          "row 3 (PROD_ID P2): ADV_MON_DIS: \"15%\" is not a number (digits with \".\" "
                          "before the decimals)\r\n"
                          "row 4 (PROD_ID P1): ADV_MON_DIS: \"x\" is not a number (digits with \".\" before "
                          "the decimals)\n");
    EXPECT_EQ(QueryRows("SELECT PROD_ID, ADV_MON_DIS_YN, ADV_MON_DIS FROM PRODUCT ORDER BY 1"),
              "P1,N,0;P2,N,0;");
}

TEST_F(SheetSyncTest, DiscountFieldTheFileLacksNamesItsHeaders) {
    const std::string csv = Csv("blank.csv", "PROD_ID,ADV_MON_DIS_YN ,ADV_MON_DIS\r\nP1,Y,0.15\r\n");
    EXPECT_EQ(Run({"discount", csv}), 1);
    EXPECT_NE(err_.str().find("ClientDataSet2: Field 'ADV_MON_DIS_YN' not found; the file's headers are "
                              "\"PROD_ID\", \"ADV_MON_DIS_YN \" (a blank at its end), \"ADV_MON_DIS\""),
              std::string::npos)
        << err_.str();
    EXPECT_EQ(QueryRows("SELECT PROD_ID, ADV_MON_DIS_YN, ADV_MON_DIS FROM PRODUCT ORDER BY 1"),
              "P1,N,0;P2,N,0;");
}

} // namespace
