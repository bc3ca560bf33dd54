// The main window from the keyboard: its shortcuts, the grid's clipboard
// text and context menu, and the question before edits are thrown away.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>

#include "app/core/Commands.h"
#include "app/gui/DBGrid.h"
#include "app/gui/DataSetGridModel.h"
#include "app/gui/FrmTabwell.h"
#include "support/CaseName.h"
#include "support/ScriptedPrompts.h"
#include "support/TestSupport.h"
#include "sync/gui/SyncWorker.h"

namespace tabwell {
namespace {

// Each test gets a new window with three rows already open, while the database file is shared by
// the whole suite, so a test must not write to it. The public accessors exist for the lambdas of
// the case tables, which are not members and cannot reach the protected fields.
class WindowKeysTest : public testing::Test {
public:
    TFormTabwell& Form() { return *form; }
    test::ScriptedPrompts& Prompts() { return prompts; }
    int Updates() const { return updates; }

protected:
    // Runs once for each suite derived from this class, not once for the class, so the static
    // members are filled and emptied several times in one run.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        dbPath_ = dir_->file("keys.fdb");
        // A tab, a line break and quotes inside cells, and text beyond ASCII.
        test::CreateDatabase(dbPath_, R"(
CREATE TABLE PRODUCT (PROD_ID VARCHAR(10) NOT NULL PRIMARY KEY, PD_ITEMID VARCHAR(10), PROD_NAME VARCHAR(40));
INSERT INTO PRODUCT VALUES ('P1', '0101', '茶葉 綠');
INSERT INTO PRODUCT VALUES ('P2', '0102', 'tab' || ASCII_CHAR(9) || 'in');
INSERT INTO PRODUCT VALUES ('P3', '0103', 'two' || ASCII_CHAR(13) || ASCII_CHAR(10) || 'lines "q"');
)");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        test::WriteConnectionFile(*dir_, dbPath_, {"ServerCharSet=UTF8"});
        // Keeps whatever goes below the XDG data folder inside the temporary folder. The variable
        // stays set after the test, and the next SetUp writes it again.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_->file("data")));
        // The callback only counts, which lets a case see that an update was asked for without
        // running one.
        form = std::make_unique<TFormTabwell>(&prompts, [this](TFormTabwell&) { ++updates; });
        // A plain pointer to the window that the fixture owns, so TearDown has to clear it.
        FormTabwell = form.get();
        form->Memo1->setPlainText(QStringLiteral("SELECT * FROM PRODUCT ORDER BY PROD_ID"));
        form->show();
        form->activateWindow();
        // Qt delivers window shortcuts only in the active window, so a key sent earlier could be
        // lost. A failed ASSERT here also keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        form->SpeedButton1->click();
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        ASSERT_TRUE(prompts.messages.empty()) << prompts.messages.front();
        ASSERT_EQ(form->ClientDataSet1.RecordCount(), 3);
    }
    // The global pointer is cleared before the window is destroyed, so it does not point at a dead
    // object.
    void TearDown() override {
        FormTabwell = nullptr;
        form.reset();
    }

