// The synchronisation run as the window runs it: on a thread of its own,
// with its progress arriving while it works, a stop after the current row,
// the closing box's refusal details, "Save refused rows..." and "Undo this
// update", and the preview of a dry run, over an embedded database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QTableWidget>
#include <QThread>
#include <QToolButton>
#include <QTreeWidget>
#include <memory>
#include <set>
#include <sstream>

#include "app/core/Cli.h"
#include "app/gui/FrmTabwell.h"
#include "support/CaseName.h"
#include "support/GuiWait.h"
#include "support/ScriptedPrompts.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRefusals.h"
#include "sync/gui/FrmPushShops.h"
#include "sync/gui/FrmUpdateSet.h"
#include "sync/gui/PreviewDialog.h"
#include "sync/gui/SyncWorker.h"

namespace tabwell {
namespace {

using test::I;
using test::S;

class WindowRunTest : public testing::Test {
protected:
    /// Dialogs answered from the script, shown without a modal loop of their own.
    class Shown : public UpdateSetPresenter {
    public:
        explicit Shown(WindowRunTest& t) : t_(t) {}
        TFormUpdateSet* Create() override { return new TFormUpdateSet(t_.prompts); }
        void Show(TFormUpdateSet& d) override {
            t_.dialog.reset(&d);
            d.show();
        }

    private:
        WindowRunTest& t_;
    };

    void SetUp() override {
        db = dir.file("run.fdb");
        test::CreateDatabase(db, R"(
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, PROD_NAME VARCHAR(20));
INSERT INTO PRODUCT VALUES ('P000001', 'Tea');
INSERT INTO PRODUCT VALUES ('P000002', 'Coffee');
)");
        test::WriteConnectionFile(dir, db, {"ServerCharSet=UTF8"});
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir.file("data")));
        form =
            std::make_unique<TFormTabwell>(&prompts, [this](TFormTabwell& w) { OpenUpdateSet(w, shown_); });
        FormTabwell = form.get();
        form->SpeedButton4->click();
        ASSERT_TRUE(dialog) << (prompts.errors.empty() ? "" : prompts.errors.front());
        dialog->ComboBox1->setEditText(QStringLiteral("PRODUCT"));
        dialog->ComboBox2->setEditText(QStringLiteral("PROD_ID"));
    }
    void TearDown() override {
        dialog.reset();
        FormTabwell = nullptr;
        form.reset();
    }

    /// The snapshot: these (id, name) rows.
    void Load(const std::vector<std::pair<std::string, std::string>>& rows) {
        std::vector<std::vector<Variant>> values;
        for (const auto& [id, name] : rows)
            values.push_back({S(id), S(name)});
        test::FillTable(
            form->ClientDataSet2,
            {test::Def("PROD_ID", FieldType::String, 10), test::Def("PROD_NAME", FieldType::String, 60)},
            values);
    }
    /// `n` new products after the two the table holds.
    void LoadNew(int n) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (int i = 0; i < n; ++i)
            rows.push_back({"N" + std::to_string(100000 + i), "item " + std::to_string(i)});
        Load(rows);
    }
    /// The table, "id name" a row, in key order.
    std::vector<std::string> Rows() {
        TabwellComponents check;
        check.ClientDataSet1.SetCommandText("SELECT PROD_ID, PROD_NAME FROM PRODUCT ORDER BY PROD_ID");
        check.ClientDataSet1.Open();
        std::vector<std::string> rows;
        for (size_t r = 0; r < static_cast<size_t>(check.ClientDataSet1.RecordCount()); ++r)
            rows.push_back(check.ClientDataSet1.CellText(r, 0) + " " + check.ClientDataSet1.CellText(r, 1));
        return rows;
    }
    void WaitForRun() {
        ASSERT_TRUE(test::WaitUntil([this] { return !dialog->Running(); })) << "still running";
    }

    test::TempDir dir;
    std::string db;
    test::ScriptedQuestions prompts;
    std::unique_ptr<TFormTabwell> form;
    std::unique_ptr<TFormUpdateSet> dialog;

private:
    Shown shown_{*this};
};

