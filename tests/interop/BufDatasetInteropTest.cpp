// Snapshot files in the XML form exchanged with FPC's TBufDataset: it reads
// our strings, integers, floats and nulls, and we read its files, memos and
// change log included, each side showing the same rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "snapshot/SnapshotTables.h"
#include "support/TestSupport.h"
#include "table/ClientDataSet.h"

using namespace tabwell;
using namespace tabwell::test;
namespace fs = std::filesystem;

namespace {

/// Runs a shell command; returns its standard output and sets `status`.
std::string RunCommand(const std::string& cmd, int& status) {
    int rc = 0;
    std::string out = test::CommandOutput(cmd, &rc);
    // The raw result is a wait status, not an exit code: an exit with 3 gives 3 here, while a
    // result of -1 or a death by signal gives -1, so a caller comparing with 0 sees both as
    // failures.
    status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

/// The table as the Pascal program prints it.
std::string Show(const TClientDataSet& ds) {
    std::string out;
    for (const FieldDef& d : ds.FieldDefs())
        out += "FIELD|" + d.Name + "\n";
    for (size_t r = 0; r < ds.Rows().size(); ++r) {
        out += "ROW";
        for (size_t f = 0; f < ds.FieldDefs().size(); ++f) {
            // A null gets its own marker, since an empty string already prints as nothing between
            // two bars.
            std::string text = ds.CellIsNull(r, f) ? "<null>" : ds.CellText(r, f);
            // Keeps a row on one line. The inserted text is two characters long, so the search
            // resumes behind it: a break found at 1 is replaced and the next search starts at 3.
            for (size_t p = 0; (p = text.find('\n', p)) != std::string::npos; p += 2)
                text.replace(p, 1, "\\n");
            out += "|" + text;
        }
        out += "\n";
    }
    return out;
}

// The Pascal program is compiled once for the suite and shared through the static members; the
// tests exchange files with it in one temporary folder, under different names.
class BufDatasetInterop : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        fs::copy_file(INTEROP_PROGRAM, dir_->file("bufdataset_interop.pas"));
        int status = 0;
        log_ = RunCommand(std::string("cd '") + dir_->path().string() +
                              "' && '" FPC_EXECUTABLE "' -O1 -FE. bufdataset_interop.pas 2>&1",
                          status);
        // Nothing is asserted here: a failed build is remembered, with the compiler's output in
        // log_, and SetUp decides per test whether it means a skip or a failure.
        built_ = status == 0 && fs::exists(dir_->file("bufdataset_interop"));
    }
    static void TearDownTestSuite() { delete dir_; }

    void SetUp() override {
        // Has to come before the check of built_: without a compiler the build has failed too, and
        // the test would count as failed rather than skipped.
        if (access(FPC_EXECUTABLE, X_OK) != 0) GTEST_SKIP() << "fpc is not on this machine";
        ASSERT_TRUE(built_) << log_;
        saved_ = CurrentFormatSettings();
        CurrentFormatSettings().DecimalSeparator = '.';
    }
    void TearDown() override { CurrentFormatSettings() = saved_; }

    static std::string Pascal(const std::string& verb, const std::string& file) {
        int status = 0;
        std::string out =
            RunCommand("'" + dir_->file("bufdataset_interop") + "' " + verb + " '" + file + "' 2>&1", status);
        // A failed run is recorded without ending the test, and its output, error messages
        // included, still goes back to the caller.
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    static TempDir* dir_;
    static std::string log_;
    static bool built_;
    FormatSettings saved_;
};
TempDir* BufDatasetInterop::dir_;
std::string BufDatasetInterop::log_;
bool BufDatasetInterop::built_;

TEST_F(BufDatasetInterop, WeReadItsFilesAsItShowsThem) {
    const std::string file = dir_->file("from_fpc.xml");
    Pascal("write", file);
    TClientDataSet ds("ClientDataSet2");
    ds.LoadFromFile(file);

    std::vector<FieldDef> want = {Def("ID", FieldType::Integer), Def("NAME", FieldType::String, 20),
                                  Def("PRICE", FieldType::Float), Def("NOTE", FieldType::Memo),
                                  Def("BIG", FieldType::LargeInt)};
    // Show prints field names without types or sizes, so those are compared here.
    EXPECT_EQ(ds.FieldDefs(), want);
    // Its own reading of the file, with the original and deleted versions of
    // its changed rows left out.
    EXPECT_EQ(Show(ds), Pascal("print", file));
    EXPECT_EQ(ds.RecordCount(), 3);
    EXPECT_EQ(ds.CellText(0, 3), "memo line 1\n備註");
}

TEST_F(BufDatasetInterop, ItReadsOurStringsIntegersFloatsAndNulls) {
    std::vector<FieldDef> defs = {Def("ID", FieldType::Integer),     Def("NAME", FieldType::String, 20),
                                  Def("CODE", FieldType::String, 4), Def("PRICE", FieldType::Float),
                                  Def("SI", FieldType::Smallint),    Def("BI", FieldType::LargeInt)};
    defs[0].Required = true;
    defs[2].FixedChar = true;
    RowStore rows;
    RowEncoder e(&defs);
    e.begin();
    e.putInt32(0, 1);
    e.putBytes(1, "中文字 & <b>");
    e.putBytes(2, "AB  ");
    e.putDouble(3, 0.1);
    e.putInt32(4, -3);
    // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
    // 9007199254740992.
    e.putInt64(5, 9007199254740993LL);
    rows.append(e.finish());
    // CODE, SI and BI get no value in this row, while NAME is put as an empty string; the third
    // row leaves NAME out altogether.
    e.begin();
    e.putInt32(0, 2);
    e.putBytes(1, "");
    e.putDouble(3, 1e20);
    rows.append(e.finish());
    e.begin();
    // The smallest 32-bit integer, written as a difference because 2147483648 alone does not fit
    // an int.
    e.putInt32(0, -2147483647 - 1);
    e.putDouble(3, -2.5e-7);
    e.putInt32(4, 32767);
    rows.append(e.finish());
    TClientDataSet ds("ClientDataSet1");
    ds.SetData(defs, std::move(rows));
    const std::string file = dir_->file("ours.xml");
    ds.SaveToFile(file);
    EXPECT_EQ(Pascal("print", file), Show(ds));
}

} // namespace
