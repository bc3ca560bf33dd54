// The product discount update against a real embedded database.
#include <gtest/gtest.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "support/QueryRows.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Runs the discount command on rows held in ClientDataSet2 and compares the PRODUCT table of a
// fresh database with what those rows should have written. Each test fills the snapshot, calls
// ErrorOf to run the command, then reads the table back through Products; some also look at where
// the cursor stopped, since that tells which row failed.
class DiscountTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("discount.fdb");
        // The row with an empty PROD_ID gives a null id in the snapshot something to match.
        CreateDatabase(db_, R"(
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, ADV_MON_DIS_YN CHAR(1), ADV_MON_DIS NUMERIC(9,2));
INSERT INTO PRODUCT VALUES ('P1', 'N', 0);
INSERT INTO PRODUCT VALUES ('P2', 'N', 0);
INSERT INTO PRODUCT VALUES ('P3', 'N', 0);
INSERT INTO PRODUCT VALUES ('', 'N', 0);
)");
        WriteConnectionFile(dir_, db_);
        c_ = std::make_unique<TabwellComponents>();
    }
    // Amounts come in as currency, a whole number of ten-thousandths, while the field keeps two
    // decimals: 125000 stands for 12.5 and 5000 for 0.5.
    void Snapshot(const std::vector<std::vector<Variant>>& rows) {
        FieldDef dis = Def("ADV_MON_DIS", FieldType::Fixed);
        dis.Scale = 2;
        FillTable(c_->ClientDataSet2,
                  {Def("PROD_ID", FieldType::String, 10), Def("ADV_MON_DIS_YN", FieldType::String, 1), dis},
                  rows);
    }
    // The IS NULL column tells a null flag from a blank one: an empty text stored in CHAR(1) is
    // padded to a space, so P2 reads "P2, ,0.5,False".
    static std::string Products() {
        return QueryRows("SELECT PROD_ID, ADV_MON_DIS_YN, ADV_MON_DIS, ADV_MON_DIS_YN IS NULL FROM PRODUCT "
                         "ORDER BY PROD_ID");
    }
    // Turns success into a text too, so that a test can compare either outcome with one EXPECT_EQ.
    std::string ErrorOf() {
        try {
            DiscountCommand(*c_);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no error)";
    }
    // Members are destroyed in reverse order, so the components go before the folder that holds
    // their database.
    TempDir dir_;
    std::string db_;
    std::unique_ptr<TabwellComponents> c_;
};

TEST_F(DiscountTest, UpdatesEveryRowInOrderWithTypedParameters) {
    // The last amount is 0.0001, which becomes 0 at the column's two decimals.
    Snapshot({{S("P1"), S("Y"), Variant::FromCurrency(125000)},
              {S("P2"), N(), Variant::FromCurrency(5000)},
              {S("P1"), S("Z"), Variant::FromCurrency(10000)},
              {N(), S("E"), Variant::FromCurrency(1)}});
    EXPECT_EQ(ErrorOf(), "(no error)");
    // The later P1 row wins; a null flag becomes the empty text; a null PROD_ID matches ''.
    EXPECT_EQ(Products(), ",E,0,False;P1,Z,1,False;P2, ,0.5,False;P3,N,0,False;");
    EXPECT_TRUE(c_->ClientDataSet2.Eof());
    EXPECT_EQ(ErrorOf(), "(no error)");
    EXPECT_EQ(Products(), ",E,0,False;P1,Z,1,False;P2, ,0.5,False;P3,N,0,False;")
        << "running twice changes nothing";
}

TEST_F(DiscountTest, NullDiscountStopsAtItsRow) {
    Snapshot({{S("P1"), S("Y"), Variant::FromCurrency(10000)},
              {S("P2"), S("Y"), N()},
              {S("P3"), S("Y"), Variant::FromCurrency(30000)}});
    EXPECT_EQ(ErrorOf(), "No value for parameter 'ADV_MON_DIS'");
    // P1 keeps its new values although the next row fails: the rows before the failure are not
    // rolled back.
    EXPECT_EQ(Products(), ",N,0,False;P1,Y,1,False;P2,N,0,False;P3,N,0,False;");
    EXPECT_EQ(c_->ClientDataSet2.FieldByName("PROD_ID").AsString(), "P2")
        << "the cursor stays on the failing row";
}

// Rows go to the server many at a time; a row the server refuses in the
// middle of them still stops the update exactly there: every row before it
// written, none after it.
TEST_F(DiscountTest, RefusedRowAmongManyStopsAtItsRow) {
    constexpr int kRows = 250, kBad = 150;
    std::vector<std::vector<Variant>> rows;
    // The ids cycle through i % 3 + 1, so row 147 is P1, 148 is P2 and 149 is P3, each with its
    // row number as discount. Row 150 has 14 characters for a VARCHAR(10).
    for (int i = 1; i <= kRows; ++i)
        rows.push_back({S(i == kBad ? "LONGER_THAN_10" : "P" + std::to_string(i % 3 + 1)), S("Y"),
                        Variant::FromCurrency(i * 10000LL)});
    Snapshot(rows);
    EXPECT_NE(ErrorOf(), "(no error)");
    // Rows 147, 148 and 149 were the last of P1, P2 and P3.
    EXPECT_EQ(Products(), ",N,0,False;P1,Y,147,False;P2,Y,148,False;P3,Y,149,False;");
    // RecNo counts from zero here, so row 150 is record 149.
    EXPECT_EQ(c_->ClientDataSet2.RecNo(), static_cast<size_t>(kBad - 1))
        << "the cursor stays on the failing row";
}

TEST_F(DiscountTest, MissingFieldIsNamedBeforeAnythingRuns) {
    FillTable(c_->ClientDataSet2,
              {Def("PROD_ID", FieldType::String, 10), Def("ADV_MON_DIS", FieldType::Integer)},
              {{S("P1"), I(5)}});
    EXPECT_EQ(ErrorOf(), "ClientDataSet2: Field 'ADV_MON_DIS_YN' not found");
    // P1 unchanged shows that the field is looked up before the first row is written.
    EXPECT_EQ(Products(), ",N,0,False;P1,N,0,False;P2,N,0,False;P3,N,0,False;");
}

TEST_F(DiscountTest, ClosedOrEmptyTableRunsNothing) {
    EXPECT_EQ(ErrorOf(), "ClientDataSet2: Cannot perform this operation on a closed dataset");
    Snapshot({});
    EXPECT_EQ(ErrorOf(), "(no error)");
    // Holds after both calls, the one on the closed table and the one on the empty table.
    EXPECT_FALSE(c_->SQLConnection1.Connected()) << "no row, no connection";
}

} // namespace