TEST_F(WindowRunTest, ProgressArrivesWhileTheRunWorksOnItsOwnThread) {
    LoadNew(300);
    std::vector<int> seen; // positions shown while the run was still working
    QObject::connect(dialog->ProgressBar1, &QProgressBar::valueChanged, [&](int v) {
        if (dialog->Running()) seen.push_back(v);
    });
    dialog->Button1->click();
    // "Begin" returned at once; the dialog ignores input until the run ends.
    EXPECT_TRUE(dialog->Running());
    WaitForRun();
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"update success..!"});
    ASSERT_GE(seen.size(), 2u) << "progress arrived only at the end";
    EXPECT_LT(seen.front(), 300);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(dialog->ProgressBar1->value(), 300);
    EXPECT_EQ(dialog->Memo1->toPlainText(), QString::fromUtf8("300\n單一"));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(Rows().size(), 302u);
}

struct StopCase {
    const char* name;
    bool stop;
};

class StopTest : public WindowRunTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, CloseButtonAsksAndStopsAfterTheCurrentRow) {
    LoadNew(300);
    prompts.answers = {GetParam().stop};
    bool asked = false;
    QObject::connect(dialog->ProgressBar1, &QProgressBar::valueChanged, [&](int v) {
        if (!asked && v >= 20 && dialog->Running()) {
            asked = true;
            dialog->close(); // the window's close button
        }
    });
    dialog->Button1->click();
    WaitForRun();
    ASSERT_TRUE(asked);
    EXPECT_EQ(prompts.questions, std::vector<std::string>{"Stop the update after the current row?"});
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    ASSERT_EQ(prompts.messages.size(), 1u);
    const std::string& message = prompts.messages[0];
    if (!GetParam().stop) {
        EXPECT_EQ(message, "update success..!");
        EXPECT_EQ(Rows().size(), 302u);
        return;
    }
    // "update stopped after row K: K rows written." and the K rows are in the table.
    int k = 0;
    ASSERT_EQ(sscanf(message.c_str(), "update stopped after row %d:", &k), 1) << message;
    EXPECT_EQ(message,
              "update stopped after row " + std::to_string(k) + ": " + std::to_string(k) + " rows written.");
    EXPECT_GE(k, 20);
    EXPECT_LT(k, 300);
    EXPECT_EQ(Rows().size(), 2u + static_cast<size_t>(k));
    EXPECT_FALSE(dialog->isVisible());
    // The journal holds every row the run wrote: reverting it leaves the table as it was.
    const RevertResult undone = RevertSync(*form, dialog->Journal());
    EXPECT_EQ(undone.Deleted, k);
    EXPECT_EQ(undone.Refused, 0);
    EXPECT_EQ(Rows(), (std::vector<std::string>{"P000001 Tea", "P000002 Coffee"}));
}

INSTANTIATE_TEST_SUITE_P(Answers, StopTest, testing::Values(StopCase{"Yes", true}, StopCase{"No", false}),
                         tabwell::test::CaseName());

TEST_F(WindowRunTest, UndoThisUpdateFromTheClosingBox) {
    Load({{"P000001", "Green tea"}, {"P000003", "Cocoa"}, {"P000004", "Milk"}});
    prompts.pressed = {0};    // "Undo this update"
    prompts.answers = {true}; // and yes, undo it
    dialog->BeginInBatches(2);
    WaitForRun();
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_EQ(prompts.boxes[0].Text, "update success..!");
    EXPECT_FALSE(prompts.boxes[0].Warning);
    EXPECT_EQ(prompts.boxes[0].Actions, std::vector<std::string>{"Undo this update"});
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_EQ(prompts.questions[0].rfind("Revert the update of PRODUCT begun ", 0), 0u)
        << prompts.questions[0];
    EXPECT_NE(prompts.questions[0].find("(3 rows in its undo file)"), std::string::npos)
        << prompts.questions[0];
    // The journal was kept in the data folder, named by the table.
    const std::string journal = dialog->Journal();
    EXPECT_EQ(journal.rfind(dir.file("data/tabwell/journal/"), 0), 0u) << journal;
    EXPECT_NE(journal.find("-PRODUCT.undo"), std::string::npos) << journal;
    EXPECT_EQ(prompts.messages.back(), "revert finished: 1 row restored, 2 rows deleted, 0 rows left.");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"P000001 Tea", "P000002 Coffee"}));
}