    static test::TempDir* dir_;
    static std::string dbPath_;
    // Declared before the window, which keeps its address, so that it is destroyed after it.
    test::ScriptedPrompts prompts;
    std::unique_ptr<TFormTabwell> form;
    int updates = 0;
};

test::TempDir* WindowKeysTest::dir_ = nullptr;
std::string WindowKeysTest::dbPath_;

// A case may leave prepare null when the state after SetUp will do. The function in done looks at
// the effect of the key, on the dataset, the prompts or the update counter.
struct ShortcutCase {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    std::function<void(WindowKeysTest&)> prepare;
    std::function<bool(WindowKeysTest&)> done;
};

class ShortcutTest : public WindowKeysTest, public testing::WithParamInterface<ShortcutCase> {};

TEST_P(ShortcutTest, ReachesItsCommandFromTheMemo) {
    const ShortcutCase& c = GetParam();
    if (c.prepare) c.prepare(*this);
    // Typed where the operator types: the memo must not keep the keys for itself.
    form->Memo1->setFocus();
    // A text edit can claim a key through Qt's ShortcutOverride event before the shortcuts see it,
    // as with Ctrl+Shift+Z, a common redo key. Sending the key to the grid would not show such a
    // conflict.
    QTest::keyClick(form->Memo1, c.key, c.mods);
    EXPECT_TRUE(c.done(*this)) << c.name;
    // The memo's text is not touched by the keys.
    EXPECT_EQ(form->Memo1->toPlainText(), QStringLiteral("SELECT * FROM PRODUCT ORDER BY PROD_ID")) << c.name;
}

// The text must stay the same as in SetUp, because the test compares the memo with it after the
// key press.
void NarrowQuery(WindowKeysTest& t) {
    // "open" runs the memo: a narrower statement tells that it ran again.
    t.Form().Memo1->setPlainText(QStringLiteral("SELECT * FROM PRODUCT ORDER BY PROD_ID"));
    // SetUp leaves the dataset open. Closing it here means that Active() can be true afterwards
    // only if the key opened it again.
    t.Form().ClientDataSet1.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ShortcutTest,
    testing::Values(
        ShortcutCase{"F5", Qt::Key_F5, Qt::NoModifier, NarrowQuery,
                     [](WindowKeysTest& t) { return t.Form().ClientDataSet1.Active(); }},
        ShortcutCase{"CtrlReturn", Qt::Key_Return, Qt::ControlModifier, NarrowQuery,
                     [](WindowKeysTest& t) { return t.Form().ClientDataSet1.Active(); }},
        ShortcutCase{"CtrlE", Qt::Key_E, Qt::ControlModifier, nullptr,
                     [](WindowKeysTest& t) {
                         // Compared with a list of one element, so a shortcut that fires twice
                         // fails as surely as one that does not fire.
                         return t.Prompts().offeredSave == std::vector<FileTypes>{SnapshotSaveTypes()};
                     }},
        ShortcutCase{"CtrlI", Qt::Key_I, Qt::ControlModifier, nullptr,
                     [](WindowKeysTest& t) {
                         return t.Prompts().offeredOpen == std::vector<FileTypes>{SnapshotOpenTypes()};
                     }},
        ShortcutCase{"CtrlU", Qt::Key_U, Qt::ControlModifier, nullptr,
                     [](WindowKeysTest& t) { return t.Updates() == 1; }},
        ShortcutCase{"CtrlL", Qt::Key_L, Qt::ControlModifier, nullptr,
                     [](WindowKeysTest& t) {
                         return t.Prompts().offeredSave == std::vector<FileTypes>{ExcelSaveTypes()};
                     }},
        ShortcutCase{"CtrlShiftZ", Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier, nullptr,
                     [](WindowKeysTest& t) {
                         // Besides the offered file types, the open dialog must have been given
                         // the journal folder as its starting proposal.
                         return t.Prompts().offeredOpen == std::vector<FileTypes>{JournalFileTypes()} &&
                                t.Prompts().proposedOpen == std::vector<std::string>{JournalFolder()};
                     }},
        ShortcutCase{"F1", Qt::Key_F1, Qt::NoModifier, nullptr,
                     [](WindowKeysTest& t) {
                         // The message list must hold the help text and nothing else, so an error
                         // box shown along the way fails the case too.
                         return t.Prompts().messages == std::vector<std::string>{TFormTabwell::HelpText()} &&
                                TFormTabwell::HelpText().find("Ctrl+Shift+Z") != std::string::npos &&
                                TFormTabwell::HelpText().find("tabwell sync") != std::string::npos;
                     }}),
    tabwell::test::CaseName());

// The help box's two columns line up: in the table it shows, each key and
// what it does are cells of one row; in its plain text, the second column
// starts at one character position on every shortcut's line.
TEST(HelpBoxTest, ColumnsAlign) {
    const QString html = QString::fromStdString(TFormTabwell::HelpHtml());
    EXPECT_TRUE(html.contains(QStringLiteral("<table")));
    // Matching across "</td><td>" shows that the key and its description are neighbouring cells.
    // The leading ">" ties the key to the start of its cell, so a longer key that ends the same
    // way does not match.
    for (const char* row :
         {">Ctrl+Return</td><td>open</td>", ">Ctrl+Shift+Z</td><td>Revert an update...</td>",
          ">F1</td><td>this help</td>", ">Ctrl+C (grid)</td><td>copy the selected cells</td>"})
        EXPECT_TRUE(html.contains(QString::fromUtf8(row))) << row;
    EXPECT_TRUE(html.contains(QStringLiteral("tabwell sync FILE --table T")));

    const QStringList lines = QString::fromStdString(TFormTabwell::HelpText()).split(QLatin1Char('\n'));
    // Collects the column where each description starts. A set drops duplicates, so aligned lines
    // leave exactly one element.
    std::set<qsizetype> starts;
    // The keys run from 2 characters ("F5") to 24 ("right button on the grid"), so padding of a
    // fixed width too small for the longest one would show.
    for (const auto& [keys, what] : std::vector<std::pair<const char*, const char*>>{
             {"F5", "open"},
             {"Ctrl+Return", "open"},
             {"Ctrl+Shift+Z", "Revert an update..."},
             {"right button on the grid", "Copy, Copy with titles"}}) {
        // The blank at the end makes the key match as a whole: "F1 " would not match a line for
        // F10.
        const QString start = QStringLiteral("  ") + QString::fromUtf8(keys) + QLatin1Char(' ');
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const QString& l) {
            return l.startsWith(start) && l.contains(QString::fromUtf8(what));
        });
        // Must be an ASSERT, since the lines below dereference the iterator.
        ASSERT_NE(line, lines.end()) << keys;
        // A tab counts as one character in indexOf but has a varying width on screen, so the
        // column comparison would mean nothing with one in the line.
        EXPECT_FALSE(line->contains(QLatin1Char('\t'))) << keys;
        // The search begins after the key, so a word inside the key is not taken for the
        // description. The result still counts from the start of the line.
        starts.insert(line->indexOf(QString::fromUtf8(what), start.size()));
    }
    EXPECT_EQ(starts.size(), 1u);
}

