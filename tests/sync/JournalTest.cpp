// The undo journal and revert against real embedded databases: refused rows,
// batches, table shapes, torn and foreign files, output paths that would
// replace an input, and runs killed part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <xxhash.h>

#include "app/core/Cli.h"
#include "base/ByteOrder.h"
#include "base/Errors.h"
#include "support/CaseName.h"
#include "support/Locales.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/Journal.h"
#include "sync/core/SyncRun.h"

using namespace tabwell;
using namespace tabwell::test;
namespace fs = std::filesystem;

namespace {

using JournalUi = tabwell::test::RecordingUi;

const char* const kJournalDest = "SELECT ID, NAME, QTY, EXTRA FROM DEST ORDER BY ID";
const char* const kJournalLoose =
    "SELECT CODE, QTY, NOTE FROM LOOSE ORDER BY CODE, QTY, CAST(NOTE AS VARCHAR(50))";
const char* const kJournalMemos = "SELECT NOTE FROM MEMOS ORDER BY CAST(NOTE AS VARCHAR(50))";
const char* const kJournalNotes =
    "SELECT ID, CHAR_LENGTH(NOTE), HASH(NOTE), CAST(UPD_AT AS VARCHAR(30)) FROM NOTES ORDER BY ID";

class JournalTest : public testing::Test {
protected:
    void SetUp() override {
        db_ = dir_.file("journal.fdb");
        CreateDatabase(db_, R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER,
  EXTRA VARCHAR(10) DEFAULT 'dflt');
INSERT INTO DEST VALUES ('A', 'old a', 1, 'keep');
INSERT INTO DEST VALUES ('B', 'old b', NULL, 'keep');
INSERT INTO DEST VALUES ('C', 'old c', 3, 'keep');
CREATE EXCEPTION NO_BOOM 'boom refused';
SET TERM ^ ;
CREATE TRIGGER DEST_BOOM FOR DEST BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.NAME = 'boom') THEN EXCEPTION NO_BOOM; END^
SET TERM ; ^
CREATE TABLE MEMOS (NOTE BLOB SUB_TYPE TEXT);
INSERT INTO MEMOS VALUES ('keep1');
INSERT INTO MEMOS VALUES ('keep2');
CREATE TABLE LOOSE (CODE VARCHAR(10), QTY INTEGER, NOTE BLOB SUB_TYPE TEXT);
INSERT INTO LOOSE VALUES ('x', 1, 'n');
INSERT INTO LOOSE VALUES ('x', 1, 'n');
INSERT INTO LOOSE VALUES ('y', 2, NULL);
INSERT INTO LOOSE VALUES ('z', NULL, 'nz');
CREATE TABLE NOTES (ID VARCHAR(10) NOT NULL PRIMARY KEY, NOTE BLOB SUB_TYPE TEXT, UPD_AT TIMESTAMP);
SET TERM ^ ;
CREATE TRIGGER NOTES_STAMP FOR NOTES BEFORE INSERT OR UPDATE AS BEGIN NEW.UPD_AT = TIMESTAMP '2030-01-02 03:04:05'; END^
SET TERM ; ^
INSERT INTO NOTES VALUES ('M', LPAD('', 3003, 'memo and more '), NULL);
INSERT INTO NOTES VALUES ('S', 'short', NULL);
)");
        WriteConnectionFile(dir_, db_);
        c_ = std::make_unique<TabwellComponents>();
        undo_ = dir_.file("undo.jnl");
    }
    void DestSnapshot(const std::vector<std::vector<Variant>>& rows) {
        FillTable(c_->ClientDataSet2,
                  {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
                   Def("QTY", FieldType::Integer)},
                  rows);
    }
    SyncResult Run(const std::string& table, const std::string& key, int commitEvery) {
        SyncOptions o;
        o.Table = table;
        o.Key1 = key;
        o.NoCompare = key.empty();
        o.CommitEvery = commitEvery;
        o.UndoFile = undo_;
        return RunSync(*c_, o, ui_);
    }
    RevertResult Revert() {
        TabwellComponents other;
        return RevertSync(other, undo_);
    }
    /// Runs the tabwell program; its exit status, and its error output in `err`.
    int Program(const std::string& args, std::string& err, const std::string& env = "") {
        const std::string errFile = dir_.file("stderr.txt");
        const std::string cmd = env + " " + TABWELL_BINARY_DIR + "/tabwell " + args + " 2>" + errFile;
        int status = std::system(cmd.c_str());
        err = ReadFile(errFile);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    TempDir dir_;
    std::string db_, undo_;
    std::unique_ptr<TabwellComponents> c_;
    JournalUi ui_;
};

// A refused row anywhere in a run leaves nothing that revert acts on.
struct JournalRefusedCase {
    const char* name;
    int commitEvery;
    bool noCompare;
    int refused; // 0-based snapshot row that the database refuses
};

class JournalRefusedTest : public JournalTest, public testing::WithParamInterface<JournalRefusedCase> {};

