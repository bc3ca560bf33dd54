// The synchronisation dialog offscreen, opened from the main window's
// "update" over an embedded database: table and key lists, typing
// completion, the design state, layout, keys, and "Begin" end to end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <deque>
#include <memory>

#include "app/core/Prompts.h"
#include "app/gui/FrmTabwell.h"
#include "support/CaseName.h"
#include "support/GuiWait.h"
#include "support/ScriptedPrompts.h"
#include "support/TestSupport.h"
#include "sync/gui/FrmUpdateSet.h"
#include "values/RowStore.h"

namespace tabwell {
namespace {

// Opens the synchronisation dialog by clicking the main window's SpeedButton4, then types, clicks
// and reads back its controls, and at the end runs "Begin" against real tables. UpdateSetTest
// holds what the tests share: one database per suite, and for each test a main window, scripted
// prompts and the dialogs opened so far. Its presenter shows a dialog without a modal loop, so the
// test goes on once the click returns. "Begin" works on a thread, so results are read after
// Running() turns false. Rows that a run writes stay in the suite's database for the tests after
// it.
QString Utf8(const char* s) {
    return QString::fromUtf8(s);
}

// sendEvent delivers at once, so the effects are there on return, and it goes to the widget given,
// whether or not that has the focus.
void Press(QWidget* w, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &release);
}

/// Types characters one key at a time (ASCII: the key code is the upper-case character).
void Type(QWidget* w, const QString& text) {
    for (QChar c : text)
        Press(w, c.toUpper().unicode(), QString(c));
}

void Backspace(QWidget* w) {
    Press(w, Qt::Key_Backspace, QStringLiteral("\b"));
}

// Byte order: 'L' sorts before 'l', so ALPINE precedes Alpha, which a case-blind sort would turn
// round. The typing cases lean on it ("a" completes to ALPINE), and pick() takes its row numbers
// from this list.
const QStringList kTables{"ALPINE", "Alpha", "PRODUCT", "PRODUCT_NAMES", "PROMO", "STOCK"};
// Fields stand in the order the table declares them, not sorted, and completion takes the first
// match in that order.
const QStringList kProductFields{"PROD_ID", "PD_ITEMID", "PD_NAME", "PRICE"};
const QStringList kPromoFields{"PROMO_ID", "PROD_ID", "RATE"};

// The database and its folder are static and last for the suite; window, prompts and dialogs are
// new for each test. Tests that derive from this class reuse its set-up with their own parameters.
class UpdateSetTest : public testing::Test {
protected:
    // Runs once per suite, and TypingTest and LayoutTest are suites of their own, so each of them
    // gets a fresh database through the same static members.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        dbPath_ = dir_->file("sync.fdb");
        // The names serve the typing tests: PRODUCT, PRODUCT_NAMES and PROMO share a prefix, and
        // the quoted "Alpha" and "y" keep their lower-case letters, which Firebird would otherwise
        // fold to upper case. STOCK is the table the runs write to.
        test::CreateDatabase(dbPath_, R"(
CREATE TABLE PRODUCT (
  PROD_ID INTEGER NOT NULL PRIMARY KEY,
  PD_ITEMID VARCHAR(10),
  PD_NAME VARCHAR(20),
  PRICE NUMERIC(9,2));
CREATE TABLE PROMO (PROMO_ID INTEGER NOT NULL, PROD_ID INTEGER, RATE NUMERIC(5,2));
CREATE TABLE ALPINE (A_ID INTEGER);
CREATE TABLE "Alpha" (X INTEGER, "y" VARCHAR(5));
CREATE TABLE STOCK (ST_ID INTEGER NOT NULL PRIMARY KEY, ST_NAME VARCHAR(20));
CREATE VIEW PRODUCT_NAMES (PROD_ID, PD_NAME) AS SELECT PROD_ID, PD_NAME FROM PRODUCT;
INSERT INTO PRODUCT VALUES (1, '0101', 'Tea', 2.50);
INSERT INTO STOCK VALUES (1, 'Bolt');
INSERT INTO STOCK VALUES (2, 'Nut');
)");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    /// Makes the dialogs of "update" answer from the script and shows them
    /// without running them modally: the test drives a dialog after "update" returns.
    class ShownDialogs : public UpdateSetPresenter {
    public:
        explicit ShownDialogs(UpdateSetTest& test) : test_(test) {}
        // The dialog gets the test's prompts, so its errors, messages and questions land where the
        // test can read and answer them.
        TFormUpdateSet* Create() override { return new TFormUpdateSet(test_.prompts); }
        void Show(TFormUpdateSet& d) override {
            // Recorded before it is shown, so that TearDown deletes it whatever happens next.
            test_.shown.push_back(&d);
            d.show();
            QApplication::processEvents();
        }