// ---------------------------------------------------------------- clipboard

enum class Pick { Cells, AllKeys, WholeRow, CellsWithTitles };

struct CopyCase {
    const char* name;
    Pick pick;
    const char* text; // UTF-8
};

class CopyTest : public WindowKeysTest, public testing::WithParamInterface<CopyCase> {};

// Selects cells in the way the case names, copies by Ctrl+C or from the context menu, and compares
// the clipboard with the exact text, row ends included.
TEST_P(CopyTest, ClipboardHoldsSpreadsheetText) {
    const CopyCase& c = GetParam();
    TDBGrid* grid = form->DBGrid1;
    QAbstractItemModel* m = grid->model();
    // Text left by an earlier case could otherwise pass for this one's result.
    QApplication::clipboard()->clear();
    grid->setFocus();
    switch (c.pick) {
    case Pick::Cells:
    case Pick::CellsWithTitles:
        // Both corners are included: rows 0 and 1, columns 1 and 2, which are PD_ITEMID and
        // PROD_NAME of P1 and P2.
        grid->selectionModel()->select(QItemSelection(m->index(0, 1), m->index(1, 2)),
                                       QItemSelectionModel::ClearAndSelect);
        break;
    case Pick::AllKeys:
        QTest::keyClick(grid, Qt::Key_A, Qt::ControlModifier);
        break;
    case Pick::WholeRow:
        // As a click on the row indicator selects it.
        grid->clearSelection();
        // Rows count from 0, so this is P3, whose name holds a line break and quotes.
        grid->selectRow(2);
        break;
    }
    if (c.pick == Pick::CellsWithTitles) {
        // The test owns the menu and deletes it at the end of this block.
        std::unique_ptr<QMenu> menu(grid->MakeContextMenu());
        QStringList captions;
        // Separators are actions as well, so they are left out before the captions are compared.
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) captions << a->text();
        ASSERT_EQ(captions,
                  (QStringList{"Copy", "Copy with titles", QString::fromUtf8("Revert an update...")}));
        // Indexes the full action list, separators included, so it reaches "Copy with titles" only
        // while no separator stands before it.
        menu->actions()[1]->trigger();
    } else {
        QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    }
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.text);
}

