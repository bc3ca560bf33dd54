// The grid export: what a client table's columns and rows become in a
// worksheet file, the bounds it states, where it leaves the table, and what it
// refuses or reports.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/ClientDataSet.h"
#include "db/Errors.h"
#include "db/RowStore.h"
#include "support/TestSupport.h"
#include "xls/XLSFile.h"
#include "xls/XlsTestSupport.h"

using namespace tabwell;
using namespace tabwell::xlstest;
using tabwell::test::ReadFile;
using tabwell::test::TempDir;
using tabwell::test::WriteFile;

namespace {

FieldDef StringField(const std::string& name, int size = 400) {
    FieldDef d;
    d.Name = name;
    d.DataType = FieldType::String;
    d.Size = size;
    return d;
}

FieldDef IntegerField(const std::string& name) {
    FieldDef d;
    d.Name = name;
    d.DataType = FieldType::Integer;
    return d;
}

/// A cell of a test row: null, a string or an integer.
struct Cell {
    enum { Null, Text, Int } kind = Null;
    std::string text;
    int32_t value = 0;
    Cell() = default;
    Cell(const char* s) : kind(Text), text(s) {}
    Cell(std::string s) : kind(Text), text(std::move(s)) {}
    Cell(int32_t v) : kind(Int), value(v) {}
};

/// Fills a table as the engine would after a load, without a database.
void Fill(TClientDataSet& ds, std::vector<FieldDef> defs, const std::vector<std::vector<Cell>>& rows) {
    RowStore store;
    RowEncoder enc(&defs);
    for (const auto& row : rows) {
        enc.begin();
        for (size_t f = 0; f < row.size(); ++f) {
            switch (row[f].kind) {
            case Cell::Null:
                enc.setNull(f);
                break;
            case Cell::Text:
                enc.putBytes(f, row[f].text);
                break;
            case Cell::Int:
                enc.putInt32(f, row[f].value);
                break;
            }
        }
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

/// A table of one string column "N" whose rows hold their own numbers.
void FillNumbered(TClientDataSet& ds, int records) {
    std::vector<FieldDef> defs{StringField("N", 10)};
    RowStore store;
    RowEncoder enc(&defs);
    for (int i = 0; i < records; ++i) {
        enc.begin();
        enc.putBytes(0, std::to_string(i + 1));
        store.append(enc.finish());
    }
    ds.SetData(std::move(defs), std::move(store));
}

std::string Header(unsigned rows = 50000, unsigned cols = 100) {
    return BofRecord() + DimensionsRecord(rows, cols);
}

class GridExport : public ::testing::Test {
protected:
    void SetUp() override {
        if (SystemCodePage() != TextCodePage::Utf8) GTEST_SKIP() << "these cases are written in UTF-8";
    }
    TempDir dir;
    TClientDataSet ds{"ClientDataSet1"};
};

// ---------------------------------------------------------------------------
// What the file holds

TEST_F(GridExport, TitleRowThenOneRowPerRecordWithNullsAsEmptyCells) {
    Fill(ds, {IntegerField("PROD_ID"), StringField("NAME"), StringField("NOTE")},
         {{1, "apple", Cell()}, {2, "\xE8\x98\x8B\xE6\x9E\x9C", "red"}, {Cell(), Cell(), Cell()}});
    std::string path = dir.file("small.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path);

    std::string expected =
        Header() + LabelRecord(0, 0, "PROD_ID") + LabelRecord(0, 1, "NAME") + LabelRecord(0, 2, "NOTE") +
        LabelRecord(1, 0, "1") + LabelRecord(1, 1, "apple") + LabelRecord(1, 2, "") + LabelRecord(2, 0, "2") +
        LabelRecord(2, 1, "\xE8\x98\x8B\xE6\x9E\x9C") + LabelRecord(2, 2, "red") + LabelRecord(3, 0, "") +
        LabelRecord(3, 1, "") + LabelRecord(3, 2, "") + EofRecord();
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));

    // The walk leaves the table at its end, on the last record.
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), 2u);
    EXPECT_EQ(ds.State(), DataSetState::Browse);

    ReadBack r = ReadWithXlrd(path);
    ASSERT_EQ(r.nrows, 4);
    ASSERT_EQ(r.ncols, 3);
    EXPECT_EQ(r.text[0], (std::vector<std::string>{"PROD_ID", "NAME", "NOTE"}));
    EXPECT_EQ(r.text[1], (std::vector<std::string>{"1", "apple", ""}));
    EXPECT_EQ(r.text[2], (std::vector<std::string>{"2", "\xE8\x98\x8B\xE6\x9E\x9C", "red"}));
    EXPECT_EQ(r.text[3], (std::vector<std::string>{"", "", ""}));
    EXPECT_EQ(r.type[3], (std::vector<int>{1, 1, 1})); // written cells, not gaps
}

TEST_F(GridExport, EmptyTableGivesTitlesOnly) {
    Fill(ds, {IntegerField("A"), StringField("B")}, {});
    std::string path = dir.file("empty.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path);
    EXPECT_TRUE(
        SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "A") + LabelRecord(0, 1, "B") + EofRecord()));
    EXPECT_TRUE(ds.Eof());
}