    private:
        UpdateSetTest& test_;
    };

    // When called a second time, the new window is built before the old one is destroyed.
    // FormTabwell is set after both, so it points at the window that lives.
    void MakeWindow() {
        form = std::make_unique<TFormTabwell>(
            &prompts, [this](TFormTabwell& window) { OpenUpdateSet(window, dialogs_); });
        FormTabwell = form.get();
    }

    void SetUp() override {
        // Written again for each test, because ConnectFailureOpensNoDialog leaves the settings
        // naming a database that does not exist.
        test::WriteConnectionFile(*dir_, dbPath_, {"ServerCharSet=UTF8"});
        // The runs' journals go to a folder of the test's own.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir_->file("data")));
        MakeWindow();
    }

    // Dialogs go before the window they were opened from. Deleting them must also clear
    // FormUpdateSet, and a test that opened none must find it null too. FormTabwell is cleared
    // before its window is destroyed, so it never dangles.
    void TearDown() override {
        for (TFormUpdateSet* d : shown)
            delete d;
        EXPECT_EQ(FormUpdateSet, nullptr);
        FormTabwell = nullptr;
        form.reset();
    }

    /// Presses "update"; the dialog it opened.
    TFormUpdateSet* Open() {
        // The number of dialogs is compared, not whether there is one, because a test may call
        // Open() twice.
        const size_t before = shown.size();
        form->SpeedButton4->click();
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
        if (shown.size() != before + 1) {
            ADD_FAILURE() << "no dialog was opened";
            // Null lets the caller stop with its own ASSERT_NE; an ASSERT here could not, as it
            // needs a void function.
            return nullptr;
        }
        return shown.back();
    }

    static test::TempDir* dir_;
    static std::string dbPath_;
    // Declared before the window, which is given its address, so it is destroyed after it.
    test::ScriptedQuestions prompts;
    std::unique_ptr<TFormTabwell> form;
    // Owned by the test and deleted in TearDown. A closed dialog therefore stays valid and can
    // still be read.
    std::vector<TFormUpdateSet*> shown;

private:
    // Stores no more than a reference to the test, so passing *this while the members are still
    // being built does no harm.
    ShownDialogs dialogs_{*this};
};

test::TempDir* UpdateSetTest::dir_ = nullptr;
std::string UpdateSetTest::dbPath_;

void ExpectKeyLists(const TFormUpdateSet& d, const QStringList& items) {
    EXPECT_EQ(d.ComboBox2->Items(), items);
    EXPECT_EQ(d.ComboBox3->Items(), items);
    EXPECT_EQ(d.ComboBox4->Items(), items);
}

// The items of ComboBox1 are left out, since "update" has already filled them when the dialog is
// first seen; the key lists stay empty until a table is named.
void ExpectDesignState(const TFormUpdateSet& d) {
    EXPECT_EQ(d.windowTitle(), "FormUpdateSet");
    for (const TComboBox* box : {d.ComboBox1, d.ComboBox2, d.ComboBox3, d.ComboBox4}) {
        EXPECT_EQ(box->currentText(), QString()) << box->objectName().toStdString();
        EXPECT_TRUE(box->isEditable());
        EXPECT_TRUE(box->isEnabled());
    }
    ExpectKeyLists(d, {});
    for (const QCheckBox* box : {d.CheckBox1, d.CheckBox2, d.CheckBox3})
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    EXPECT_EQ(d.Memo1->toPlainText(), "Memo1");
    EXPECT_EQ(d.ProgressBar1->minimum(), 0);
    EXPECT_EQ(d.ProgressBar1->maximum(), 100);
    EXPECT_EQ(d.ProgressBar1->value(), 0);
    // Checked apart from the bar's own value, because the dialog keeps its limits itself: with a
    // maximum of 0 the two differ.
    EXPECT_EQ(d.ProgressPosition(), 0);
}

// ---------------------------------------------------------------- opening

TEST_F(UpdateSetTest, UpdateConnectsAndListsTablesAndViews) {
    // Building the window must not connect; otherwise the check after Open() would not show that
    // "update" does it.
    ASSERT_FALSE(form->SQLConnection1.Connected());
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(form->SQLConnection1.Connected());
    EXPECT_EQ(FormUpdateSet, d);
    // Owned by the application, a window of its own.
    EXPECT_EQ(d->parent(), nullptr);
    EXPECT_TRUE(d->isWindow());
    // Tables and views in the list's order, no system table; the text stays empty.
    EXPECT_EQ(d->ComboBox1->Items(), kTables);
    ExpectDesignState(*d);
}

TEST_F(UpdateSetTest, ConnectFailureOpensNoDialog) {
    // The settings are read when the connection is created.
    test::WriteConnectionFile(*dir_, dir_->file("missing.fdb"), {"ServerCharSet=UTF8"});
    // The window from SetUp already holds the good settings, so a new one is needed to pick up the
    // missing path.
    MakeWindow();
    // Clicked directly, because Open() reports a failure when an error was recorded or no dialog
    // came.
    form->SpeedButton4->click();
    EXPECT_EQ(prompts.errors.size(), 1u);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(FormUpdateSet, nullptr);
    EXPECT_FALSE(form->SQLConnection1.Connected());
}

// Stands outside the fixture because it needs a database without tables. It brings its own
// presenter, which keeps the dialog and never shows it.
TEST(UpdateSetEmptyDatabase, ListIsEmpty) {
    test::TempDir dir;
    const std::string path = dir.file("empty.fdb");
    test::CreateDatabase(path, "");
    test::WriteConnectionFile(dir, path, {"ServerCharSet=UTF8"});
    test::ScriptedQuestions prompts;
    std::unique_ptr<TFormUpdateSet> opened;
    struct Kept : UpdateSetPresenter {
        test::ScriptedQuestions& prompts;
        std::unique_ptr<TFormUpdateSet>& opened;
        Kept(test::ScriptedQuestions& p, std::unique_ptr<TFormUpdateSet>& o) : prompts(p), opened(o) {}
        TFormUpdateSet* Create() override { return new TFormUpdateSet(prompts); }
        // Takes ownership of the dialog that Create made; opened deletes it at the end of the
        // test, before prompts goes.
        void Show(TFormUpdateSet& d) override { opened.reset(&d); }
    } kept(prompts, opened);
    TFormTabwell form(&prompts, [&](TFormTabwell& window) { OpenUpdateSet(window, kept); });
    FormTabwell = &form;
    form.SpeedButton4->click();
    // Cleared before the checks: ASSERT_NE may leave the test early, and the global would then
    // point at a window that no longer exists.
    FormTabwell = nullptr;
    EXPECT_TRUE(prompts.errors.empty());
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->ComboBox1->count(), 0);
}