// Cells are parted by tabs and every row ends with CR LF. A cell holding a tab, line break or
// quote is wrapped in quotes and its inner quotes are doubled, so "q" becomes ""q"". The title
// line appears when whole rows are selected or when the menu entry asks for it, not for a plain
// block of cells.
INSTANTIATE_TEST_SUITE_P(
    Selections, CopyTest,
    testing::Values(CopyCase{"Cells", Pick::Cells, "0101\t茶葉 綠\r\n0102\t\"tab\tin\"\r\n"},
                    CopyCase{"CtrlA", Pick::AllKeys,
                             "PROD_ID\tPD_ITEMID\tPROD_NAME\r\n"
                             "P1\t0101\t茶葉 綠\r\n"
                             "P2\t0102\t\"tab\tin\"\r\n"
                             "P3\t0103\t\"two\r\nlines \"\"q\"\"\"\r\n"},
                    CopyCase{"WholeRow", Pick::WholeRow,
                             "PROD_ID\tPD_ITEMID\tPROD_NAME\r\nP3\t0103\t\"two\r\nlines \"\"q\"\"\"\r\n"},
                    CopyCase{"CellsWithTitles", Pick::CellsWithTitles,
                             "PD_ITEMID\tPROD_NAME\r\n0101\t茶葉 綠\r\n0102\t\"tab\tin\"\r\n"}),
    tabwell::test::CaseName());

// ---------------------------------------------------------------- file types

struct TypeCase {
    const char* name;
    // Picks the button: true clicks SpeedButton5 for the Excel forms, false clicks SpeedButton2
    // for the snapshots.
    bool excel;
    const char* chosen;
    // The type the save dialog reports. With 0 the typed name decides: "week.cds.xml" gives XML
    // and "book.xlsx" gives a zip, while a bare name gets the default form.
    int type;
    const char* written;
    const char* begins; // the file's first bytes: a snapshot's mark, XML, a BIFF BOF record, a zip
};

class FileTypeTest : public WindowKeysTest, public testing::WithParamInterface<TypeCase> {};

TEST_P(FileTypeTest, ChosenTypeDecidesTheForm) {
    const TypeCase& c = GetParam();
    test::TempDir out;
    // The answers are set before the click, because the dialog is answered from them while the
    // click is being handled.
    prompts.saveAnswer = out.file(c.chosen);
    prompts.saveType = c.type;
    (c.excel ? form->SpeedButton5 : form->SpeedButton2)->click();
    // (The XLS form tells of the Chinese text its code page cannot hold; no error.)
    for (const std::string& m : prompts.messages)
        ASSERT_NE(m.rfind("error: ", 0), 0u) << m;
    // Guards the index in the next check. More than one entry would mean that the operator was
    // asked twice.
    ASSERT_EQ(prompts.offeredSave.size(), 1u);
    EXPECT_EQ(prompts.offeredSave[0], c.excel ? ExcelSaveTypes() : SnapshotSaveTypes());
    const std::string file = out.file(c.written);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
    // test that does not search the rest of the file.
    EXPECT_EQ(test::ReadFile(file).rfind(c.begins, 0), 0u) << file;
    // Nothing else was written.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
}