TEST_F(GridExport, ClosedTableWritesTheEmptyColumnThenFails) {
    std::vector<TGridColumn> columns = GridColumns(&ds);
    ASSERT_EQ(columns, (std::vector<TGridColumn>{TGridColumn{"", ""}}));
    std::string path = dir.file("closed.XLS");
    try {
        SaveGridToXLS(columns, &ds, path);
        FAIL() << "a closed table exported";
    } catch (const TabwellError& e) {
        EXPECT_STREQ(e.what(), "ClientDataSet1: Cannot perform this operation on a closed dataset");
    }
    std::string bytes = ReadFile(path);
    EXPECT_EQ(bytes.size(), 34u);
    EXPECT_TRUE(SameBytes(bytes, Header() + LabelRecord(0, 0, "")));
}

TEST_F(GridExport, LongAndMultiByteTextsAreCutOnACharacterBoundary) {
    const std::string zhong = "\xE4\xB8\xAD";
    std::string chinese; // 100 characters, 300 bytes: 85 whole ones fit
    for (int i = 0; i < 100; ++i)
        chinese += zhong;
    std::string straddling = std::string(254, 'a') + zhong; // the cut falls after the lead byte
    std::string longAscii(300, 'q');
    Fill(ds, {StringField("T", 400)}, {{chinese}, {straddling}, {longAscii}});
    std::string path = dir.file("long.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path);

    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "T") +
                                              LabelRecord(1, 0, chinese.substr(0, 255)) +
                                              LabelRecord(2, 0, std::string(254, 'a')) +
                                              LabelRecord(3, 0, std::string(255, 'q')) + EofRecord()));
    // A split character would make the reader's UTF-8 decoding fail.
    ReadBack r = ReadWithXlrd(path);
    ASSERT_EQ(r.nrows, 4);
    EXPECT_EQ(r.text[1][0], chinese.substr(0, 255));
    EXPECT_EQ(r.text[2][0], std::string(254, 'a'));
}

TEST_F(GridExport, ExistingLongerFileIsReplacedWhole) {
    std::string path = dir.file("again.XLS");
    FillNumbered(ds, 5000);
    SaveGridToXLS(GridColumns(&ds), &ds, path);
    ASSERT_GT(std::filesystem::file_size(path), 50000u);

    FillNumbered(ds, 2);
    SaveGridToXLS(GridColumns(&ds), &ds, path);
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "N") + LabelRecord(1, 0, "1") +
                                              LabelRecord(2, 0, "2") + EofRecord()));
}

TEST_F(GridExport, EditInProgressIsPostedBeforeTheWalk) {
    Fill(ds, {IntegerField("ID"), StringField("NAME")}, {{1, "old"}, {2, "two"}});
    ds.Edit();
    ds.FieldByName("NAME").SetAsString("new");
    std::string path = dir.file("edit.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path);
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "ID") + LabelRecord(0, 1, "NAME") +
                                              LabelRecord(1, 0, "1") + LabelRecord(1, 1, "new") +
                                              LabelRecord(2, 0, "2") + LabelRecord(2, 1, "two") +
                                              EofRecord()));
    EXPECT_EQ(ds.State(), DataSetState::Browse);
}

// ---------------------------------------------------------------------------
// Bounds in DIMENSIONS

struct RowBoundCase {
    const char* name;
    int records;
    unsigned rowBound;
};
void PrintTo(const RowBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class RowBound : public GridExport, public ::testing::WithParamInterface<RowBoundCase> {};

TEST_P(RowBound, IsRewrittenPastFiftyThousandRows) {
    FillNumbered(ds, GetParam().records);
    std::string path = dir.file("rows.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path);

    std::string expected = Header(GetParam().rowBound) + LabelRecord(0, 0, "N");
    for (int i = 1; i <= GetParam().records; ++i)
        expected += LabelRecord(static_cast<unsigned>(i), 0, std::to_string(i));
    expected += EofRecord();
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));
    EXPECT_TRUE(ds.Eof());
    EXPECT_EQ(ds.RecNo(), static_cast<size_t>(GetParam().records - 1));

    ReadBack r = ReadWithXlrd(path);
    EXPECT_EQ(r.dimRows, static_cast<int>(GetParam().rowBound));
    ASSERT_EQ(r.nrows, GetParam().records + 1);
    EXPECT_EQ(r.text.back()[0], std::to_string(GetParam().records));
}