TEST_F(UpdateSetTest, EachUpdateMakesANewDialogInItsDesignState) {
    TFormUpdateSet* first = Open();
    ASSERT_NE(first, nullptr);
    // Leaves a mark on controls of different kinds, so that anything carried over to the next
    // dialog would show. "pro" completes to PRODUCT, the text still found in the closed dialog at
    // the end.
    Type(first->ComboBox1, "pro");
    Type(first->ComboBox2, "PROD_ID");
    first->CheckBox1->click();
    first->CheckBox3->click();
    first->SetProgressMax(5);
    first->SetProgressPosition(3);
    first->AppendMemoLine("x");
    first->close();
    EXPECT_FALSE(first->isVisible());

    TFormUpdateSet* second = Open();
    ASSERT_NE(second, nullptr);
    // Both dialogs are alive at this point, so different addresses do prove two objects.
    EXPECT_NE(second, first);
    EXPECT_EQ(FormUpdateSet, second);
    EXPECT_EQ(second->ComboBox1->Items(), kTables);
    ExpectDesignState(*second);
    // The closed one is not shown again, and keeps what it had.
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(first->ComboBox1->currentText(), "PRODUCT");
}

// ---------------------------------------------------------------- table and key boxes

TEST_F(UpdateSetTest, PickingATableFillsTheKeyListsAndKeepsKeyTexts) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    // No table is chosen yet and the key lists are empty, so the text stays exactly as typed.
    Type(d->ComboBox2, "PD_NAME");
    Type(d->ComboBox4, "k3");

    // Chooses from the open popup with Return, as a user would, rather than setting the index from
    // code. The last check makes sure that the choice arrived before the key lists are looked at.
    auto pick = [&](const QString& table) {
        d->ComboBox1->showPopup();
        QAbstractItemView* view = d->ComboBox1->view();
        view->setCurrentIndex(view->model()->index(static_cast<int>(kTables.indexOf(table)), 0));
        Press(view, Qt::Key_Return);
        QApplication::processEvents();
        EXPECT_EQ(d->ComboBox1->currentText(), table);
    };
    pick("PRODUCT");
    ExpectKeyLists(*d, kProductFields);
    EXPECT_EQ(d->ComboBox2->currentText(), "PD_NAME");
    EXPECT_EQ(d->ComboBox3->currentText(), "");
    EXPECT_EQ(d->ComboBox4->currentText(), "k3");

    pick("PROMO");
    ExpectKeyLists(*d, kPromoFields);
    // PROMO has PROMO_ID, PROD_ID and RATE; refilling a key list must not touch the text above it.
    EXPECT_EQ(d->ComboBox2->currentText(), "PD_NAME"); // no such field in PROMO: kept all the same
    EXPECT_EQ(d->ComboBox4->currentText(), "k3");

    pick("PRODUCT_NAMES");
    ExpectKeyLists(*d, (QStringList{"PROD_ID", "PD_NAME"}));
    EXPECT_TRUE(prompts.errors.empty());
}

