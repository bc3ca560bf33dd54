// "Export" and "Import": the ".cds" name rule, the dialogs' shared names,
// the grid switch, the count message and the failures the operator sees.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "firebird/Components.h"
#include "snapshot/SnapshotTables.h"
#include "support/CaseName.h"
#include "support/ScriptedPrompts.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;
namespace fs = std::filesystem;

namespace {

// One row of the name rule's table: the path the operator picks and the path CdsFileName must
// return for it.
struct NameCase {
    const char* chosen;
    const char* saved;
};

// Calls CdsFileName on its own, with no dialog or disk, so the Windows and Unix style paths can
// share one table.
class CdsName : public testing::TestWithParam<NameCase> {};

TEST_P(CdsName, AppendsTheExtensionUnlessTheExactTextOccurs) {
    EXPECT_EQ(CdsFileName(GetParam().chosen), GetParam().saved);
}

// The rule searches the whole path for the exact text ".cds", not just the ending.
// "C:\old.cds\week" already holds it in the folder name and "/srv/week.cdsx" holds it inside a
// longer ending, so both stay as they are. The search is case-sensitive: "week.CDS" does not match
// and becomes "week.CDS.cds".
INSTANTIATE_TEST_SUITE_P(Names, CdsName,
                         testing::Values(NameCase{"C:\\data\\week", "C:\\data\\week.cds"},
                                         NameCase{"C:\\data\\week.cds", "C:\\data\\week.cds"},
                                         NameCase{"C:\\data\\week.CDS", "C:\\data\\week.CDS.cds"},
                                         NameCase{"C:\\data\\week.txt", "C:\\data\\week.txt.cds"},
                                         NameCase{"C:\\old.cds\\week", "C:\\old.cds\\week"},
                                         NameCase{"C:\\data\\week.cds.xml", "C:\\data\\week.cds.xml"},
                                         NameCase{"C:\\data\\report.XLS", "C:\\data\\report.XLS.cds"},
                                         NameCase{"/srv/week.cdsx", "/srv/week.cdsx"},
                                         NameCase{"/srv/week.cd", "/srv/week.cd.cds"}));

class SnapshotCommands : public testing::Test {
protected:
    // Each test starts with ClientDataSet1 open and filled. The rows are built from defs_, so the
    // definitions have to be assigned first.
    void SetUp() override {
        defs_ = AllTypesDefs();
        c_.ClientDataSet1.SetData(defs_, AllTypesRows(defs_));
    }
    // Declared first, so it is destroyed last, after the components and prompts that work with
    // files inside it.
    TempDir dir_;
    TabwellComponents c_;
    ScriptedPrompts p_;
    std::vector<FieldDef> defs_;
};

struct ExportCase {
    const char* name;
    const char* folder; // made first, "" for none
    const char* chosen;
    // Like chosen, relative to the test's temporary directory; this is where the file must really
    // appear.
    const char* saved;
    // Whether the file must start with "<?xml"; false means the binary form.
    bool xml;
};

// SnapshotCommands already derives from testing::Test, so only WithParamInterface is added.
// TestWithParam would bring in a second Test base.
class ExportNames : public SnapshotCommands, public testing::WithParamInterface<ExportCase> {};

TEST_P(ExportNames, SavesClientDataSet1UnderTheRulesName) {
    const ExportCase& ec = GetParam();
    // The "old.cds/week" case needs its parent folder on disk, because the export reports an error
    // when the folder is missing.
    if (*ec.folder) fs::create_directory(dir_.path() / ec.folder);
    // lastSave goes in as the name the dialog proposes and comes out as the name the operator
    // chose.
    std::string lastSave = dir_.file("previous");
    p_.saveAnswer = dir_.file(ec.chosen);
    ExportCommand(c_, p_, lastSave);

    EXPECT_EQ(p_.proposedSave, std::vector<std::string>{dir_.file("previous")});
    EXPECT_EQ(lastSave, dir_.file(ec.chosen)); // the dialog keeps the name as chosen
    EXPECT_TRUE(p_.messages.empty());
    std::string bytes = ReadFile(dir_.file(ec.saved));
    EXPECT_EQ(bytes.starts_with("<?xml"), ec.xml);
    // Loading into a separate data set shows that the file alone carries the table. The call gets
    // nothing but the path, so the form is recognised without a hint.
    TClientDataSet back("ClientDataSet2");
    back.LoadFromFile(dir_.file(ec.saved));
    ExpectSameTable(c_.ClientDataSet1, back);
}

// The form follows the ending of the final name, after the ".cds" rule has run. "week.xml" turns
// into "week.xml.cds" and is therefore binary, while "week.cds.xml" already contains ".cds", keeps
// its ending and is written as XML. Upper case ".XML" counts for the form, although ".CDS" does
// not count for the name rule.
INSTANTIATE_TEST_SUITE_P(
    Files, ExportNames,
    testing::Values(ExportCase{"NoExtension", "", "week", "week.cds", false},
                    ExportCase{"Cds", "", "week.cds", "week.cds", false},
                    ExportCase{"UpperCaseCds", "", "week.CDS", "week.CDS.cds", false},
                    ExportCase{"CdsInAFolderName", "old.cds", "old.cds/week", "old.cds/week", false},
                    ExportCase{"CdsThenXml", "", "week.cds.xml", "week.cds.xml", true},
                    ExportCase{"CdsThenUpperXml", "", "week.cds.XML", "week.cds.XML", true},
                    ExportCase{"XmlGetsCds", "", "week.xml", "week.xml.cds", false}),
    tabwell::test::CaseName());

// saveAnswer is left unset, which plays the operator cancelling. The dialog is still asked once,
// and lastSave may change only after an answer.
TEST_F(SnapshotCommands, ExportCancelledWritesNothing) {
    std::string lastSave = "kept";
    ExportCommand(c_, p_, lastSave);
    EXPECT_EQ(p_.proposedSave.size(), 1u);
    EXPECT_EQ(lastSave, "kept");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
    EXPECT_TRUE(p_.messages.empty());
}

// The check for an open ClientDataSet1 comes before the dialog: an answer is ready, yet nothing is
// proposed and lastSave stays "kept".
TEST_F(SnapshotCommands, ExportWithoutAQueryResultTellsTheOperator) {
    c_.ClientDataSet1.Close();
    std::string lastSave = "kept";
    p_.saveAnswer = dir_.file("week");
    EXPECT_EQ(ErrorOf([&] { ExportCommand(c_, p_, lastSave); }),
              "There is no query result to export: run a query with \"open\" first");
    EXPECT_TRUE(p_.proposedSave.empty());
    EXPECT_EQ(lastSave, "kept");
    EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SnapshotCommands, ExportToAMissingFolderShowsTheFileError) {
    std::string lastSave;
    p_.saveAnswer = dir_.file("missing/week");
    EXPECT_EQ(ErrorOf([&] { ExportCommand(c_, p_, lastSave); }),
              "Cannot create file \"" + dir_.file("missing/week.cds") + "\". No such file or directory");
    // The chosen name is stored before the file is written, so it survives the failure, without
    // the ".cds" that the error message shows.
    EXPECT_EQ(lastSave, dir_.file("missing/week"));
}

TEST_F(SnapshotCommands, ImportLoadsClientDataSet2SwitchesTheGridAndCountsTheRows) {
    std::string lastSave, lastOpen = "proposed";
    p_.saveAnswer = dir_.file("week");
    ExportCommand(c_, p_, lastSave);
    // The answer has to include the added ".cds", since the file on disk is week.cds and not the
    // chosen "week".
    p_.openAnswer = dir_.file("week.cds");
    ImportCommand(c_, p_, lastOpen);

    EXPECT_EQ(p_.proposedOpen, std::vector<std::string>{"proposed"});
    EXPECT_EQ(lastOpen, dir_.file("week.cds"));
    EXPECT_EQ(c_.GridDataSource, &c_.DataSource2);
    // The 12 is the number of rows AllTypesRows supplies, so a change to those rows needs a change
    // here.
    EXPECT_EQ(p_.messages, std::vector<std::string>{"12筆資料"});
    ExpectSameTable(c_.ClientDataSet1, c_.ClientDataSet2);

    // Importing again replaces the rows; an empty snapshot counts 0.
    c_.ClientDataSet1.SetData(defs_, RowStore());
    p_.saveAnswer = dir_.file("empty");
    ExportCommand(c_, p_, lastSave);
    p_.openAnswer = dir_.file("empty.cds");
    ImportCommand(c_, p_, lastOpen);
    EXPECT_EQ(p_.messages.back(), "0筆資料");
    // A snapshot without rows still opens the data set with its field definitions, which sets it
    // apart from a failed import, where the data set ends up closed.
    EXPECT_TRUE(c_.ClientDataSet2.Active());
    EXPECT_EQ(c_.ClientDataSet2.FieldDefs(), defs_);
}

TEST_F(SnapshotCommands, ExportAfterImportSavesClientDataSet1) {
    TClientDataSet other("other");
    // One field that differs from defs_, so the final comparison would fail if the export took the
    // imported table instead of ClientDataSet1.
    std::vector<FieldDef> small = {Def("X", FieldType::Integer)};
    other.SetData(small, RowStore());
    other.SaveToFile(dir_.file("other.cds"));
    std::string lastSave, lastOpen;
    p_.openAnswer = dir_.file("other.cds");
    ImportCommand(c_, p_, lastOpen);
    p_.saveAnswer = dir_.file("again");
    ExportCommand(c_, p_, lastSave);
    TClientDataSet back("back");
    back.LoadFromFile(dir_.file("again.cds"));
    ExpectSameTable(c_.ClientDataSet1, back);
}

TEST_F(SnapshotCommands, ImportCancelledChangesNothing) {
    std::string lastOpen = "kept";
    ImportCommand(c_, p_, lastOpen);
    EXPECT_EQ(lastOpen, "kept");
    // DataSource1 is the grid's starting source; only a completed import moves it to DataSource2.
    EXPECT_EQ(c_.GridDataSource, &c_.DataSource1);
    EXPECT_FALSE(c_.ClientDataSet2.Active());
    EXPECT_TRUE(p_.messages.empty());
}

struct ImportFailCase {
    const char* name;
    const char* contents; // null: the file does not exist
    const char* error;    // "%s": the full path
};

class ImportFail : public SnapshotCommands, public testing::WithParamInterface<ImportFailCase> {};

// Pins the order inside ImportCommand: the chosen name is stored and ClientDataSet2 closed even
// when the load fails, while the grid switch and the count message come only after a successful
// load.
TEST_P(ImportFail, LeavesClientDataSet2ClosedTheGridAsItWasAndShowsNoCount) {
    // An earlier import is on view.
    std::string lastSave, lastOpen;
    p_.saveAnswer = dir_.file("week");
    ExportCommand(c_, p_, lastSave);
    p_.openAnswer = dir_.file("week.cds");
    ImportCommand(c_, p_, lastOpen);
    // Stops the test here if the first import gave no message, because the later check that the
    // count is still 1 relies on it.
    ASSERT_EQ(p_.messages.size(), 1u);

    const std::string path = dir_.file("bad.cds");
    // Tests the pointer, not the text: null leaves the path without a file, while "" creates a
    // file of zero bytes.
    if (GetParam().contents) WriteFile(path, GetParam().contents);
    p_.openAnswer = path;
    std::string want = GetParam().error;
    // The error for the empty file names no path, so it has no "%s" and is compared as it stands.
    if (auto pos = want.find("%s"); pos != std::string::npos) want.replace(pos, 2, path);
    EXPECT_EQ(ErrorOf([&] { ImportCommand(c_, p_, lastOpen); }), want);
    EXPECT_FALSE(c_.ClientDataSet2.Active());
    EXPECT_EQ(c_.GridDataSource, &c_.DataSource2);
    EXPECT_EQ(p_.messages.size(), 1u);
    EXPECT_EQ(lastOpen, path);

    // With the grid on ClientDataSet1, a failed import leaves it there.
    c_.GridDataSource = &c_.DataSource1;
    // ErrorOf returns "(no error)" when nothing is thrown, so any failure passes here; the exact
    // wording was compared above.
    EXPECT_NE(ErrorOf([&] { ImportCommand(c_, p_, lastOpen); }), "(no error)");
    EXPECT_EQ(c_.GridDataSource, &c_.DataSource1);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ImportFail,
    testing::Values(ImportFailCase{"Missing", nullptr, "Cannot open file \"%s\". No such file or directory"},
                    // An empty file never brings back the previous import's rows.
                    ImportFailCase{"Empty", "", "ClientDataSet2: Missing data provider or data packet"},
                    ImportFailCase{"Foreign", "ID;NAME\n1;x\n", "File \"%s\" is not a snapshot file"}),
    tabwell::test::CaseName());

} // namespace