// The XML type adds its ending instead of replacing the old one: "week.cds" becomes
// "week.cds.xml". A name that already carries the full ending is left as typed.
INSTANTIATE_TEST_SUITE_P(
    Forms, FileTypeTest,
    testing::Values(TypeCase{"Binary", false, "week", 0, "week.cds", "\x89TBW"},
                    TypeCase{"Xml", false, "week", kXmlSnapshotType, "week.cds.xml", "<?xml"},
                    TypeCase{"XmlFromCds", false, "week.cds", kXmlSnapshotType, "week.cds.xml", "<?xml"},
                    TypeCase{"TypedXmlName", false, "week.cds.xml", 0, "week.cds.xml", "<?xml"},
                    TypeCase{"Xls", true, "book", 0, "book.XLS", "\x09\x08"},
                    TypeCase{"Xlsx", true, "book", kXlsxType, "book.xlsx", "PK"},
                    TypeCase{"TypedXlsxName", true, "book.xlsx", 0, "book.xlsx", "PK"}),
    tabwell::test::CaseName());

// ---------------------------------------------------------------- closing

struct CloseCase {
    const char* name;
    bool edit, exportAfter;
    std::vector<bool> answers;
    // The exact questions expected, in order. An empty list means that closing must not ask
    // anything.
    std::vector<std::string> questions;
    bool closes;
};

// Built on testing::Test and not on the shared fixture, since these cases edit rows and need their
// own dialog answers, database and window.
class CloseTest : public testing::Test, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseTest, AsksBeforeEditsAreThrownAway) {
    const CloseCase& c = GetParam();
    test::TempDir dir;
    const std::string db = dir.file("close.fdb");
    test::CreateDatabase(db, "CREATE TABLE T (ID INTEGER, NAME VARCHAR(10)); INSERT INTO T VALUES (1, 'a');"
                             "INSERT INTO T VALUES (2, 'b');");
    test::WriteConnectionFile(dir, db, {"ServerCharSet=UTF8"});
    // A file dialog answered for the export, questions from the case.
    struct Answers : test::ScriptedQuestions {
        std::string file;
        // Answers every save dialog with the same path, which is filled in below once the
        // temporary folder is known.
        std::optional<ChosenFile> AskSaveFileOfType(const std::string&, const FileTypes&) override {
            return ChosenFile{file, -1};
        }
    } prompts;
    prompts.file = dir.file("saved.cds");
    prompts.answers.assign(c.answers.begin(), c.answers.end());
    // Created after prompts, so it is destroyed first and its pointer stays valid throughout its
    // life.
    TFormTabwell form(&prompts);
    form.Memo1->setPlainText(QStringLiteral("SELECT * FROM T ORDER BY ID"));
    form.show();
    form.SpeedButton1->click();
    ASSERT_EQ(form.ClientDataSet1.RecordCount(), 2);
    if (c.edit) {
        QAbstractItemModel* m = form.DBGrid1->model();
        // Row 1, column 1 is the NAME of ID 2. One changed row is what the question "Discard 1
        // edited row?" counts.
        ASSERT_TRUE(m->setData(m->index(1, 1), QStringLiteral("edited")));
    }
    // The export comes after the edit, so the saved file holds the change and closing then has
    // nothing to ask about.
    if (c.exportAfter) form.SpeedButton2->click();
    // QWidget::close() returns false when the window refuses the close event, which is how a "no"
    // to the question shows.
    EXPECT_EQ(form.close(), c.closes);
    EXPECT_EQ(prompts.questions, c.questions);
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
}

INSTANTIATE_TEST_SUITE_P(
    Edits, CloseTest,
    testing::Values(CloseCase{"NoEdits", false, false, {}, {}, true},
                    CloseCase{"EditKept", true, false, {false}, {"Discard 1 edited row?"}, false},
                    CloseCase{"EditDiscarded", true, false, {true}, {"Discard 1 edited row?"}, true},
                    CloseCase{"EditExported", true, true, {}, {}, true}),
    tabwell::test::CaseName());

} // namespace
} // namespace tabwell