struct Keystroke {
    const char* keys;     // characters typed; "\b" is backspace
    const char* text;     // the table box afterwards
    const char* selected; // its selected tail
    // Counted from the start of the case, not per step: a step that repeats the number of the step
    // before caused no change event.
    int changes;          // change events of the table box so far
    QStringList keyItems; // the key lists afterwards
};

// The steps run in one dialog, each on the text and selection the step before left, so they can't
// be reordered or dropped singly.
struct TypingCase {
    const char* name;
    std::vector<Keystroke> steps;
};

void PrintTo(const TypingCase& c, std::ostream* os) {
    *os << c.name;
}

// UpdateSetTest is a plain test class, so the parameter comes in through WithParamInterface beside
// it.
class TypingTest : public UpdateSetTest, public testing::WithParamInterface<TypingCase> {};

TEST_P(TypingTest, CompletesToTheFirstItemAndRefreshesKeyLists) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    // A key text that must outlive all the refreshes of the key lists; it is typed before the
    // counter is connected.
    Type(d->ComboBox2, "KEY_A");
    int changes = 0;
    QObject::connect(d->ComboBox1, &TComboBox::Change, [&] { ++changes; });
    QLineEdit* edit = d->ComboBox1->lineEdit();
    for (const Keystroke& k : GetParam().steps) {
        for (const char* c = k.keys; *c; ++c) {
            // Backspace goes through its own key code, since Type() takes the key code from the
            // character.
            if (*c == '\b')
                Backspace(d->ComboBox1);
            else
                Type(d->ComboBox1, QString(QLatin1Char(*c)));
        }
        SCOPED_TRACE(std::string("after typing \"") + k.keys + "\"");
        EXPECT_EQ(edit->text(), Utf8(k.text));
        EXPECT_EQ(edit->selectedText(), Utf8(k.selected));
        EXPECT_EQ(changes, k.changes);
        ExpectKeyLists(*d, k.keyItems);
        EXPECT_EQ(d->ComboBox2->currentText(), "KEY_A");
    }
    EXPECT_EQ(d->ComboBox1->Items(), kTables);
    EXPECT_TRUE(prompts.errors.empty());
}

// The box shows the first item that begins with the typed part, case ignored, and selects the
// untyped tail. "p" gives PRODUCT with RODUCT selected, 1 change. "r" and "o" replace the
// selection and end at PRODUCT again, still 1. "m" makes it PROMO, 2. Backspace removes the
// selected "O" and completes nothing, leaving PROM, 3; "x" and "y" add one change each, 5. Two
// more deletions from PROMx end at PRO, 8, again without completion, though PRODUCT begins that
// way.
INSTANTIATE_TEST_SUITE_P(
    Sequences, TypingTest,
    testing::Values(TypingCase{"PrefixThenOtherTableThenUnknown",
                               {{"p", "PRODUCT", "RODUCT", 1, kProductFields},
                                // still the same table: nothing fetched
                                {"ro", "PRODUCT", "DUCT", 1, kProductFields},
                                {"m", "PROMO", "O", 2, kPromoFields},
                                // backspace takes the selected tail
                                {"\b", "PROM", "", 3, {}},
                                // text beginning no item: as typed, a fetch per character
                                {"xy", "PROMxy", "", 5, {}},
                                {"\b", "PROMx", "", 6, {}},
                                {"\b\b", "PRO", "", 8, {}},
                                {"m", "PROMO", "O", 9, kPromoFields}}},
                    TypingCase{"FirstInListOrderCaseIgnored",
                               {{"a", "ALPINE", "LPINE", 1, {"A_ID"}},
                                {"lp", "ALPINE", "INE", 1, {"A_ID"}},
                                {"h", "Alpha", "a", 2, {"X", "y"}},
                                {"A", "Alpha", "", 2, {"X", "y"}},
                                {"s", "Alphas", "", 3, {}}}},
                    TypingCase{"LongerNameAfterPrefix",
                               {{"product", "PRODUCT", "", 1, kProductFields},
                                {"_", "PRODUCT_NAMES", "NAMES", 2, (QStringList{"PROD_ID", "PD_NAME"})}}}),
    tabwell::test::CaseName());