// A journal whose last record was cut short (the program died while writing
// it) is reverted up to that record, and the window says so in the words of
// the command line's revert.
TEST_F(WindowRunTest, RevertAnUpdateReportsATornLastRecord) {
    Load({{"P000001", "Green tea"}, {"P000003", "Cocoa"}, {"P000004", "Milk"}});
    dialog->Button1Click();
    WaitForRun();
    ASSERT_EQ(prompts.messages, std::vector<std::string>{"update success..!"});
    const std::string journal = dialog->Journal();
    // Half of a change record: its length, its kind, and nothing more.
    test::WriteFile(journal, test::ReadFile(journal) + std::string("\x40\0\0\0I", 5));
    prompts.files = {ChosenFile{journal, 0}};
    prompts.answers = {true};
    form->RevertUpdate();
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(prompts.proposedFiles, std::vector<std::string>{JournalFolder()});
    EXPECT_EQ(prompts.messages.back(),
              "revert finished: 1 row restored, 2 rows deleted, 0 rows left. The undo "
              "file's last record was incomplete and was ignored.");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"P000001 Tea", "P000002 Coffee"}));
}

// "Revert an update…" asks before it touches the table, naming the table, the
// time of the run and its rows; a journal reverted once is refused after.
TEST_F(WindowRunTest, RevertAnUpdateAsksFirstAndRevertsOnce) {
    Load({{"P000001", "Green tea"}, {"P000003", "Cocoa"}});
    dialog->Button1Click();
    WaitForRun();
    ASSERT_EQ(prompts.messages, std::vector<std::string>{"update success..!"});
    const std::string journal = dialog->Journal();
    const std::vector<std::string> written{"P000001 Green tea", "P000002 Coffee", "P000003 Cocoa"};
    ASSERT_EQ(Rows(), written);
    // Chosen, then No: nothing changes.
    prompts.files = {ChosenFile{journal, 0}};
    prompts.answers = {false};
    form->RevertUpdate();
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_EQ(prompts.questions[0].rfind("Revert the update of PRODUCT begun 20", 0), 0u)
        << prompts.questions[0];
    EXPECT_NE(prompts.questions[0].find("(2 rows in its undo file) in the database \"" + db + "\" (created "),
              std::string::npos)
        << prompts.questions[0];
    EXPECT_EQ(Rows(), written);
    EXPECT_EQ(prompts.messages.size(), 1u);
    // Yes: reverted.
    prompts.files = {ChosenFile{journal, 0}};
    prompts.answers = {true};
    form->RevertUpdate();
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(prompts.messages.back(), "revert finished: 1 row restored, 1 row deleted, 0 rows left.");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"P000001 Tea", "P000002 Coffee"}));
    // Again: refused before any question, the table untouched.
    prompts.files = {ChosenFile{journal, 0}};
    form->RevertUpdate();
    EXPECT_EQ(prompts.questions.size(), 2u);
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_NE(prompts.errors[0].find("was already reverted on "), std::string::npos) << prompts.errors[0];
    EXPECT_EQ(prompts.errors[0].find("not reached"), std::string::npos) << prompts.errors[0];
    EXPECT_EQ(Rows(), (std::vector<std::string>{"P000001 Tea", "P000002 Coffee"}));
}

// A journal of another database is refused by "Revert an update…" before
// any question, naming both databases; the window's table is untouched.
TEST_F(WindowRunTest, RevertAnUpdateRefusesAnotherDatabasesJournal) {
    const std::string other = dir.file("other.fdb");
    test::CreateDatabase(other, R"(
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, PROD_NAME VARCHAR(60));
INSERT INTO PRODUCT VALUES ('P000001', 'Tea');
)");
    const std::string snap = dir.file("week.csv");
    test::WriteFile(snap, "PROD_ID,PROD_NAME\nP000001,Green tea\n");
    const std::string journal = dir.file("other.undo");
    {
        // The other shop's run, through the command line and its own connections file.
        test::TempDir otherDir;
        test::WriteConnectionFile(otherDir, other, {"ServerCharSet=UTF8"});
        std::ostringstream out, err;
        ASSERT_EQ(RunCommandLine({"sync", snap, "--table", "PRODUCT", "--key", "PROD_ID", "--undo", journal},
                                 out, err),
                  0)
            << err.str();
    }
    test::WriteConnectionFile(dir, db, {"ServerCharSet=UTF8"});
    const std::vector<std::string> before = Rows();
    prompts.files = {ChosenFile{journal, 0}};
    form->RevertUpdate();
    EXPECT_TRUE(prompts.questions.empty()) << prompts.questions.front();
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_NE(prompts.errors[0].find("records changes to the database \"" + other + "\" (created "),
              std::string::npos)
        << prompts.errors[0];
    EXPECT_NE(prompts.errors[0].find("but the connection is to \"" + db + "\""), std::string::npos)
        << prompts.errors[0];
    EXPECT_EQ(Rows(), before);
}

