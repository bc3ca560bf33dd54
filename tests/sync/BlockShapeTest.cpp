// Batched runs whose blocks mix inserts and updates of different columns in
// no regular order: each block's text would be new to the server, which
// prepares it anew (reading the columns' types from its system tables for
// every input). After a few such texts a run writes its blocks in one text
// for every change. The rows it writes are the same either way: checked
// against the table as the test computes it, refused rows included, and an
// exact revert of the journalled run.
#include <gtest/gtest.h>

#include <map>

#include "firebird/Components.h"
#include "support/CaseName.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/Revert.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;

namespace {

constexpr int kShapeTableRows = 2500, kShapeRows = 4000;

struct ShapeCase {
    const char* name;
    bool journal;
};

void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockShapeTest : public testing::TestWithParam<ShapeCase> {};

// The first row where two tables' texts ("a,b;c,d;") differ, or "" when they do not.
std::string FirstDifference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    if (at == got.size() && at == want.size()) return {};
    const size_t from = want.rfind(';', at) == std::string::npos ? 0 : want.rfind(';', at) + 1;
    return "got \"" + got.substr(from, got.find(';', from) - from) + "\", want \"" +
           want.substr(from, want.find(';', from) - from) + "\"";
}

std::string ShapeKey(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "K%05d", i);
    return b;
}

TEST_P(BlockShapeTest, IrregularBlocksWriteWhatRowsAskWithoutAPrepareEach) {
    TempDir dir;
    const std::string db = dir.file("shapes.fdb");
    CreateDatabase(db,
                   "CREATE TABLE T (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER,\n"
                   "  PRICE NUMERIC(9,2), CODE CHAR(5), CONSTRAINT QTY_OK CHECK (QTY >= 0));\n"
                   "SET TERM ^ ;\nEXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " +
                       std::to_string(kShapeTableRows) +
                       ") DO BEGIN INSERT INTO T VALUES ('K' || LPAD(:I, 5, '0'), 'n' || :I, :I, :I / 4.0, "
                       "IIF(MOD(:I, 7) = 0, NULL, 'c' || MOD(:I, 10))); I = I + 1; END END^\n"
                       "SET TERM ; ^\n");
    WriteConnectionFile(dir, db);
    const std::string before = QueryRows("SELECT * FROM T ORDER BY ID");
    TabwellComponents keep; // the database stays open: its counters run on between attachments
    keep.SQLConnection1.Open();

    // The table as the test expects it after the run, by key.
    std::map<std::string, std::vector<std::string>> want;
    for (int i = 0; i < kShapeTableRows; ++i) {
        want[ShapeKey(i)] = {"n" + std::to_string(i), std::to_string(i), "",
                             i % 7 == 0 ? "" : "c" + std::to_string(i % 10) + "   "};
    }
    std::vector<std::vector<Variant>> rows;
    std::vector<int> refused;
    uint32_t seed = 7;
    int nextNew = kShapeTableRows, nextOld = 0;
    for (int k = 0; k < kShapeRows; ++k) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t roll = seed >> 16;
        const bool update = roll % 3 != 0 && nextOld < kShapeTableRows;
        const int i = update ? nextOld++ : nextNew++;
        const std::string key = ShapeKey(i);
        std::vector<std::string> now =
            update ? want[key] : std::vector<std::string>{"new " + std::to_string(i), "1", "", ""};
        // Which columns a row changes varies: the name, the quantity, the code, or several.
        const uint32_t alter = update ? (roll >> 2) % 8 : 7;
        if (alter & 1) now[0] = "name " + std::to_string(k);
        if (alter & 2) now[1] = std::to_string(k % 50);
        if (alter & 4) now[3] = k % 5 == 0 ? "" : "x" + std::to_string(k % 9) + "   ";
        const bool refuse = k % 797 == 13; // the check refuses a negative quantity
        if (refuse) now[1] = "-1";
        rows.push_back({S(key), S(now[0]), I(std::stoi(now[1])),
                        now[3].empty() ? N() : S(now[3].substr(0, now[3].find(' ')))});
        if (refuse)
            refused.push_back(k + 1);
        else
            want[key] = now;
    }
    TabwellComponents c;
    FillTable(c.ClientDataSet2,
              {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
               Def("QTY", FieldType::Integer), Def("CODE", FieldType::String, 5)},
              rows);
    SyncOptions o;
    o.Table = "T";
    o.Key1 = "ID";
    o.CommitEvery = 1000;
    if (GetParam().journal) o.UndoFile = dir.file("run.undo");
    RecordingUi ui;
    const long long prepared = c.DataSetProvider1.Prepares();
    SyncResult r = RunSync(c, o, ui);
    const long long prepares = c.DataSetProvider1.Prepares() - prepared;

    std::vector<int> refusedRows;
    for (const SyncRefusal& f : r.Refusals)
        refusedRows.push_back(f.Row);
    EXPECT_EQ(refusedRows, refused);
    EXPECT_EQ(r.Written, kShapeRows - static_cast<int>(refused.size()));
    std::string expected;
    for (const auto& [key, v] : want)
        expected += key + "," + v[0] + "," + v[1] + "," + v[3] + ";";
    EXPECT_EQ(FirstDifference(QueryRows("SELECT ID, NAME, QTY, CODE FROM T ORDER BY ID"), expected), "");
    // Blocks of up to 80 rows, each of its own mix of inserts and updates of
    // different columns: three texts of their own, then one text a block
    // size (and its text with a savepoint a row where a block was refused);
    // besides them the lookups' texts, the table's columns and key
    // collations, and the refused rows' statements alone. Every block of
    // its own text: 34.
    EXPECT_LE(prepares, 26) << "statements prepared for " << kShapeRows << " rows";

    if (GetParam().journal) {
        RevertResult back = RevertSync(c, o.UndoFile);
        EXPECT_EQ(FirstDifference(QueryRows("SELECT * FROM T ORDER BY ID"), before), "")
            << RevertMessage(back);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, BlockShapeTest,
                         testing::Values(ShapeCase{"batched", false}, ShapeCase{"batched_journalled", true}),
                         tabwell::test::CaseName());

} // namespace