TEST_F(UpdateSetTest, KeyBoxesCompleteFromTheirOwnLists) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    // The table comes first: without it the key lists are empty and "pd_" would complete to
    // nothing.
    Type(d->ComboBox1, "prod");
    Type(d->ComboBox3, "pd_");
    EXPECT_EQ(d->ComboBox3->currentText(), "PD_ITEMID");
    // Typed over the selected tail "ITEMID", so the box completes "PD_n" and takes PD_NAME, with
    // "AME" selected.
    Type(d->ComboBox3, "n");
    EXPECT_EQ(d->ComboBox3->currentText(), "PD_NAME");
    EXPECT_EQ(d->ComboBox3->lineEdit()->selectedText(), "AME");
    // Enter keeps the text as it is and adds nothing to the list.
    Press(d->ComboBox3, Qt::Key_Return);
    EXPECT_EQ(d->ComboBox3->currentText(), "PD_NAME");
    EXPECT_EQ(d->ComboBox3->Items(), kProductFields);
    // The key boxes' own changes fetch nothing.
    EXPECT_EQ(d->ComboBox2->Items(), kProductFields);
}

TEST_F(UpdateSetTest, CheckBoxesAreIndependent) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    QCheckBox* boxes[] = {d->CheckBox1, d->CheckBox2, d->CheckBox3};
    // Every combination is reachable, each click changing only its own box.
    for (int mask = 1; mask < 8; ++mask) {
        for (int b = 0; b < 3; ++b) {
            // Clicks just the boxes that differ from the wanted state: from mask 1 to mask 2,
            // boxes 0 and 1. The last mask, 7, leaves all three checked, which the options below
            // rely on.
            if (boxes[b]->isChecked() != bool(mask & (1 << b))) boxes[b]->click();
        }
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(boxes[b]->isChecked(), bool(mask & (1 << b))) << mask;
        for (const TComboBox* box : {d->ComboBox1, d->ComboBox2, d->ComboBox3, d->ComboBox4})
            EXPECT_TRUE(box->isEnabled());
    }
    Type(d->ComboBox1, "sto");
    Type(d->ComboBox2, "st_i");
    Type(d->ComboBox3, "K2");
    Type(d->ComboBox4, "K3");
    // "st_i" completes to ST_ID from STOCK's fields. K2 and K3 match no field, and the options
    // carry them as typed.
    const SyncOptions o = d->Options();
    EXPECT_EQ(o.Table, "STOCK");
    EXPECT_EQ(o.Key1, "ST_ID");
    EXPECT_EQ(o.Key2, "K2");
    EXPECT_EQ(o.Key3, "K3");
    EXPECT_TRUE(o.DoubleKey);
    EXPECT_TRUE(o.ThreeKey);
    EXPECT_TRUE(o.NoCompare);
}

// ---------------------------------------------------------------- layout and keys

struct Placement {
    // Object names: the control is looked up by the first, and its parent widget must bear the
    // second. Geometry is relative to that parent.
    const char* control;
    const char* parent;
    QRect geometry; // an empty size: sized to the caption
    const char* caption;
};

void PrintTo(const Placement& p, std::ostream* os) {
    *os << p.control;
}

class LayoutTest : public UpdateSetTest, public testing::WithParamInterface<Placement> {};

TEST_P(LayoutTest, PlacedAsDesigned) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    const Placement& p = GetParam();
    auto* w = d->findChild<QWidget*>(QLatin1String(p.control));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->parentWidget(), nullptr);
    EXPECT_EQ(w->parentWidget()->objectName(), QLatin1String(p.parent));
    // Stays empty for a control that is neither label nor button, so the combo boxes, panels, memo
    // and bar expect "".
    QString caption;
    if (auto* label = qobject_cast<QLabel*>(w)) caption = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) caption = button->text();
    EXPECT_EQ(caption, Utf8(p.caption));
    // Zero width and height mark the two labels. Their size depends on the fonts at hand, so it is
    // compared with the size hint and the text's own measure instead of fixed numbers.
    if (p.geometry.size().isEmpty()) {
        // Sized to its text: placed by its corner, the whole caption shown.
        EXPECT_EQ(w->pos(), p.geometry.topLeft());
        EXPECT_EQ(w->size(), w->sizeHint());
        EXPECT_GE(w->width(), w->fontMetrics().horizontalAdvance(caption));
        EXPECT_GE(w->height(), w->fontMetrics().height());
    } else {
        EXPECT_EQ(w->geometry(), p.geometry);
    }
}

