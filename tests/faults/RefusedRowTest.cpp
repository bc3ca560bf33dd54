// A row the database refuses, wherever it stands in the snapshot, is named
// in the run's report, and every other row reaches the table, in both kinds
// of run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "faults/FaultSupport.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

struct RefusalCase {
    const char* name;
    bool noCompare;
    std::set<int> refused; // 1-based snapshot rows the trigger refuses
};

class RefusedRowTest : public testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        db_ = dir_.file("refused.fdb");
        // The keyed run finds R2 and R4 and updates them; the others are new.
        // The no-comparison run starts from an empty table.
        std::string rows = GetParam().noCompare ? "" : R"(
INSERT INTO DEST VALUES ('R2', 'old 2', 20);
INSERT INTO DEST VALUES ('R4', 'old 4', 40);
)";
        CreateDatabase(db_, R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER);
CREATE EXCEPTION NO_BOOM 'boom refused';
SET TERM ^ ;
CREATE TRIGGER DEST_BOOM FOR DEST BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.NAME = 'boom') THEN EXCEPTION NO_BOOM; END^
SET TERM ; ^
)" + rows);
        WriteConnectionFile(dir_, db_);
    }
    TempDir dir_;
    std::string db_;
};

TEST_P(RefusedRowTest, ReportNamesExactlyTheRefusedRowsAndTheRestAreWritten) {
    const RefusalCase& rc = GetParam();
    constexpr int kRows = 5;
    TabwellComponents c;
    std::vector<std::vector<Variant>> snapshot;
    for (int i = 1; i <= kRows; ++i)
        snapshot.push_back(
            {S("R" + std::to_string(i)), S(rc.refused.count(i) ? "boom" : "new " + std::to_string(i)), I(i)});
    FillDestSnapshot(c.ClientDataSet2, snapshot);
    SyncOptions o = DestRun(rc.noCompare);
    RecordingUi ui;

    SyncResult r = RunSync(c, o, ui);

    const int refused = static_cast<int>(rc.refused.size());
    EXPECT_TRUE(r.Reached);
    EXPECT_EQ(r.Written, kRows - refused);
    EXPECT_EQ(r.Refused, refused);
    std::vector<int> reported;
    for (const auto& f : r.Refusals) {
        reported.push_back(f.Row);
        EXPECT_NE(f.Text.find("boom refused"), std::string::npos) << "row " << f.Row << ": " << f.Text;
    }
    EXPECT_EQ(reported, std::vector<int>(rc.refused.begin(), rc.refused.end()));
    ASSERT_EQ(ui.messages.size(), 1u);
    if (refused == 0) {
        EXPECT_EQ(ui.messages[0], "update success..!");
    } else {
        EXPECT_EQ(RowsNamedIn(ui.messages[0]), reported) << ui.messages[0];
        auto rows = [](int n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
        EXPECT_NE(ui.messages[0].find(rows(kRows - refused) + " written, " + rows(refused) + " refused"),
                  std::string::npos)
            << ui.messages[0];
    }

    // A refused row leaves the table as it was; every other row holds the snapshot's values.
    std::string expected;
    for (int i = 1; i <= kRows; ++i) {
        std::string id = "R" + std::to_string(i);
        bool existed = !rc.noCompare && (i == 2 || i == 4);
        if (!rc.refused.count(i))
            expected += id + ",new " + std::to_string(i) + "," + std::to_string(i) + ";";
        else if (existed)
            expected += id + ",old " + std::to_string(i) + "," + std::to_string(i * 10) + ";";
    }
    EXPECT_EQ(Rows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, RefusedRowTest,
    testing::Values(RefusalCase{"keyed_none", false, {}}, RefusalCase{"keyed_first", false, {1}},
                    RefusalCase{"keyed_middle_update", false, {2}},
                    RefusalCase{"keyed_middle_insert", false, {3}}, RefusalCase{"keyed_last", false, {5}},
                    RefusalCase{"keyed_first_middle_last", false, {1, 3, 5}},
                    RefusalCase{"keyed_all", false, {1, 2, 3, 4, 5}},
                    RefusalCase{"no_compare_none", true, {}}, RefusalCase{"no_compare_first", true, {1}},
                    RefusalCase{"no_compare_middle", true, {3}}, RefusalCase{"no_compare_last", true, {5}},
                    RefusalCase{"no_compare_first_middle_last", true, {1, 3, 5}},
                    RefusalCase{"no_compare_all", true, {1, 2, 3, 4, 5}}),
    tabwell::test::CaseName());

} // namespace