TEST_P(JournalRefusedTest, RevertPutsTheTableBackValueByValue) {
    const JournalRefusedCase& rc = GetParam();
    const std::string before = QueryRows(kJournalDest);
    std::vector<std::vector<Variant>> rows;
    for (int i = 0; i < 5; ++i) {
        bool bad = i == rc.refused;
        if (rc.noCompare) // refused: a copy of a row already there, whose key is taken
            rows.push_back(bad ? std::vector<Variant>{S("A"), S("old a"), I(1)}
                               : std::vector<Variant>{S("N" + std::to_string(i)), S("n"), N()});
        else // A, B, C updated (B twice), N1 inserted; refused: the trigger's name
            rows.push_back({S(std::string(1, "ABNBC"[i]) + (i == 2 ? "1" : "")),
                            S(bad ? "boom" : "w" + std::to_string(i)), i == 1 ? N() : I(10 + i)});
    }
    DestSnapshot(rows);
    SyncResult r = Run("DEST", rc.noCompare ? "" : "ID", rc.commitEvery);
    ASSERT_EQ(r.Refused, 1);
    ASSERT_EQ(r.Written, 4);
    ASSERT_NE(QueryRows(kJournalDest), before);
    RevertResult rv = Revert();
    EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
    EXPECT_EQ(rv.Deleted + rv.Restored, 4) << RevertMessage(rv);
    EXPECT_EQ(QueryRows(kJournalDest), before);
}

INSTANTIATE_TEST_SUITE_P(Places, JournalRefusedTest,
                         testing::Values(JournalRefusedCase{"first_rows", 1, false, 0},
                                         JournalRefusedCase{"middle_rows", 1, false, 2},
                                         JournalRefusedCase{"last_rows", 1, false, 4},
                                         JournalRefusedCase{"first_batch", 3, false, 0},
                                         JournalRefusedCase{"middle_batch", 3, false, 2},
                                         JournalRefusedCase{"last_batch", 3, false, 4},
                                         JournalRefusedCase{"first_rows_nocompare", 1, true, 0},
                                         JournalRefusedCase{"middle_rows_nocompare", 1, true, 2},
                                         JournalRefusedCase{"last_rows_nocompare", 1, true, 4},
                                         JournalRefusedCase{"first_batch_nocompare", 3, true, 0},
                                         JournalRefusedCase{"middle_batch_nocompare", 3, true, 2},
                                         JournalRefusedCase{"last_batch_nocompare", 3, true, 4}),
                         tabwell::test::CaseName());

// Tables found again without a primary key: by the run's keys, or by every column (BLOBs included).
struct JournalShapeCase {
    const char* name;
    const char* table;
    const char* key; // "" for a run without comparison
    std::vector<std::vector<Variant>> rows;
    const char* query;
    int refused;       // changes revert must leave
    const char* after; // the table after revert; nullptr: as before the run
};

class JournalShapeTest : public JournalTest, public testing::WithParamInterface<JournalShapeCase> {};