TEST_F(UpdateSetTest, LabelsFollowTheirFont) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    const int before = d->Label2->width();
    QFont larger = d->font();
    // Twice the design's 11 pixels, set on the dialog and inherited by the labels.
    larger.setPixelSize(22);
    d->setFont(larger);
    QApplication::processEvents();
    for (const QLabel* label : {d->Label1, d->Label2}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->pos(), QPoint(16, 12));
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()));
        EXPECT_EQ(label->size(), label->sizeHint());
    }
    // The other checks would also hold for a label that was wide enough from the start; this one
    // shows that it grew.
    EXPECT_GT(d->Label2->width(), before);
}

INSTANTIATE_TEST_SUITE_P(Controls, LayoutTest,
                         testing::Values(Placement{"Panel1", "FormUpdateSet", {0, 0, 406, 41}, ""},
                                         Placement{"Label1", "Panel1", {16, 12, 0, 0}, "Table Select"},
                                         Placement{"ComboBox1", "Panel1", {96, 8, 145, 21}, ""},
                                         Placement{"CheckBox3", "Panel1", {264, 11, 97, 17}, "不比對"},
                                         Placement{"Panel2", "FormUpdateSet", {0, 41, 406, 104}, ""},
                                         Placement{"Label2", "Panel2", {16, 12, 0, 0}, "Primkey Select"},
                                         Placement{"ComboBox2", "Panel2", {96, 8, 145, 21}, ""},
                                         Placement{"CheckBox1", "Panel2", {16, 37, 81, 17}, "Double Key"},
                                         Placement{"ComboBox3", "Panel2", {96, 34, 145, 21}, ""},
                                         Placement{"CheckBox2", "Panel2", {16, 61, 81, 17}, "Three Key"},
                                         Placement{"ComboBox4", "Panel2", {96, 58, 145, 21}, ""},
                                         Placement{"Button1", "FormUpdateSet", {224, 155, 75, 25}, "Begin"},
                                         Placement{"Memo1", "FormUpdateSet", {0, 145, 205, 58}, ""},
                                         Placement{"ProgressBar1", "FormUpdateSet", {0, 211, 406, 17}, ""}),
                         [](const testing::TestParamInfo<Placement>& info) {
                             // The control's name becomes the test's name, so the names in the
                             // list must be unique and made of letters and digits.
                             return std::string(info.param.control);
                         });

TEST_F(UpdateSetTest, WindowPlacementFontAndMemo) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->objectName(), "FormUpdateSet");
    EXPECT_EQ(d->size(), QSize(406, 228));
    EXPECT_EQ(d->frameGeometry().topLeft(), QPoint(337, 313));
    EXPECT_EQ(d->font().pixelSize(), 11);
    EXPECT_EQ(QFontInfo(d->font()).styleHint(), QFont::SansSerif);
    EXPECT_EQ(d->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(d->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_FALSE(d->Memo1->isReadOnly());
    // Neither default nor auto-default, or Enter in a combo box could press "Begin".
    EXPECT_FALSE(d->Button1->isDefault());
    EXPECT_FALSE(d->Button1->autoDefault());

    // Resizable: the panels keep to the top and the bar to the bottom.
    d->resize(500, 300);
    QApplication::processEvents();
    EXPECT_EQ(d->Panel1->geometry(), QRect(0, 0, 500, 41));
    EXPECT_EQ(d->Panel2->geometry(), QRect(0, 41, 500, 104));
    // 300 - 17 = 283: the bar keeps its height and its place at the lower edge, as 228 - 17 = 211
    // did at the design size.
    EXPECT_EQ(d->ProgressBar1->geometry(), QRect(0, 283, 500, 17));
    EXPECT_EQ(d->Memo1->geometry(), QRect(0, 145, 205, 58));
    EXPECT_EQ(d->Button1->geometry(), QRect(224, 155, 75, 25));
}

/// The widget that Tab moves to from `w`, as the window's focus chain gives it.
QWidget* NextTabStop(QWidget* w) {
    // The focus chain is a ring, so the walk ends when it comes back to the start; the widget
    // itself is the answer if no other takes Tab.
    for (QWidget* n = w->nextInFocusChain(); n != w; n = n->nextInFocusChain()) {
        // The chain also holds hidden widgets and inner parts, such as the line edit of an
        // editable combo box. Descendants of the start are passed over, as Tab must leave the
        // whole control.
        if ((n->focusPolicy() & Qt::TabFocus) && n->isVisibleTo(n->window()) && n->isEnabled() &&
            !w->isAncestorOf(n))
            return n;
    }
    return w;
}

TEST_F(UpdateSetTest, TabOrder) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    // ComboBox1 stands at both ends, so the step from the memo back to the start is checked too.
    QWidget* order[] = {d->ComboBox1, d->CheckBox3, d->ComboBox2, d->CheckBox1, d->ComboBox3,
                        d->CheckBox2, d->ComboBox4, d->Button1,   d->Memo1,     d->ComboBox1};
    for (size_t i = 0; i + 1 < std::size(order); ++i)
        EXPECT_EQ(NextTabStop(order[i]), order[i + 1]) << order[i]->objectName().toStdString();
}

