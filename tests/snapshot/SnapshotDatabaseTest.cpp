// A query result from the embedded engine, exported and imported again in
// both forms: the field definitions the database gave and every value come
// back unchanged.
#include <gtest/gtest.h>

#include "app/core/Commands.h"
#include "firebird/Components.h"
#include "snapshot/SnapshotTables.h"
#include "support/CaseName.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

// Row 1 fills every column, row 2 leaves all but ID null, and row 3 has empty strings and blobs,
// which must not turn into nulls. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a
// detour through floating point would show up as ...992. The memo contains a line break and
// Chinese text, and the binary value starts with a zero byte, which would cut it short if it were
// handled as a C string.
const char* kSnapshotDdl = R"(
CREATE TABLE ALLTYPES (
  ID INTEGER NOT NULL PRIMARY KEY, C5 CHAR(5), VC VARCHAR(20), SI SMALLINT, BI BIGINT, FL FLOAT,
  DP DOUBLE PRECISION, N92 NUMERIC(9,2), N184 NUMERIC(18,4), N186 NUMERIC(18,6), D DATE, T TIME, TS TIMESTAMP,
  MEMO BLOB SUB_TYPE TEXT, BIN BLOB SUB_TYPE BINARY, BOOL BOOLEAN);
INSERT INTO ALLTYPES VALUES (1, 'AB', '中文字', -7, 9007199254740993, 0.5, 0.1, 2.50, 3.0000, -1.234500,
  '2026-12-15', '13:05:09.1234', '2024-02-29 00:00:00', 'memo
text 中文', x'00FF10', TRUE);
INSERT INTO ALLTYPES (ID) VALUES (2);
INSERT INTO ALLTYPES (ID, C5, VC, MEMO, BIN) VALUES (3, '', '', '', x'');
)";

// chosen answers the save dialog and saved answers the open dialog; they differ when the export
// adds ".cds".
struct FormCase {
    const char* name;
    const char* chosen;
    const char* saved;
};

class SnapshotOfAQuery : public testing::TestWithParam<FormCase> {};

TEST_P(SnapshotOfAQuery, ComesBackAsTheQueryShowedIt) {
    TempDir dir;
    const std::string db = dir.file("snap.fdb");
    CreateDatabase(db, kSnapshotDdl);
    WriteConnectionFile(dir, db, {"ServerCharSet=UTF8"});
    TabwellComponents c;
    // A.* comes first and the computed column last, so the checks below can find ID at 0, C5 at 1
    // and DOUBLED at the back.
    OpenCommand(c, "SELECT A.*, ID * 2 AS DOUBLED FROM ALLTYPES A ORDER BY ID");
    // The loop below reads rows 0 to 2, so a different count ends the test here.
    ASSERT_EQ(c.ClientDataSet1.RecordCount(), 3);

    // Both dialogs always return a value, so neither command sees a cancel, and the messages are
    // collected for the count check.
    struct Answers : Prompts {
        std::string save, open;
        std::vector<std::string> shown;
        std::optional<std::string> AskSaveFile(const std::string&) override { return save; }
        std::optional<std::string> AskOpenFile(const std::string&) override { return open; }
        void ShowMessage(const std::string& t) override { shown.push_back(t); }
        bool Confirm(const std::string&) override { return false; }
        void ShowError(const std::string&) override {}
    } p;
    p.save = dir.file(GetParam().chosen);
    p.open = dir.file(GetParam().saved);
    std::string lastSave, lastOpen;
    ExportCommand(c, p, lastSave);
    ImportCommand(c, p, lastOpen);

    EXPECT_EQ(p.shown, std::vector<std::string>{"3筆資料"});
    ExpectSameTable(c.ClientDataSet1, c.ClientDataSet2);
    const auto& defs = c.ClientDataSet2.FieldDefs();
    // These flags come from the database: ID is NOT NULL, DOUBLED is an expression and C5 is a
    // CHAR. The snapshot has to carry them along with the values.
    EXPECT_TRUE(defs[0].Required);
    EXPECT_TRUE(defs.back().ReadOnly);
    EXPECT_TRUE(defs[1].FixedChar);
    for (size_t r = 0; r < 3; ++r)
        for (size_t f = 0; f < defs.size(); ++f) {
            EXPECT_EQ(c.ClientDataSet2.CellText(r, f), c.ClientDataSet1.CellText(r, f))
                << r << " " << defs[f].Name;
            // Compared apart from the text so that the nulls of row 2 and the empty strings of row
            // 3 cannot pass for each other.
            EXPECT_EQ(c.ClientDataSet2.CellIsNull(r, f), c.ClientDataSet1.CellIsNull(r, f))
                << r << " " << defs[f].Name;
        }
}

// The same query goes through both forms: "week" gains ".cds" and is saved as binary, while
// "week.cds.xml" keeps its name and is saved as XML.
INSTANTIATE_TEST_SUITE_P(Forms, SnapshotOfAQuery,
                         testing::Values(FormCase{"Binary", "week", "week.cds"},
                                         FormCase{"Xml", "week.cds.xml", "week.cds.xml"}),
                         tabwell::test::CaseName());

} // namespace