// "Save refused rows…" goes through the checks of --rejects: a name that
// leads to the database or to the run's journal is refused, nothing is
// written, and the box comes back.
struct SaveRefusedCase {
    const char* name;
    bool database; // the link leads to the database; else to the run's journal
    const char* error;
};

class SaveRefusedTest : public WindowRunTest, public testing::WithParamInterface<SaveRefusedCase> {};

// The engine's own housekeeping (collecting the row versions a run replaced,
// once its transactions have ended) may still write the database file just
// after the run: the bytes compared are taken once the file stays still.
std::string SettledBytes(const std::string& file) {
    std::string now = test::ReadFile(file);
    for (int quiet = 0, waits = 0; quiet < 3 && waits < 100; ++waits) {
        QThread::msleep(100);
        std::string again = test::ReadFile(file);
        quiet = again == now ? quiet + 1 : 0;
        now = std::move(again);
    }
    return now;
}

TEST_P(SaveRefusedTest, RefusedBeforeAnythingIsWritten) {
    Load({{"P000001", "Green tea"}, {"P000004", std::string(25, 'x')}});
    dialog->Button1->click(); // its closing box answered OK
    WaitForRun();
    ASSERT_EQ(prompts.boxes.size(), 1u);
    const std::string journal = dialog->Journal();
    const std::string target = GetParam().database ? db : journal;
    const std::string link = dir.file("refused.cds");
    std::filesystem::create_symlink(target, link);
    const std::string before = SettledBytes(target);
    // The closing box again, as the run left it: "Save refused rows…" to the link, then OK.
    prompts.pressed = {0, -1};
    prompts.files = {ChosenFile{link, 0}};
    SyncResult r;
    r.Written = 1;
    r.Refused = 1;
    r.Refusals.push_back({2, "too long", "PROD_ID P000004", "", ""});
    ShowRunOutcome(prompts, *form, r, RefusalMessage(r), journal);
    EXPECT_EQ(prompts.boxes.size(), 3u); // the box came back after the refusal
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_NE(prompts.errors[0].find(GetParam().error), std::string::npos) << prompts.errors[0];
    EXPECT_NE(prompts.errors[0].find("nothing was written"), std::string::npos) << prompts.errors[0];
    EXPECT_EQ(test::ReadFile(target), before);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

INSTANTIATE_TEST_SUITE_P(Targets, SaveRefusedTest,
                         testing::Values(SaveRefusedCase{"database", true,
                                                         "is the connection's database file"},
                                         SaveRefusedCase{"journal", false, "is also the other output file"}),
                         tabwell::test::CaseName());

TEST_F(WindowRunTest, RefusalsListedWithKeyAndFieldAndSavedFromTheBox) {
    const std::string longName(25, 'x');
    const std::string cjkName = [] {
        std::string s;
        for (int i = 0; i < 21; ++i)
            s += "茶";
        return s;
    }();
    Load({{"P000001", "Green tea"}, {"P000004", longName}, {"P000005", cjkName}, {"P000006", "Milk"}});
    const std::string saved = dir.file("refused");
    prompts.pressed = {0, -1}; // "Save refused rows...", then OK
    prompts.files = {ChosenFile{saved, 1}};
    dialog->Button1->click();
    WaitForRun();
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    ASSERT_EQ(prompts.boxes.size(), 2u);
    const MessageBoxSpec& box = prompts.boxes[0];
    EXPECT_EQ(box.Text, "update finished: 2 rows written, 2 rows refused.");
    EXPECT_TRUE(box.Warning);
    EXPECT_EQ(box.Details, "row 2 (PROD_ID P000004): PROD_NAME: 25 characters, at most 20 (\"" + longName +
                               "\")\nrow 3 (PROD_ID P000005): PROD_NAME: 21 characters, at most 20 (\"" +
                               cjkName + "\")\n");
    EXPECT_EQ(box.Actions, (std::vector<std::string>{"Save refused rows...", "Undo this update"}));
    // The XML form was chosen: the name gets its ending and the file that form.
    const std::string file = saved + ".cds.xml";
    EXPECT_NE(std::find(prompts.messages.begin(), prompts.messages.end(), "2 refused rows saved to " + file),
              prompts.messages.end());
    EXPECT_EQ(test::ReadFile(file).rfind("<?xml", 0), 0u);
    TClientDataSet back("Back");
    back.LoadFromFile(file);
    ASSERT_EQ(back.RecordCount(), 2);
    EXPECT_EQ(back.CellText(0, 0) + " " + back.CellText(0, 1), "P000004 " + longName);
    EXPECT_EQ(back.CellText(1, 0) + " " + back.CellText(1, 1), "P000005 " + cjkName);
}

TEST_F(WindowRunTest, PushToShopsOpensItsDialogFromTheMenuAndCtrlShiftU) {
    Load({{"P000001", "Tea"}});
    test::TempDir shops;
    qputenv("TABWELL_SHOPS_FILE", QByteArray::fromStdString(shops.file("shops.ini")));
    test::WriteFile(shops.file("shops.ini"), "[north1]\nDatabase=/nowhere/n1.fdb\nGroup=north\n");
    std::vector<std::string> opened;
    dialog->ShowPushShops = [&](TFormPushShops& d) {
        opened.push_back(d.Status->text().toStdString() + " | " +
                         std::to_string(d.Shops->topLevelItemCount()));
    };
    std::unique_ptr<QMenu> menu(dialog->MakeBeginMenu());
    menu->actions().back()->trigger();
    QShortcut* key = nullptr;
    for (QShortcut* s : dialog->findChildren<QShortcut*>())
        if (s->key() == QKeySequence(QStringLiteral("Ctrl+Shift+U"))) key = s;
    ASSERT_NE(key, nullptr);
    emit key->activated();
    qunsetenv("TABWELL_SHOPS_FILE");
    const std::string want =
        "Table " + dialog->ComboBox1->Text() + " at the shops of " + shops.file("shops.ini") + " | 1";
    EXPECT_EQ(opened, (std::vector<std::string>{want, want}));
}

TEST_F(WindowRunTest, PreviewShowsCountsAndDifferencesAndWritesNothing) {
    Load({{"P000001", "Tea"}, {"P000002", "Coffee beans"}, {"P000003", "Cocoa"}});
    // Begin's context menu and its tool tip.
    std::unique_ptr<QMenu> menu(dialog->MakeBeginMenu());
    QStringList captions;
    for (QAction* a : menu->actions())
        captions << a->text();
    EXPECT_EQ(captions, (QStringList{QString::fromUtf8("Preview..."),
                                     QString::fromUtf8("Begin in batches of N rows..."),
                                     QString::fromUtf8("Push to shops...")}));
    EXPECT_TRUE(dialog->Button1->toolTip().contains(QString::fromUtf8("Preview...")));

    std::optional<SyncResult> previewed;
    dialog->ShowPreview = [&](const SyncResult& r, const SyncOptions&) { previewed = r; };
    menu->actions()[0]->trigger();
    WaitForRun();
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    ASSERT_TRUE(previewed);
    EXPECT_EQ(PreviewCounts(*previewed, false), "1 to insert, 1 to update, 1 unchanged");
    TPreviewDialog shown(*previewed, false);
    EXPECT_EQ(shown.Counts->text(), "1 to insert, 1 to update, 1 unchanged");
    ASSERT_EQ(shown.Differences->rowCount(), 1);
    QStringList cells;
    for (int c = 0; c < 4; ++c)
        cells << shown.Differences->item(0, c)->text();
    EXPECT_EQ(cells, (QStringList{"P000002", "PROD_NAME", "Coffee", "Coffee beans"}));
    // Nothing written, the dialog's displays as they were, the dialog open.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"P000001 Tea", "P000002 Coffee"}));
    EXPECT_EQ(dialog->ProgressBar1->value(), 0);
    EXPECT_EQ(dialog->Memo1->toPlainText(), "Memo1");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(prompts.messages.empty());
}

} // namespace
} // namespace tabwell