TEST_F(UpdateSetTest, EscapeNeverClosesEnterPressesBeginOnlyWithFocus) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    int begins = 0;
    QObject::connect(d->Button1, &QPushButton::clicked, [&] { ++begins; });
    // The button comes last because Enter on it starts a run; the widgets before it must leave the
    // count at 0.
    for (QWidget* w : std::initializer_list<QWidget*>{d->ComboBox1, d->CheckBox1, d->Memo1, d->Button1}) {
        SCOPED_TRACE(w->objectName().toStdString());
        w->setFocus();
        ASSERT_EQ(d->focusWidget(), w);
        Press(w, Qt::Key_Escape);
        EXPECT_TRUE(d->isVisible());
        if (w != d->Memo1) { // Enter in the memo is a line break
            Press(w, Qt::Key_Return);
            EXPECT_EQ(begins, w == d->Button1 ? 1 : 0);
        }
    }
    // The press ran "Begin" without a snapshot: its error went to the error
    // box, and the dialog stays open.
    ASSERT_TRUE(test::WaitUntil([d] { return !d->Running(); }));
    EXPECT_EQ(prompts.errors, std::vector<std::string>{"List index out of bounds (0)"});
    EXPECT_TRUE(d->isVisible());
    // The run failed before it wrote anything here, so the design text is still in place.
    EXPECT_EQ(d->Memo1->toPlainText(), "Memo1");
}

// ---------------------------------------------------------------- the run's side

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        // False passes the event on, so the widget still paints itself while it is being counted.
        return false;
    }
};

TEST_F(UpdateSetTest, MemoAndProgressRepaintAtOnce) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    PaintCounter memo, bar;
    // The memo is a scroll area and paints its text on the viewport, so the filter goes there; the
    // bar paints on itself.
    d->Memo1->viewport()->installEventFilter(&memo);
    d->ProgressBar1->installEventFilter(&bar);
    QApplication::processEvents();
    // Paints still waiting were drained just above. From zero, a count can come only from a
    // repaint made inside the call; a mere update() would post an event and leave it at 0.
    memo.paints = bar.paints = 0;
    // No event is processed between the calls and the checks.
    d->SetMemoText("7");
    EXPECT_GT(memo.paints, 0);
    EXPECT_EQ(d->Memo1->toPlainText(), "7");
    d->SetProgressPosition(4);
    EXPECT_GT(bar.paints, 0);
    EXPECT_EQ(d->ProgressBar1->value(), 4);
}

TEST_F(UpdateSetTest, MemoLinesAndProgressLimits) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    d->AppendMemoLine("不比對");
    EXPECT_EQ(d->Memo1->toPlainText(), Utf8("Memo1\n不比對"));
    EXPECT_EQ(d->MemoText(), "Memo1\n不比對");
    d->SetMemoText("");
    d->AppendMemoLine("a");
    EXPECT_EQ(d->Memo1->toPlainText(), "a");
    // A text that ends in a line break takes the new line as it is: "b\n" and "c" give "b\nc",
    // with no blank line between.
    d->SetMemoText("b\n");
    d->AppendMemoLine("c");
    EXPECT_EQ(d->Memo1->toPlainText(), "b\nc");

    d->SetProgressMax(3);
    // Positions are held to the maximum: 5 becomes 3, and lowering the maximum to 2 pulls the
    // position down with it.
    d->SetProgressPosition(5);
    EXPECT_EQ(d->ProgressPosition(), 3);
    d->SetProgressMax(2);
    EXPECT_EQ(d->ProgressPosition(), 2);
    EXPECT_EQ(d->ProgressBar1->value(), 2);
    EXPECT_EQ(d->ProgressBar1->maximum(), 2);
    // The dialog reports 0 as its maximum, but the bar must keep another one, because a
    // QProgressBar whose minimum and maximum are both 0 shows a busy indicator.
    d->SetProgressMax(0);
    EXPECT_EQ(d->ProgressPosition(), 0);
    EXPECT_EQ(d->ProgressMax(), 0);
    // Not a busy indicator.
    EXPECT_NE(d->ProgressBar1->maximum(), d->ProgressBar1->minimum());
}