INSTANTIATE_TEST_SUITE_P(Xls, RowBound,
                         ::testing::Values(RowBoundCase{"Records49999KeepFirstBound", 49999, 50000},
                                           RowBoundCase{"Records50000", 50000, 50001},
                                           // 65,536 rows: row numbers up to 65,535 are all exact; the
                                           // bound saturates at the largest 16-bit value.
                                           RowBoundCase{"Records65535TheMost", 65535, 65535}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ColumnBoundCase {
    const char* name;
    int columns;
    unsigned colBound;
};
void PrintTo(const ColumnBoundCase& c, std::ostream* os) {
    *os << c.name;
}

class ColumnBound : public GridExport, public ::testing::WithParamInterface<ColumnBoundCase> {};

TEST_P(ColumnBound, IsOnePastTheLastColumnOverAHundred) {
    std::vector<FieldDef> defs;
    std::vector<Cell> row;
    for (int i = 0; i < GetParam().columns; ++i) {
        defs.push_back(IntegerField("C" + std::to_string(i)));
        row.emplace_back(i * 10);
    }
    Fill(ds, defs, {row});
    std::string path = dir.file("cols.XLS");
    SaveGridToXLS(GridColumns(&ds), &ds, path);

    std::string expected = Header(50000, GetParam().colBound);
    for (int i = 0; i < GetParam().columns; ++i)
        expected += LabelRecord(0, static_cast<unsigned>(i), "C" + std::to_string(i));
    for (int i = 0; i < GetParam().columns; ++i)
        expected += LabelRecord(1, static_cast<unsigned>(i), std::to_string(i * 10));
    expected += EofRecord();
    EXPECT_TRUE(SameBytes(ReadFile(path), expected));

    ReadBack r = ReadWithXlrd(path);
    EXPECT_EQ(r.dimCols, static_cast<int>(GetParam().colBound));
    ASSERT_EQ(r.ncols, GetParam().columns);
    EXPECT_EQ(r.text[1].back(), std::to_string((GetParam().columns - 1) * 10));
}

INSTANTIATE_TEST_SUITE_P(Xls, ColumnBound,
                         ::testing::Values(ColumnBoundCase{"Columns100", 100, 100},
                                           ColumnBoundCase{"Columns101", 101, 102}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals and failures

TEST_F(GridExport, MoreRecordsThanRowNumbersRefusedWithoutTouchingTheFile) {
    FillNumbered(ds, 65536);
    ds.MoveTo(7);
    std::string existing = dir.file("kept.XLS");
    WriteFile(existing, "an earlier export");
    auto before = std::filesystem::last_write_time(existing);
    std::string missing = dir.file("never.XLS");

    for (const std::string& path : {existing, missing}) {
        try {
            SaveGridToXLS(GridColumns(&ds), &ds, path);
            FAIL() << "65,536 records exported";
        } catch (const TabwellError& e) {
            EXPECT_STREQ(e.what(), "The worksheet format holds at most 65535 records; this table has 65536");
        }
    }
    EXPECT_EQ(ReadFile(existing), "an earlier export");
    EXPECT_EQ(std::filesystem::last_write_time(existing), before);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(ds.RecNo(), 7u); // the table did not move
    EXPECT_FALSE(ds.Eof());
}

TEST_F(GridExport, MoreColumnsThanTheBoundRefusedWithoutTouchingTheFile) {
    Fill(ds, {IntegerField("A")}, {{1}});
    std::vector<TGridColumn> columns(65535, TGridColumn{"A", "A"});
    std::string missing = dir.file("never.XLS");
    try {
        SaveGridToXLS(columns, &ds, missing);
        FAIL() << "65,535 columns exported";
    } catch (const TabwellError& e) {
        EXPECT_STREQ(e.what(), "The worksheet format holds at most 65534 columns; this grid has 65535");
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(GridExport, FileThatCannotBeCreatedLeavesTheTableWhereItWas) {
    FillNumbered(ds, 10);
    ds.MoveTo(3);
    std::string path = dir.file("no-folder/out.XLS");
    try {
        SaveGridToXLS(GridColumns(&ds), &ds, path);
        FAIL() << "exported into a missing folder";
    } catch (const TabwellError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create file \"" + path + "\". No such file or directory");
    }
    EXPECT_EQ(ds.RecNo(), 3u);
    EXPECT_FALSE(ds.Eof());
}

TEST_F(GridExport, FailureDuringTheWalkKeepsWhatWasWrittenWithoutEof) {
    FillNumbered(ds, 3);
    std::vector<TGridColumn> columns{{"N", "N"}, {"GONE", "Gone"}};
    std::string path = dir.file("walk.XLS");
    EXPECT_THROW(SaveGridToXLS(columns, &ds, path), TabwellError);
    // Titles were written; the first record failed on its missing field.
    EXPECT_TRUE(SameBytes(ReadFile(path), Header() + LabelRecord(0, 0, "N") + LabelRecord(0, 1, "Gone")));
    EXPECT_EQ(ds.RecNo(), 0u);
    EXPECT_FALSE(ds.Eof());
}

TEST_F(GridExport, FullDiskIsReportedNotSuccess) {
    FillNumbered(ds, 1000); // about 14 KB
    std::string path = dir.file("full.XLS");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        std::string report = "success";
        try {
            SaveGridToXLS(GridColumns(&ds), &ds, path);
        } catch (const TabwellError& e) {
            report = e.what();
        }
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(report, "Cannot write file \"" + path + "\". File too large");
}

} // namespace