TEST_P(JournalShapeTest, RevertTouchesOnlyWhatTheRunWrote) {
    const JournalShapeCase& sc = GetParam();
    const std::string before = QueryRows(sc.query);
    if (std::string(sc.table) == "MEMOS")
        FillTable(c_->ClientDataSet2, {Def("NOTE", FieldType::Memo)}, sc.rows);
    else
        FillTable(c_->ClientDataSet2,
                  {Def("CODE", FieldType::String, 10), Def("QTY", FieldType::Integer),
                   Def("NOTE", FieldType::Memo)},
                  sc.rows);
    for (int commitEvery : {1, 3}) {
        SyncResult r = Run(sc.table, sc.key, commitEvery);
        ASSERT_EQ(r.Refused, 0);
        RevertResult rv = Revert();
        EXPECT_EQ(rv.Refused, sc.refused) << RevertMessage(rv);
        if (sc.refused)
            EXPECT_NE(RevertMessage(rv).find("several rows"), std::string::npos) << RevertMessage(rv);
        EXPECT_EQ(QueryRows(sc.query), sc.after ? std::string(sc.after) : before)
            << "commit every " << commitEvery;
        if (sc.after) break; // what is left stays: a second run would start from another table
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, JournalShapeTest,
    testing::Values(
        JournalShapeCase{"blob_only", "MEMOS", "", {{S("new1")}, {S("new2")}}, kJournalMemos, 0, nullptr},
        JournalShapeCase{"keyless_by_keys",
                         "LOOSE",
                         "CODE",
                         {{S("y"), I(5), S("yy")}, {S("w"), N(), S("new w")}, {S("z"), I(7), N()}},
                         kJournalLoose,
                         0,
                         nullptr},
        JournalShapeCase{"keyless_every_column",
                         "LOOSE",
                         "",
                         {{S("y"), I(3), N()}, {S("v"), I(9), S("v")}},
                         kJournalLoose,
                         0,
                         nullptr},
        // A third copy of the two 'x' rows: which one the run added cannot be told.
        JournalShapeCase{"keyless_duplicates",
                         "LOOSE",
                         "",
                         {{S("x"), I(1), S("n")}},
                         kJournalLoose,
                         1,
                         "x,1,n;x,1,n;x,1,n;y,2,;z,,nz;"}),
    tabwell::test::CaseName());

// What revert makes of files that are not a whole journal of this version.
struct JournalFileCase {
    const char* name;
    std::function<void(const std::string& file, const std::string& db)> spoil;
    const char* error; // part of the error; nullptr: reverted, the torn tail noted
};

class JournalFileTest : public JournalTest, public testing::WithParamInterface<JournalFileCase> {};

TEST_P(JournalFileTest, TornTailIgnoredOtherDamageRefused) {
    const std::string before = QueryRows(kJournalDest);
    DestSnapshot({{S("N1"), S("n1"), I(1)}, {S("A"), S("new a"), I(2)}, {S("N2"), S("n2"), N()}});
    ASSERT_EQ(Run("DEST", "ID", 1).Written, 3);
    const std::string after = QueryRows(kJournalDest);
    GetParam().spoil(undo_, db_);
    if (!GetParam().error) {
        RevertResult rv = Revert();
        EXPECT_TRUE(rv.TornTail);
        EXPECT_EQ(rv.Deleted + rv.Restored, 3) << RevertMessage(rv);
        EXPECT_NE(RevertMessage(rv).find("last record was incomplete"), std::string::npos);
        EXPECT_EQ(QueryRows(kJournalDest), before);
    } else {
        EXPECT_NE(ErrorOf<TabwellError>([&] { Revert(); }).find(GetParam().error), std::string::npos)
            << ErrorOf<TabwellError>([&] { Revert(); });
        EXPECT_EQ(QueryRows(kJournalDest), after);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, JournalFileTest,
                         testing::Values(
                             // The last commit mark cut short: that batch reads as pending, and the database
                             // says it was committed.
                             JournalFileCase{"commit_mark_cut",
                                             [](const std::string& f, const std::string&) {
                                                 fs::resize_file(f, fs::file_size(f) - 3);
                                             },
                                             nullptr},
                             JournalFileCase{"half_record_appended",
                                             [](const std::string& f, const std::string&) {
                                                 WriteFile(f, ReadFile(f) + std::string("\x40\0\0\0I", 5));
                                             },
                                             nullptr},
                             // A power cut's unwritten tail: the last record cut, then zeros or
                             // bytes the disk held there.
                             JournalFileCase{"zeros_after_cut_record",
                                             [](const std::string& f, const std::string&) {
                                                 fs::resize_file(f, fs::file_size(f) - 3);
                                                 WriteFile(f, ReadFile(f) + std::string(4096, '\0'));
                                             },
                                             nullptr},
                             JournalFileCase{"garbage_after_cut_record",
                                             [](const std::string& f, const std::string&) {
                                                 fs::resize_file(f, fs::file_size(f) - 3);
                                                 std::string junk;
                                                 for (unsigned i = 0; i < 3000; ++i)
                                                     junk += static_cast<char>((i * 2654435761u) >> 13);
                                                 WriteFile(f, ReadFile(f) + junk);
                                             },
                                             nullptr},
                             // A whole record after the damage: the damage is not a tail.
                             JournalFileCase{"damaged_then_whole_record",
                                             [](const std::string& f, const std::string&) {
                                                 std::string b = ReadFile(f);
                                                 b[b.size() - 40] ^= 0x5a;
                                                 WriteFile(f, b + std::string(64, '\0'));
                                             },
                                             "is damaged at byte"},
                             JournalFileCase{"damaged_inside",
                                             [](const std::string& f, const std::string&) {
                                                 std::string b = ReadFile(f);
                                                 b[20] ^= 0x5a;
                                                 WriteFile(f, b);
                                             },
                                             "is damaged at byte"},
                             JournalFileCase{"earlier_form",
                                             [](const std::string& f, const std::string&) {
                                                 TClientDataSet old("Undo");
                                                 FillTable(old,
                                                           {Def("TW_ACTION", FieldType::String, 1),
                                                            Def("TW_INFO", FieldType::Memo)},
                                                           {{S("T"), S("DEST\nID")}});
                                                 fs::remove(f);
                                                 old.SaveToFile(f);
                                             },
                                             "earlier version of tabwell (undo file form 1"},
                             JournalFileCase{"a_snapshot",
                                             [](const std::string& f, const std::string&) {
                                                 WriteFile(f, "id,name\n1,x\n");
                                             },
                                             "is not an undo file"}),
                         tabwell::test::CaseName());

// Output paths that would replace an input or each other, through the command line.
class JournalPathTest;
struct JournalPathCase {
    const char* name;
    std::function<std::vector<std::string>(JournalPathTest&, const std::string& snap)> args;
    const char* error;
    const char* input = "week.cds"; // the snapshot's form: .cds, .cds.xml, .csv, .xlsx
};

class JournalPathTest : public JournalTest, public testing::WithParamInterface<JournalPathCase> {
protected:
    std::string Snap() {
        const std::string input = GetParam().input;
        const std::string snap = dir_.file(input);
        if (input.size() > 4 && input.substr(input.size() - 4) == ".csv") {
            WriteFile(snap, "ID,NAME\nA,new a\nN,boom\n");
            return snap;
        }
        TClientDataSet ds("ClientDataSet2");
        FillTable(ds, {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
                  {{S("A"), S("new a")}, {S("N"), S("boom")}});
        if (input.size() > 5 && input.substr(input.size() - 5) == ".xlsx") {
            const std::string cds = dir_.file("made.cds");
            ds.SaveToFile(cds);
            std::ostringstream out, err;
            EXPECT_EQ(RunCommandLine({"xls", "--snapshot", cds, snap}, out, err), 0) << err.str();
            fs::remove(cds);
            return snap;
        }
        ds.SaveToFile(snap);
        return snap;
    }

public:
    std::string Link(const std::string& name, const std::string& target) {
        fs::create_symlink(target, dir_.file(name));
        return dir_.file(name);
    }
    std::string Db() const { return db_; }
    std::string File(const std::string& n) const { return dir_.file(n); }
};

TEST_P(JournalPathTest, RefusedBeforeAnythingIsWritten) {
    const std::string snap = Snap();
    const std::string dbBytes = ReadFile(db_), snapBytes = ReadFile(snap), before = QueryRows(kJournalDest);
    const auto files = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    std::vector<std::string> args = GetParam().args(*this, snap);
    const auto present = files();
    std::ostringstream out, err;
    EXPECT_EQ(RunCommandLine(args, out, err), 1) << err.str();
    EXPECT_NE(err.str().find(GetParam().error), std::string::npos) << err.str();
    EXPECT_EQ(QueryRows(kJournalDest), before);
    EXPECT_EQ(ReadFile(snap), snapBytes);
    EXPECT_EQ(files(), present);
    EXPECT_EQ(ReadFile(db_).size(), dbBytes.size());
}

std::vector<std::string> SyncArgs(const std::string& snap, const std::string& option, const std::string& file,
                                  const std::string& option2 = "", const std::string& file2 = "") {
    std::vector<std::string> a{"sync", snap, "--table", "DEST", "--key", "ID", option, file};
    if (!option2.empty()) a.insert(a.end(), {option2, file2});
    return a;
}

const char* const kRefusedDb = "is the connection's database file; nothing was written";
const char* const kRefusedInput = "is the snapshot being written to the table; nothing was written";
const char* const kRefusedOther = "is also the other output file; nothing was written";

INSTANTIATE_TEST_SUITE_P(
    Paths, JournalPathTest,
    testing::Values(
        JournalPathCase{
            "undo_database",
            [](JournalPathTest& t, const std::string& s) { return SyncArgs(s, "--undo", t.Db()); },
            kRefusedDb},
        JournalPathCase{
            "rejects_database",
            [](JournalPathTest& t, const std::string& s) { return SyncArgs(s, "--rejects", t.Db()); },
            kRefusedDb},
        JournalPathCase{"undo_input",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--undo", s); },
                        kRefusedInput},
        JournalPathCase{"rejects_input",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--rejects", s); },
                        kRefusedInput},
        JournalPathCase{"undo_input_xml",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--undo", s); },
                        kRefusedInput, "week.cds.xml"},
        JournalPathCase{"rejects_input_xml",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--rejects", s); },
                        kRefusedInput, "week.cds.xml"},
        JournalPathCase{"undo_input_csv",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--undo", s); },
                        kRefusedInput, "week.csv"},
        JournalPathCase{"rejects_input_csv",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--rejects", s); },
                        kRefusedInput, "week.csv"},
        JournalPathCase{"undo_input_xlsx",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--undo", s); },
                        kRefusedInput, "week.xlsx"},
        JournalPathCase{"rejects_input_xlsx",
                        [](JournalPathTest&, const std::string& s) { return SyncArgs(s, "--rejects", s); },
                        kRefusedInput, "week.xlsx"},
        JournalPathCase{"undo_link_to_input_csv",
                        [](JournalPathTest& t, const std::string& s) {
                            return SyncArgs(s, "--undo", t.Link("in-link", s));
                        },
                        kRefusedInput, "week.csv"},
        JournalPathCase{"rejects_link_to_input_xlsx",
                        [](JournalPathTest& t, const std::string& s) {
                            return SyncArgs(s, "--rejects", t.Link("in-link", s));
                        },
                        kRefusedInput, "week.xlsx"},
        JournalPathCase{"both_one_file",
                        [](JournalPathTest& t, const std::string& s) {
                            auto f = t.File("out.cds");
                            return SyncArgs(s, "--undo", f, "--rejects", f);
                        },
                        kRefusedOther},
        JournalPathCase{"undo_link_to_database",
                        [](JournalPathTest& t, const std::string& s) {
                            auto& p = t;
                            return SyncArgs(s, "--undo", p.Link("db-link", p.Db()));
                        },
                        kRefusedDb},
        JournalPathCase{"rejects_link_to_input",
                        [](JournalPathTest& t, const std::string& s) {
                            return SyncArgs(s, "--rejects", t.Link("in-link", s));
                        },
                        kRefusedInput},
        // Neither output exists yet; the link leads to where the other will be written.
        JournalPathCase{"undo_link_to_rejects_to_be",
                        [](JournalPathTest& t, const std::string& s) {
                            auto& p = t;
                            return SyncArgs(s, "--undo", p.Link("u-link", p.File("rej.cds")), "--rejects",
                                            p.File("rej.cds"));
                        },
                        kRefusedOther},
        JournalPathCase{
            "export_onto_database",
            [](JournalPathTest& t, const std::string&) {
                auto& p = t;
                return std::vector<std::string>{"export", "SELECT ID FROM DEST", p.Link("db.cds", p.Db())};
            },
            "it is the connection's database file"},
        JournalPathCase{"xls_onto_database",
                        [](JournalPathTest& t, const std::string&) {
                            auto& p = t;
                            return std::vector<std::string>{"xls", "--sql", "SELECT ID FROM DEST",
                                                            p.Link("db.XLS", p.Db())};
                        },
                        "it is the connection's database file"}),
    tabwell::test::CaseName());

// A run killed where the journal and the database stand apart, then reverted.
struct JournalKillCase {
    const char* name;
    const char* point; // TABWELL_TEST_KILL_AT
    int commitEvery;
    bool keyless = false; // new rows into LOOSE, without comparison: found again by every column
    // Another user's change after the kill, to rows of the batch whose commit mark is missing,
    // and how many changes revert must then leave, named (the rest goes back).
    const char* foreign = nullptr;
    int left = 0;
    const char* after = nullptr; // the table after revert when changes are left
};

class JournalKillTest : public JournalTest, public testing::WithParamInterface<JournalKillCase> {};

TEST_P(JournalKillTest, RevertAfterTheCrashRestoresTheTable) {
    const bool keyless = GetParam().keyless;
    const char* query = keyless ? kJournalLoose : kJournalDest;
    const std::string before = QueryRows(query);
    const std::string snap = dir_.file("week.cds");
    {
        TClientDataSet ds("ClientDataSet2");
        if (keyless)
            FillTable(
                ds,
                {Def("CODE", FieldType::String, 10), Def("QTY", FieldType::Integer),
                 Def("NOTE", FieldType::Memo)},
                {{S("q"), I(5), S("q")}, {S("r"), I(6), N()}, {S("s"), N(), S("s")}, {S("t"), I(7), S("t")}});
        else
            FillTable(ds, {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
                      {{S("A"), S("new a")},
                       {S("N1"), S("n1")},
                       {S("B"), S("new b")},
                       {S("N2"), S("n2")},
                       {S("C"), S("new c")},
                       {S("N3"), S("n3")},
                       {S("N4"), S("n4")}});
        ds.SaveToFile(snap);
    }
    const std::string cmd =
        std::string("TABWELL_TEST_KILL_AT=") + GetParam().point + " " + TABWELL_BINARY_DIR +
        "/tabwell sync " + snap + (keyless ? " --table LOOSE --no-compare --yes" : " --table DEST --key ID") +
        " --undo " + undo_ + " --commit-every " + std::to_string(GetParam().commitEvery) + " 2>/dev/null";
    int status = std::system(cmd.c_str());
    // The shell reports the killed program as 128 + the signal, or is replaced by it.
    const bool killed = (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) ||
                        (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(killed) << "the run was not killed at " << GetParam().point << " (status " << status << ")";
    ASSERT_NE(QueryRows(query), before) << "the run wrote nothing before it was killed";
    if (GetParam().foreign) {
        {
            TabwellComponents other; // detached before the program attaches
            other.SQLQuery1.SQLAdd(GetParam().foreign);
            other.SQLQuery1.ExecSQL();
        }
        // Told through the command line: the rows left are named, and the exit status says so.
        std::string err;
        EXPECT_EQ(Program("revert " + undo_, err), 1) << err;
        EXPECT_NE(
            err.find(std::to_string(GetParam().left) + (GetParam().left == 1 ? " row left" : " rows left")),
            std::string::npos)
            << err;
        EXPECT_NE(err.find("was changed since by another user"), std::string::npos) << err;
        EXPECT_EQ(err.find("never committed"), std::string::npos) << err;
        EXPECT_EQ(QueryRows(query), GetParam().after);
        return;
    }
    RevertResult rv = Revert();
    EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
    EXPECT_EQ(QueryRows(query), before);
}

INSTANTIATE_TEST_SUITE_P(
    Points, JournalKillTest,
    testing::Values(JournalKillCase{"after_write_rows", "write:3", 1},
                    JournalKillCase{"after_flush_rows", "flush:3", 1},
                    JournalKillCase{"after_commit_rows", "commit:3", 1},
                    JournalKillCase{"after_write_batch", "write:2", 3},
                    JournalKillCase{"after_flush_batch", "flush:2", 3},
                    JournalKillCase{"after_commit_batch", "commit:2", 3},
                    // Each new row matches one row only, as a row there before would:
                    // the batch's transaction number tells them apart.
                    JournalKillCase{"keyless_after_flush", "flush:3", 1, true},
                    JournalKillCase{"keyless_after_commit", "commit:3", 1, true},
                    JournalKillCase{"keyless_after_commit_batch", "commit:2", 2, true},
                    // Committed, killed before the mark, then B changed by
                    // another user: B is left and named, A and N1 go back.
                    JournalKillCase{"after_commit_rows_then_changed", "commit:3", 1, false,
                                    "UPDATE DEST SET NAME = 'theirs' WHERE ID = 'B'", 1,
                                    "A,old a,1,keep;B,theirs,,keep;C,old c,3,keep;"},
                    JournalKillCase{"after_commit_batch_then_changed", "commit:1", 2, false,
                                    "UPDATE DEST SET NAME = 'theirs' WHERE ID IN ('A', 'N1')", 2,
                                    "A,theirs,1,keep;B,old b,,keep;C,old c,3,keep;N1,theirs,,dflt;"}),
    tabwell::test::CaseName());

// A journal belongs to the database its run wrote into: another database, a
// copy of it under another name included, is refused naming both; the same
// database moved to another file is reverted.
struct JournalDatabaseCase {
    const char* name;
    // Makes the database revert connects to; gives its path. `db` is the run's database.
    std::function<std::string(const TempDir& dir, const std::string& db)> other;
    bool refused;
    bool form2 = false; // the journal rewritten as an undo file of form 2, which names no identity
};

// The undo file as the version before database identities wrote it: form 2,
// its header without the identity and the run's start.
void AsForm2(const std::string& file) {
    std::string b = ReadFile(file);
    const size_t at = 12; // the magic and the form
    const uint32_t len = GetLE<uint32_t>(b.data() + at);
    const char* p = b.data() + at + 5;
    const char* end = p + len;
    uint64_t n = 0;
    ASSERT_TRUE(GetVarint(p, end, n));
    std::string payload;
    AppendVarint(payload, n);
    payload.append(p, n); // the database as the settings named it
    p += n;
    for (int i = 0; i < 2; ++i) { // the creation time stamp and the path
        ASSERT_TRUE(GetVarint(p, end, n));
        p += n;
    }
    p += 8; // the run's start
    payload.append(p, static_cast<size_t>(end - p));
    std::string out = b.substr(0, 8);
    AppendLE<uint32_t>(out, 2);
    const size_t rec = out.size();
    AppendLE<uint32_t>(out, static_cast<uint32_t>(payload.size()));
    out += 'H';
    out += payload;
    AppendLE<uint64_t>(out, XXH3_64bits(out.data() + rec, out.size() - rec));
    out += b.substr(at + 13 + len);
    WriteFile(file, out);
}

class JournalDatabaseTest : public JournalTest, public testing::WithParamInterface<JournalDatabaseCase> {};

TEST_P(JournalDatabaseTest, RevertOnlyIntoTheJournalsDatabase) {
    const std::string before = QueryRows(kJournalDest);
    // The other database holds the same table as it was, before the run.
    const std::string beforeBytesCopy = dir_.file("pristine.fdb");
    fs::copy_file(db_, beforeBytesCopy);
    DestSnapshot({{S("A"), S("new a"), I(2)}, {S("N1"), S("n1"), N()}});
    ASSERT_EQ(Run("DEST", "ID", 1).Written, 2);
    c_.reset();
    if (GetParam().form2) AsForm2(undo_);
    const std::string other = GetParam().other(dir_, db_);
    WriteConnectionFile(dir_, other);
    const std::string otherBefore = QueryRows(kJournalDest);
    if (!GetParam().refused) {
        RevertResult rv = Revert();
        EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
        EXPECT_EQ(rv.Restored + rv.Deleted, 2) << RevertMessage(rv);
        EXPECT_EQ(rv.CheckedByNameOnly, GetParam().form2);
        EXPECT_EQ(RevertMessage(rv).find("checked by that name") != std::string::npos, GetParam().form2);
        EXPECT_EQ(QueryRows(kJournalDest), before);
        return;
    }
    const std::string error = ErrorOf<TabwellError>([&] { Revert(); });
    EXPECT_NE(
        error.find("records changes to the database \"" + db_ + (GetParam().form2 ? "\", " : "\" (created ")),
        std::string::npos)
        << error;
    EXPECT_NE(error.find("but the connection is to \"" + other + "\""), std::string::npos) << error;
    EXPECT_NE(error.find("nothing was reverted"), std::string::npos) << error;
    EXPECT_EQ(QueryRows(kJournalDest), otherBefore);
    // Through the command line too, with its exit status.
    std::string err;
    EXPECT_EQ(Program("revert " + undo_, err), 1) << err;
    EXPECT_NE(err.find("records changes to the database"), std::string::npos) << err;
    EXPECT_EQ(QueryRows(kJournalDest), otherBefore);
    // Its own database still takes it.
    WriteConnectionFile(dir_, db_);
    RevertResult rv = Revert();
    EXPECT_EQ(rv.Restored + rv.Deleted, 2) << RevertMessage(rv);
    EXPECT_EQ(QueryRows(kJournalDest), before);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, JournalDatabaseTest,
    testing::Values(
        // Made by the engine on its own: another creation time stamp.
        JournalDatabaseCase{"another_database",
                            [](const TempDir& dir, const std::string&) {
                                const std::string b = dir.file("b.fdb");
                                CreateDatabase(b, "CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, "
                                                  "NAME VARCHAR(20), QTY INTEGER, EXTRA VARCHAR(10));\n"
                                                  "INSERT INTO DEST VALUES ('A', 'new a', 2, 'keep');\n"
                                                  "INSERT INTO DEST VALUES ('N1', 'n1', NULL, 'dflt');");
                                return b;
                            },
                            true},
        // A copy of the file made before the run: the same time stamp, another file, both there.
        JournalDatabaseCase{"a_copy_of_it",
                            [](const TempDir& dir, const std::string&) { return dir.file("pristine.fdb"); },
                            true},
        // The run's database moved: the journal follows it.
        JournalDatabaseCase{"moved",
                            [](const TempDir& dir, const std::string& db) {
                                const std::string moved = dir.file("moved.fdb");
                                fs::rename(db, moved);
                                return moved;
                            },
                            false},
        // Form 2 names the database as the settings did: that name is checked.
        JournalDatabaseCase{"form2_same_name", [](const TempDir&, const std::string& db) { return db; },
                            false, true},
        JournalDatabaseCase{"form2_another_name",
                            [](const TempDir& dir, const std::string&) { return dir.file("pristine.fdb"); },
                            true, true}),
    tabwell::test::CaseName());

// A revert that committed marks its journal; a second one is refused, and
// says when the first was made.
TEST_F(JournalTest, RevertedJournalIsNotRevertedAgain) {
    const std::string before = QueryRows(kJournalDest);
    DestSnapshot({{S("A"), S("new a"), I(2)}, {S("N1"), S("n1"), N()}});
    ASSERT_EQ(Run("DEST", "ID", 2).Written, 2);
    c_.reset();
    std::string err;
    EXPECT_EQ(Program("revert " + undo_, err), 0) << err;
    EXPECT_EQ(err, "revert finished: 1 row restored, 1 row deleted, 0 rows left.\n");
    EXPECT_EQ(QueryRows(kJournalDest), before);
    // Someone writes the run's values again: a second revert must not take them for the run's.
    {
        TabwellComponents other;
        other.SQLQuery1.SQLAdd("UPDATE DEST SET NAME = 'new a', QTY = 2 WHERE ID = 'A'");
        other.SQLQuery1.ExecSQL();
    }
    const std::string now = QueryRows(kJournalDest);
    EXPECT_EQ(Program("revert " + undo_, err), 1) << err;
    EXPECT_NE(err.find("\"" + undo_ + "\" was already reverted on "), std::string::npos) << err;
    EXPECT_NE(err.find("; nothing was changed"), std::string::npos) << err;
    EXPECT_EQ(QueryRows(kJournalDest), now);
    TabwellComponents fresh;
    EXPECT_NE(ErrorOf<TabwellError>([&] { RevertQuestion(fresh, undo_); }).find("already reverted"),
              std::string::npos);
}

// The journal's flush fails (EIO) at a chosen transaction: that transaction
// is rolled back, those before it stay committed and on record, and the
// message says which is which.
struct JournalFlushCase {
    const char* name;
    int commitEvery;
    int failAt;            // the n-th fdatasync of the journal (1: its header)
    const char* committed; // the table after the run
    const char* says;      // part of the message
    int exit = 1;          // the run's exit status
};

class JournalFlushTest : public JournalTest, public testing::WithParamInterface<JournalFlushCase> {};

TEST_P(JournalFlushTest, NothingCommittedWithoutItsJournal) {
    const std::string before = QueryRows(kJournalDest);
    const std::string snap = dir_.file("week.cds");
    {
        TClientDataSet ds("ClientDataSet2");
        FillTable(ds, {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20)},
                  {{S("A"), S("new a")},
                   {S("N1"), S("n1")},
                   {S("B"), S("new b")},
                   {S("N2"), S("n2")},
                   {S("C"), S("new c")}});
        ds.SaveToFile(snap);
    }
    std::string err;
    // A sanitizer's runtime asks to be loaded first; the shim holds no code it checks.
    const std::string env = std::string("LD_PRELOAD=") + TABWELL_FAIL_FDATASYNC_LIBRARY +
                            " ASAN_OPTIONS=verify_asan_link_order=0 TABWELL_FAIL_FDATASYNC=undo.jnl:" +
                            std::to_string(GetParam().failAt);
    EXPECT_EQ(Program("sync " + snap + " --table DEST --key ID --undo " + undo_ + " --commit-every " +
                          std::to_string(GetParam().commitEvery),
                      err, env),
              GetParam().exit)
        << err;
    EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
    if (GetParam().exit == 1) {
        EXPECT_NE(err.find("Cannot write file \"" + undo_ + "\""), std::string::npos) << err;
        EXPECT_NE(err.find("Input/output error"), std::string::npos) << err;
        EXPECT_EQ(err.find("update success"), std::string::npos) << err;
    }
    EXPECT_EQ(QueryRows(kJournalDest), GetParam().committed);
    if (GetParam().failAt == 1) return; // no journal was begun: nothing to revert
    // Every committed row is on record: revert puts the table back.
    RevertResult rv = Revert();
    EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
    EXPECT_EQ(QueryRows(kJournalDest), before);
}

INSTANTIATE_TEST_SUITE_P(
    Flushes, JournalFlushTest,
    testing::Values(
        JournalFlushCase{"header", 1, 1, "A,old a,1,keep;B,old b,,keep;C,old c,3,keep;", "Cannot write file"},
        JournalFlushCase{"first_row", 1, 2, "A,old a,1,keep;B,old b,,keep;C,old c,3,keep;",
                         "stopped at row 1 and wrote nothing more: row 1 was rolled back and is not in the "
                         "table; 0 rows written before them are committed"},
        JournalFlushCase{"third_row", 1, 4, "A,new a,1,keep;B,old b,,keep;C,old c,3,keep;N1,n1,,dflt;",
                         "stopped at row 3 and wrote nothing more: row 3 was rolled back and is not in the "
                         "table; 2 rows written before them are committed and on record in the undo file"},
        JournalFlushCase{"first_batch", 2, 2, "A,old a,1,keep;B,old b,,keep;C,old c,3,keep;",
                         "the 2 rows written since row 1 were rolled back and are not in the table; 0 rows "
                         "written before them are committed"},
        JournalFlushCase{
            "second_batch", 2, 3, "A,new a,1,keep;B,old b,,keep;C,old c,3,keep;N1,n1,,dflt;",
            "stopped at row 4 and wrote nothing more: the 2 rows written since row 3 were rolled "
            "back and are not in the table; 2 rows written before them are committed"},
        // The last flush holds only the last commit mark: every row is committed and on record.
        JournalFlushCase{"last_commit_mark", 1, 7,
                         "A,new a,1,keep;B,new b,,keep;C,new c,3,keep;N1,n1,,dflt;N2,n2,,dflt;",
                         "update success..!", 0}),
    tabwell::test::CaseName());

// The journal keeps what the table stores: BLOBs whole whatever the grid's
// BlobSize, and the row as a trigger left it, so revert neither cuts a memo
// nor takes a trigger's value for another user's change.
struct JournalStoredCase {
    const char* name;
    std::vector<std::string> settings;      // extra lines of the connections file
    std::vector<std::vector<Variant>> rows; // ID, NOTE, UPD_AT
};

class JournalStoredTest : public JournalTest, public testing::WithParamInterface<JournalStoredCase> {};

TEST_P(JournalStoredTest, RevertPutsBackWhatWasStored) {
    WriteConnectionFile(dir_, db_, GetParam().settings);
    const std::string before = QueryRows(kJournalNotes);
    ASSERT_NE(before.find("M,3003,"), std::string::npos) << before;
    for (int commitEvery : {1, 2}) {
        FillTable(c_->ClientDataSet2,
                  {Def("ID", FieldType::String, 10), Def("NOTE", FieldType::Memo),
                   Def("UPD_AT", FieldType::TimeStamp)},
                  GetParam().rows);
        SyncResult r = Run("NOTES", "ID", commitEvery);
        ASSERT_EQ(r.Refused, 0) << RefusalMessage(r);
        ASSERT_NE(QueryRows(kJournalNotes), before);
        RevertResult rv = Revert();
        EXPECT_EQ(rv.Refused, 0) << RevertMessage(rv);
        EXPECT_EQ(rv.Restored + rv.Deleted, static_cast<int>(GetParam().rows.size())) << RevertMessage(rv);
        EXPECT_EQ(QueryRows(kJournalNotes), before) << "commit every " << commitEvery;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stored, JournalStoredTest,
    testing::Values(
        // The grid shows 1 KB of a memo; the journal keeps its 3,003 characters.
        JournalStoredCase{"blob_size_1", {"BlobSize=1"}, {{S("M"), S("a new memo"), N()}}},
        // The trigger sets UPD_AT whatever the snapshot says.
        JournalStoredCase{
            "trigger_set_column",
            {},
            {{S("S"), S("changed"), Variant::FromTimeStamp({EncodeDate(2020, 5, 6), 7 * 36000000u})},
             {S("T"), S("new"), Variant::FromTimeStamp({EncodeDate(2021, 1, 1), 0})}}}),
    tabwell::test::CaseName());

// A stored text that the locale's character set cannot hold would be read
// with "?" in its place, and revert would write the "?" back: with a
// journal, such a row is refused and left as it is, whether the rows are
// read one at a time or many to a statement (in batches).
struct JournalLocaleCase {
    const char* name;
    const char* options; // the run's options besides --undo
};

class JournalLocaleTest : public JournalTest, public testing::WithParamInterface<JournalLocaleCase> {};

TEST_P(JournalLocaleTest, StoredTextTheLocaleLacksIsNotJournaledAsQuestionMarks) {
    if (!EnsureLocale("zh_TW.BIG5")) GTEST_SKIP() << "no zh_TW.BIG5 locale";
    WriteConnectionFile(dir_, db_, {"ServerCharSet=UTF8"});
    {
        TabwellComponents other;
        other.SQLQuery1.SQLAdd("UPDATE DEST SET NAME = '한국어 ok' WHERE ID = 'A'");
        other.SQLQuery1.ExecSQL();
    }
    const std::string before = QueryRows(kJournalDest);
    const std::string csv = dir_.file("week.csv");
    WriteFile(csv, "ID,NAME\nA,new a\nB,new b\n");
    std::string err;
    EXPECT_EQ(Program("sync " + csv + " --table DEST --key ID --undo " + undo_ + GetParam().options, err,
                      "LC_ALL=zh_TW.BIG5 LANG=zh_TW.BIG5"),
              1)
        << err;
    EXPECT_NE(err.find("update finished: 1 row written, 1 row refused."), std::string::npos) << err;
    // The CSV file's row 2 (its title row is row 1), named by its key.
    EXPECT_NE(err.find("row 2 (ID A): a text of the row in the table holds characters the locale's character "
                       "set cannot hold"),
              std::string::npos)
        << err;
    EXPECT_EQ(QueryRows(kJournalDest), "A,한국어 ok,1,keep;B,new b,,keep;C,old c,3,keep;");
    RevertResult rv = Revert();
    EXPECT_EQ(rv.Restored, 1) << RevertMessage(rv);
    EXPECT_EQ(QueryRows(kJournalDest), before);
}

INSTANTIATE_TEST_SUITE_P(Reads, JournalLocaleTest,
                         testing::Values(JournalLocaleCase{"a_row_at_a_time", ""},
                                         JournalLocaleCase{"batched", " --commit-every 1000"}),
                         tabwell::test::CaseName());

// A journal's header read alone, as a reader choosing among many journals
// does: the same header as the whole read gives, and a file that is no whole
// journal header refused.
TEST(JournalHeaderOfTest, TheHeaderAloneAsTheWholeReadGivesIt) {
    TempDir dir;
    const std::string file = dir.file("run.journal");
    JournalHeader h;
    h.Database = "localhost:/srv/shop.fdb";
    h.Identity = {"2026-12-18 05:17:34.1234", "/srv/shop.fdb"};
    h.Started = 1797000000;
    h.Table = "ITEMS";
    h.Keys = {"ID"};
    h.Columns = {Def("ID", FieldType::String, 10), Def("PRICE", FieldType::Integer)};
    {
        JournalWriter w(file, h);
        // Rows the header read must not need.
        RowEncoder enc(&h.Columns);
        for (int i = 0; i < 50; ++i) {
            enc.begin();
            enc.putVariant(0, Variant::FromString("K" + std::to_string(i)));
            enc.putVariant(1, Variant::FromInteger(i));
            w.Note(true, enc.finish(), {});
        }
        w.BeforeCommit(7);
        w.AfterCommit();
        w.Close();
    }
    const JournalHeader whole = ReadJournal(file).Header;
    const JournalHeader alone = ReadJournalHeaderOf(file);
    EXPECT_EQ(alone.Database, h.Database);
    EXPECT_EQ(alone.Identity.Created, whole.Identity.Created);
    EXPECT_EQ(alone.Started, whole.Started);
    EXPECT_EQ(alone.Table, "ITEMS");
    EXPECT_EQ(alone.Keys, whole.Keys);
    EXPECT_EQ(alone.Columns, whole.Columns);

    const std::string bytes = ReadFile(file);
    struct Spoilt {
        const char* name;
        std::string bytes;
    };
    std::string flipped = bytes;
    flipped[30] ^= 0x5a;
    for (const Spoilt& c :
         {Spoilt{"header cut short", bytes.substr(0, 40)}, Spoilt{"header damaged", flipped},
          Spoilt{"not a journal", "ID,PRICE\nK1,1\n"}, Spoilt{"empty", ""}}) {
        WriteFile(file, c.bytes);
        EXPECT_NE(ErrorOf<TabwellError>([&] { ReadJournalHeaderOf(file); }).find("is not an undo file"),
                  std::string::npos)
            << c.name;
    }
    // The rows after the header are not read: a damaged row still leaves the header readable.
    std::string damagedRow = bytes;
    damagedRow[bytes.size() - 30] ^= 0x5a;
    WriteFile(file, damagedRow);
    EXPECT_EQ(ReadJournalHeaderOf(file).Table, "ITEMS");
}

} // namespace