/// Presses "Begin" and waits for the run on its thread to end.
void Begin(TFormUpdateSet* d) {
    // The wait relies on Running() being true once click() returns; otherwise it would end before
    // the run began.
    d->Button1->click();
    EXPECT_TRUE(test::WaitUntil([d] { return !d->Running(); })) << "the run did not end";
}

/// A snapshot of STOCK rows in ClientDataSet2.
void LoadStockSnapshot(TClientDataSet& snap, const std::vector<std::pair<int, const char*>>& rows) {
    std::vector<FieldDef> defs{{"ST_ID", FieldType::Integer}, {"ST_NAME", FieldType::String, 20}};
    RowStore store;
    // The encoder is given a pointer to the definitions, so they are moved away only after the
    // last row is encoded. The numbers 0 and 1 below are positions in that list.
    RowEncoder enc(&defs);
    for (const auto& [id, name] : rows) {
        enc.begin();
        enc.putInt32(0, id);
        enc.putBytes(1, name);
        store.append(enc.finish());
    }
    snap.SetData(std::move(defs), std::move(store));
}

std::vector<std::string> StockRows() {
    // Uses a connection of its own, so it sees what the run committed and not the state of the
    // window's own transaction. The fixed order lets two results be compared directly.
    TabwellComponents check;
    check.ClientDataSet1.SetCommandText("SELECT ST_ID, ST_NAME FROM STOCK ORDER BY ST_ID");
    check.ClientDataSet1.Open();
    std::vector<std::string> rows;
    for (size_t r = 0; r < static_cast<size_t>(check.ClientDataSet1.RecordCount()); ++r)
        rows.push_back(check.ClientDataSet1.CellText(r, 0) + " " + check.ClientDataSet1.CellText(r, 1));
    return rows;
}

TEST_F(UpdateSetTest, BeginWritesTheSnapshotAndCloses) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    // Row 2 exists as "Nut" and is to be updated; row 7 is new and is to be inserted.
    LoadStockSnapshot(form->ClientDataSet2, {{2, "Nut M4"}, {7, "Washer"}});
    Type(d->ComboBox1, "st");
    Type(d->ComboBox2, "st_");
    // ASSERT on both texts: with a wrong completion the run would write by another table or key.
    ASSERT_EQ(d->ComboBox1->currentText(), "STOCK");
    ASSERT_EQ(d->ComboBox2->currentText(), "ST_ID");
    Begin(d);
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(prompts.messages, std::vector<std::string>{"update success..!"});
    EXPECT_TRUE(prompts.questions.empty());
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(d->ProgressPosition(), 2);
    EXPECT_EQ(d->ProgressBar1->maximum(), 2);
    // A run that gets going replaces the design text; the one without a snapshot left it alone.
    EXPECT_EQ(d->Memo1->toPlainText(), Utf8("2\n單一"));
    // Looks for single rows rather than the whole table. "1 Bolt" is not in the snapshot and must
    // survive the run.
    const auto rows = StockRows();
    EXPECT_NE(std::find(rows.begin(), rows.end(), "2 Nut M4"), rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(), "7 Washer"), rows.end());
    EXPECT_NE(std::find(rows.begin(), rows.end(), "1 Bolt"), rows.end());
}

TEST_F(UpdateSetTest, NoComparisonIntoAFilledTableAnsweredNoStaysOpen) {
    TFormUpdateSet* d = Open();
    ASSERT_NE(d, nullptr);
    LoadStockSnapshot(form->ClientDataSet2, {{50, "Gear"}});
    // Read here instead of written out, since the rows depend on whether the test before has run.
    // The table must hold something, or the question would not come up.
    const auto before = StockRows();
    ASSERT_FALSE(before.empty());
    Type(d->ComboBox1, "stock");
    d->CheckBox3->click();
    // One No for each press of "Begin". The second press shows that the dialog can be used again
    // after a refusal.
    prompts.answers = {false, false};
    Begin(d);
    Begin(d);
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(prompts.questions,
              (std::vector<std::string>{"目的檔非空白. 是否繼續 ?", "目的檔非空白. 是否繼續 ?"}));
    EXPECT_TRUE(prompts.messages.empty());
    EXPECT_TRUE(d->isVisible());
    // Each run appended its line to the memo and neither replaced the text.
    EXPECT_EQ(d->Memo1->toPlainText(), Utf8("Memo1\n不比對\n不比對"));
    EXPECT_EQ(StockRows(), before);
}

} // namespace
} // namespace tabwell
