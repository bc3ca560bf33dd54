// The main window offscreen: layout, captions, the error box, and the grid
// over real query results from an embedded database.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <set>

#include "app/core/Prompts.h"
#include "app/gui/DBGrid.h"
#include "app/gui/DataSetGridModel.h"
#include "app/gui/FrmTabwell.h"
#include "base/Errors.h"
#include "support/CaseName.h"
#include "support/ScriptedPrompts.h"
#include "support/TestSupport.h"

namespace tabwell {
namespace {

QString Utf8(const char* s) {
    return QString::fromUtf8(s);
}

// Delivers a key press straight to `w`, whichever widget has the focus, and returns once it has
// been handled. The event carries no text and no release follows, so it suits command keys such as
// Insert or Esc; a test of typed characters must build its own event with text.
void SendKey(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(w, &press);
}

/// The grid's open cell editor (a closed one is hidden until deleted), or nullptr.
QLineEdit* OpenEditor(TDBGrid* grid) {
    // Item views create their cell editors as children of the viewport, so the search starts there
    // and not at the grid itself.
    for (auto* e : grid->viewport()->findChildren<QLineEdit*>())
        if (e->isVisible()) return e;
    return nullptr;
}

/// Opens the grid's editor on a cell and types `text` into it, without committing.
void TypeIntoCell(TDBGrid* grid, const QModelIndex& index, const QString& text) {
    grid->setCurrentIndex(index);
    grid->edit(index);
    auto* editor = OpenEditor(grid);
    // A failed ASSERT leaves this helper but not the calling test, so a caller that goes on to use
    // the editor must look it up and check it again.
    ASSERT_NE(editor, nullptr);
    // The text is so far in the editor alone; the model gets it when the caller ends the edit.
    editor->setText(text);
}

// A grid without a table yields a list of one empty title, not an empty list, because the model
// still reports one column.
QStringList ColumnTitles(const QAbstractItemModel& m) {
    QStringList titles;
    for (int c = 0; c < m.columnCount(); ++c)
        titles << m.headerData(c, Qt::Horizontal).toString();
    return titles;
}

// Reads the display text of column `col` from top to bottom. A NULL cell comes out as an empty
// string, so the result cannot tell NULL from an empty value.
QStringList ColumnTexts(const QAbstractItemModel& m, int col) {
    QStringList texts;
    for (int r = 0; r < m.rowCount(); ++r)
        texts << m.data(m.index(r, col)).toString();
    return texts;
}

// ---------------------------------------------------------------- no database

class WindowTest : public testing::Test {
protected:
    // The window is shown and pending events are run before the test body starts, so geometry and
    // focus checks see a window that has been laid out.
    void SetUp() override {
        form = std::make_unique<TFormTabwell>(&prompts);
        form->show();
        QApplication::processEvents();
    }
    // Declared before `form`, and so destroyed after it: the window is given this object's address
    // and must not outlive it.
    test::ScriptedQuestions prompts;
    std::unique_ptr<TFormTabwell> form;
};

TEST_F(WindowTest, StartsWithDesignCaptionAndEmptyGrid) {
    EXPECT_EQ(form->windowTitle(), "FormTabwell");
    EXPECT_FALSE(form->SQLConnection1.Connected());
    EXPECT_FALSE(form->ClientDataSet1.Active());
    EXPECT_EQ(form->GridDataSource, &form->DataSource1);
    const QAbstractItemModel* m = form->DBGrid1->model();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rowCount(), 0);
    // With no table open the model has no rows but one untitled column.
    EXPECT_EQ(ColumnTitles(*m), QStringList{QString()});
    EXPECT_EQ(form->size(), QSize(680, 444));
}

TEST_F(WindowTest, CentredOnScreenByOuterSize) {
    QRect avail = form->screen()->availableGeometry();
    // The outer size is taken as the 680 x 444 client area plus 16 in width and 36 in height,
    // whatever frame the platform under test really draws. Just the top left corner comes from the
    // window.
    QRect outer(form->frameGeometry().topLeft(), QSize(696, 480));
    // Compares the margins on both sides. An odd remainder cannot be halved: on a width of 801 the
    // 105 spare pixels split into 52 and 53, hence the tolerance of 1.
    EXPECT_LE(std::abs((outer.left() - avail.left()) - (avail.right() - outer.right())), 1);
    EXPECT_LE(std::abs((outer.top() - avail.top()) - (avail.bottom() - outer.bottom())), 1);
}

// Where one control belongs. `control` and `parent` are object names, `geometry` is relative to
// that parent, and `control` also becomes the test's name, so it must be unique and made of
// letters, digits or underscores.
struct Placement {
    const char* control;
    const char* parent;
    QRect geometry;
};

class LayoutTest : public WindowTest, public testing::WithParamInterface<Placement> {};

TEST_P(LayoutTest, PlacedAsDesigned) {
    const Placement& p = GetParam();
    auto* w = form->findChild<QWidget*>(QLatin1String(p.control));
    ASSERT_NE(w, nullptr) << p.control;
    ASSERT_NE(w->parentWidget(), nullptr);
    // The direct parent is checked as well, since findChild searches at any depth and the geometry
    // below has a meaning only within the right parent.
    EXPECT_EQ(w->parentWidget()->objectName(), QLatin1String(p.parent));
    EXPECT_EQ(w->geometry(), p.geometry);
}

// The numbers depend on one another. Panels 1, 3 and 2 fill the height: 25 + 378 + 41 = 444.
// Panel3 and Panel4 each lose one pixel per side to their border, so Memo1 and Panel4 share 378 -
// 2 = 128 + 248, and Panel5 and the grid share 248 - 2 = 41 + 205. A change to one height must be
// carried through to the others.
INSTANTIATE_TEST_SUITE_P(Controls, LayoutTest,
                         testing::Values(Placement{"Panel1", "FormTabwell", {0, 0, 680, 25}},
                                         Placement{"Panel2", "FormTabwell", {0, 403, 680, 41}},
                                         Placement{"SpeedButton6", "Panel2", {16, 8, 49, 22}},
                                         Placement{"Panel3", "FormTabwell", {0, 25, 680, 378}},
                                         Placement{"Memo1", "Panel3", {1, 1, 678, 128}},
                                         Placement{"Panel4", "Panel3", {1, 129, 678, 248}},
                                         Placement{"Panel5", "Panel4", {1, 1, 676, 41}},
                                         Placement{"SpeedButton1", "Panel5", {3, 5, 55, 31}},
                                         Placement{"SpeedButton2", "Panel5", {57, 5, 55, 31}},
                                         Placement{"SpeedButton5", "Panel5", {112, 5, 60, 31}},
                                         Placement{"SpeedButton3", "Panel5", {503, 5, 57, 31}},
                                         Placement{"SpeedButton4", "Panel5", {559, 5, 58, 31}},
                                         Placement{"DBGrid1", "Panel4", {1, 42, 676, 205}}),
                         [](const testing::TestParamInfo<Placement>& info) {
                             return std::string(info.param.control);
                         });

// Growing the window must widen the panels, the memo and the grid, while the extra height goes to
// the grid alone and the buttons keep their place and size.
TEST_F(WindowTest, ResizeGivesTheGridTheRest) {
    form->resize(900, 600);
    QApplication::processEvents();
    EXPECT_EQ(form->Panel1->geometry(), QRect(0, 0, 900, 25));
    EXPECT_EQ(form->Panel2->geometry(), QRect(0, 559, 900, 41));
    EXPECT_EQ(form->Memo1->geometry(), QRect(1, 1, 898, 128));
    EXPECT_EQ(form->Panel5->geometry(), QRect(1, 1, 896, 41));
    // The terms are subtracted from the outside in: the window's 600, less Panel1 and Panel2,
    // Panel3's border, the memo, Panel4's border and Panel5, which leaves 361. The width loses two
    // borders: 900 - 2 - 2 = 896.
    EXPECT_EQ(form->DBGrid1->geometry(), QRect(1, 42, 896, 600 - 25 - 41 - 2 - 128 - 2 - 41));
    EXPECT_EQ(form->SpeedButton4->geometry(), QRect(559, 5, 58, 31));
    EXPECT_EQ(form->SpeedButton6->geometry(), QRect(16, 8, 49, 22));
}

TEST_F(WindowTest, CaptionsFontAndMemo) {
    const std::pair<QToolButton*, QString> buttons[] = {
        {form->SpeedButton1, "open"},   {form->SpeedButton2, "Export"}, {form->SpeedButton3, "Import"},
        {form->SpeedButton4, "update"}, {form->SpeedButton5, "Excel"},  {form->SpeedButton6, Utf8("花商")},
    };
    for (const auto& [button, caption] : buttons) {
        EXPECT_EQ(button->text(), caption) << button->objectName().toStdString();
        // A button that takes no focus leaves the keyboard where it was when it is clicked, and it
        // is no stop for the Tab key.
        EXPECT_EQ(button->focusPolicy(), Qt::NoFocus) << button->objectName().toStdString();
    }
    // The space before the line break and the two spaces after LIKE are part of the text. The
    // first open sends it to the table unchanged, so they have to match exactly.
    EXPECT_EQ(form->Memo1->toPlainText(), "SELECT * FROM PRODUCT \nWHERE PD_ITEMID LIKE  '01%'");
    EXPECT_EQ(form->MemoText(), "SELECT * FROM PRODUCT \nWHERE PD_ITEMID LIKE  '01%'");
    EXPECT_EQ(form->Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // pixelSize() gives -1 for a font set in points, so this also checks that the size was set in
    // pixels. The grid's header is checked separately because it can have a font of its own.
    EXPECT_EQ(form->font().pixelSize(), 11);
    EXPECT_EQ(form->DBGrid1->horizontalHeader()->font().pixelSize(), 11);
    EXPECT_EQ(QFontInfo(form->font()).styleHint(), QFont::SansSerif);
}

/// The widget that Tab moves to from `w`, as the window's focus chain gives it.
QWidget* NextTabStop(QWidget* w) {
    // The focus chain is a ring, so the walk ends when it is back at `w`; if no other widget
    // qualifies, `w` itself is the answer.
    for (QWidget* n = w->nextInFocusChain(); n != w; n = n->nextInFocusChain()) {
        // Widgets inside `w`, such as a viewport, are passed over: going there would not leave
        // `w`. Visibility is asked relative to the window, so the result does not depend on the
        // window itself being shown.
        if ((n->focusPolicy() & Qt::TabFocus) && n->isVisibleTo(n->window()) && n->isEnabled() &&
            !w->isAncestorOf(n))
            return n;
    }
    return w;
}

TEST_F(WindowTest, TabGoesFromMemoToGridAndBack) {
    EXPECT_EQ(NextTabStop(form->Memo1), form->DBGrid1);
    EXPECT_EQ(NextTabStop(form->DBGrid1), form->Memo1);
    // Without this setting the memo would take Tab as a character to insert, and the focus chain
    // checked above would not help the operator.
    EXPECT_TRUE(form->Memo1->tabChangesFocus());
}

TEST_F(WindowTest, HandlerFailureGoesToTheErrorBoxAndTheWindowGoesOn) {
    int calls = 0;
    // "update" stands in for a handler that fails.
    form = std::make_unique<TFormTabwell>(&prompts, [&](TFormTabwell&) {
        ++calls;
        // The exception is thrown out of the button's handler. The test relies on the window
        // catching it and passing it to `prompts`, with the component's name put before the
        // message.
        throw ComponentError("ClientDataSet1", "Cannot perform this operation on a closed dataset");
    });
    form->show();
    form->SpeedButton4->click();
    form->SpeedButton4->click();
    // The second click matters: it shows that the handler still runs after the first failure.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(prompts.errors, (std::vector<std::string>{
                                  "ClientDataSet1: Cannot perform this operation on a closed dataset",
                                  "ClientDataSet1: Cannot perform this operation on a closed dataset"}));
    EXPECT_EQ(form->windowTitle(), "FormTabwell");
}

// ---------------------------------------------------------------- embedded database

class WindowDbTest : public WindowTest {
protected:
    // Runs once per test suite, not per test, and the suites derived from this fixture run it
    // again for themselves. The tests can share one database because their edits stay in the
    // window's table and are not written back to it.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        dbPath_ = dir_->file("window.fdb");
        // Three items begin with '01', which is what the memo's default query selects. Row 4
        // supplies NULLs, and the NOT NULL integer key gives the edit tests a field that refuses
        // both letters and a missing value.
        test::CreateDatabase(dbPath_, R"(
CREATE TABLE PRODUCT (
  PROD_ID INTEGER NOT NULL PRIMARY KEY,
  PD_ITEMID VARCHAR(10),
  PD_NAME VARCHAR(20),
  PRICE NUMERIC(9,2));
INSERT INTO PRODUCT VALUES (1, '0101', '茶葉', 2.50);
INSERT INTO PRODUCT VALUES (2, '0102', 'Rice', 3.00);
INSERT INTO PRODUCT VALUES (3, '0201', 'Soap', 1.25);
INSERT INTO PRODUCT VALUES (4, '0103', NULL, NULL);
INSERT INTO PRODUCT VALUES (5, '0301', 'Salt', 0.10);
)");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The connections file is written first, so it is in place before the window is built.
    void SetUp() override {
        test::WriteConnectionFile(*dir_, dbPath_, {"ServerCharSet=UTF8"});
        WindowTest::SetUp();
    }

    /// Runs "open" with `sql` in the memo.
    void Open(const QString& sql) {
        // Makes no check of the outcome, because some tests open a query that must fail. Tests
        // that need success look at `prompts.errors` or at the row count.
        form->Memo1->setPlainText(sql);
        // click() returns after the handler has finished, so the table and the model can be read
        // at once.
        form->SpeedButton1->click();
    }
    // Fetched from the window at each call and not stored, since a test may replace `form` with a
    // new window.
    TDataSetGridModel& model() { return *form->GridModel(); }
    TClientDataSet& table() { return form->ClientDataSet1; }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::string dbPath_;
    // The order is fixed because the tests address rows by number: grid row r holds PROD_ID r + 1
    // until something is inserted or deleted.
    const QString ordered_ = "SELECT PROD_ID, PD_ITEMID, PD_NAME, PRICE\nFROM PRODUCT\nORDER BY PROD_ID";
};

TEST_F(WindowDbTest, DefaultOpenShowsRowsAndCaptionBecomesDatabase) {
    form->SpeedButton1->click();
    ASSERT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(form->windowTitle(), QString::fromStdString(dbPath_));
    EXPECT_EQ(table().CommandText(), "SELECT * FROM PRODUCT \nWHERE PD_ITEMID LIKE  '01%'");
    EXPECT_EQ(form->GridDataSource, &form->DataSource1);
    EXPECT_EQ(ColumnTitles(model()), (QStringList{"PROD_ID", "PD_ITEMID", "PD_NAME", "PRICE"}));
    QStringList items = ColumnTexts(model(), 1);
    // Compared as sets: the default query has no ORDER BY, so the database may return its rows in
    // any order.
    EXPECT_EQ(std::set<QString>(items.begin(), items.end()), (std::set<QString>{"0101", "0102", "0103"}));
    QStringList names = ColumnTexts(model(), 2);
    EXPECT_TRUE(names.contains(Utf8("茶葉"))) << names.join(',').toStdString();
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 0);
}

TEST_F(WindowDbTest, ConnectionWarningShowsAsAWarningBox) {
    // A connections file others may read, with the password in it: the
    // operator of the window, who sees no stderr, is told in a box.
    const std::string file =
        test::WriteConnectionFile(*dir_, dbPath_, {"ServerCharSet=UTF8", "Password=masterkey"});
    // Mode 0640 lets the group read the file, which together with the password in it calls for the
    // warning. The window made by SetUp is then replaced, so the open below is done by one built
    // after this change.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    form = std::make_unique<TFormTabwell>(&prompts);
    Open(ordered_);
    QApplication::processEvents();
    ASSERT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    // Exactly one box is expected, and it goes to `boxes`, not to `errors`: the warning does not
    // stop the open, which still delivers its five rows.
    ASSERT_EQ(prompts.boxes.size(), 1u);
    EXPECT_TRUE(prompts.boxes[0].Warning);
    EXPECT_EQ(prompts.boxes[0].Text,
              "connections file \"" + file +
                  "\" has group or world access; permissions should be u=rw (0600) or less");
    EXPECT_EQ(model().rowCount(), 5);
}

TEST_F(WindowDbTest, FailingOpenEmptiesTheGridAndKeepsItsBinding) {
    Open(ordered_);
    // Rows must be on view first; otherwise the empty grid after the failure would prove nothing.
    ASSERT_EQ(model().rowCount(), 5);
    Open("SELECT * FROM NO_SUCH_TABLE");
    ASSERT_EQ(prompts.errors.size(), 1u);
    // rfind with position 0 can match at the start alone, so this tests that the message begins
    // with the prefix.
    EXPECT_EQ(prompts.errors[0].rfind("SQL Server Error: ", 0), 0u) << prompts.errors[0];
    EXPECT_NE(prompts.errors[0].find("NO_SUCH_TABLE"), std::string::npos) << prompts.errors[0];
    EXPECT_FALSE(table().Active());
    EXPECT_EQ(form->GridDataSource, &form->DataSource1);
    EXPECT_EQ(model().rowCount(), 0);
    EXPECT_EQ(ColumnTitles(model()), QStringList{QString()});
    // The caption was set by the first, successful open. A query that fails afterwards does not
    // turn it back to the design caption.
    EXPECT_EQ(form->windowTitle(), QString::fromStdString(dbPath_));
}

// The counterpart of the test before: there the grid showed ClientDataSet1, whose failed open
// emptied it. Here it shows ClientDataSet2, which a failing open of the other table must leave
// alone, binding and rows included.
TEST_F(WindowDbTest, FailingOpenLeavesTheImportedTableOnView) {
    // Stand in for "Import": a loaded snapshot bound to the grid.
    std::vector<FieldDef> defs{{"CODE", FieldType::String, 8}};
    // The encoder works through a pointer to `defs`, so `defs` must stay alive and unchanged while
    // rows are encoded.
    RowStore rows;
    RowEncoder enc(&defs);
    for (const char* code : {"A1", "B2"}) {
        enc.begin();
        enc.putBytes(0, code);
        rows.append(enc.finish());
    }
    // The data is loaded and the grid bound to it within one command, and the model is expected to
    // show ClientDataSet2 as soon as that command returns.
    form->RunCommand([&] {
        form->ClientDataSet2.SetData(defs, std::move(rows));
        form->GridDataSource = &form->DataSource2;
    });
    ASSERT_EQ(model().DataSet(), &form->ClientDataSet2);
    EXPECT_EQ(ColumnTexts(model(), 0), (QStringList{"A1", "B2"}));

    Open("SELECT * FROM NO_SUCH_TABLE");
    EXPECT_EQ(prompts.errors.size(), 1u);
    EXPECT_EQ(form->GridDataSource, &form->DataSource2);
    EXPECT_EQ(ColumnTexts(model(), 0), (QStringList{"A1", "B2"}));

    Open(ordered_);
    // The count is still the 1 from the failed open, so this open succeeded, and success is what
    // moves the grid back to DataSource1.
    EXPECT_EQ(prompts.errors.size(), 1u);
    EXPECT_EQ(form->GridDataSource, &form->DataSource1);
    EXPECT_EQ(model().DataSet(), &table());
    EXPECT_EQ(model().rowCount(), 5);
}

TEST_F(WindowDbTest, EditInPlaceChangesTheTableUntilTheNextOpen) {
    Open(ordered_);
    ASSERT_TRUE(model().setData(model().index(1, 2), Utf8("米")));
    // Editing a stored row posts it within setData: the table is back in Browse and one change is
    // counted. A row being inserted behaves differently and stays open between cells.
    EXPECT_EQ(table().State(), DataSetState::Browse);
    EXPECT_EQ(table().CellText(1, 2), "米");
    EXPECT_EQ(table().ChangeCount(), 1);
    EXPECT_EQ(model().data(model().index(1, 2)).toString(), Utf8("米"));
    // The NUMERIC(9,2) value 2.50 is shown without its trailing zero.
    EXPECT_EQ(model().data(model().index(0, 3)).toString(), "2.5");

    // Writing back what a cell holds is no change.
    ASSERT_TRUE(model().setData(model().index(2, 1), "0201"));
    EXPECT_EQ(table().ChangeCount(), 1);

    // A value the field cannot take: the error box, and the row as it was.
    EXPECT_FALSE(model().setData(model().index(2, 0), "abc"));
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_NE(prompts.errors[0].find("PROD_ID"), std::string::npos) << prompts.errors[0];
    EXPECT_EQ(table().State(), DataSetState::Browse);
    // The refused value left no trace: the old key is still there, no edit is pending and the
    // change count has not moved.
    EXPECT_EQ(table().CellText(2, 0), "3");
    EXPECT_EQ(table().ChangeCount(), 1);

    // Opening again reads the rows from the database, where the edit never arrived, so 'Rice' is
    // back.
    Open(ordered_);
    EXPECT_EQ(model().data(model().index(1, 2)).toString(), "Rice");
}

TEST_F(WindowDbTest, InsertKeyAddsARowPostedWhenLeft) {
    Open(ordered_);
    form->DBGrid1->setCurrentIndex(model().index(1, 0));
    // RecNo counts from zero, in step with the grid's rows.
    ASSERT_EQ(table().RecNo(), 1u);
    SendKey(form->DBGrid1, Qt::Key_Insert);
    ASSERT_EQ(table().State(), DataSetState::Insert);
    EXPECT_EQ(model().rowCount(), 6);
    // The new row takes the place of the current one and pushes it down: '0102' moves from row 1
    // to row 2.
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 1);
    EXPECT_EQ(model().data(model().index(1, 1)).toString(), "");
    EXPECT_EQ(model().data(model().index(2, 1)).toString(), "0102");

    ASSERT_TRUE(model().setData(model().index(1, 0), "99"));
    // Setting one cell does not post a new row. It stays in Insert until the operator leaves it,
    // so that the other cells can be filled first.
    EXPECT_EQ(table().State(), DataSetState::Insert);
    EXPECT_EQ(model().data(model().index(1, 0)).toString(), "99");

    // The value still in the cell editor reaches the row before the row is posted.
    TypeIntoCell(form->DBGrid1, model().index(1, 1), "0999");
    // Leaving the row has to commit the open editor first and post second. In the other order
    // '0999' would be missing from the posted row.
    form->DBGrid1->setCurrentIndex(model().index(4, 0));
    EXPECT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    EXPECT_EQ(table().State(), DataSetState::Browse);
    EXPECT_EQ(table().RecordCount(), 6);
    // The whole new row counts as one change, although two of its cells were filled in.
    EXPECT_EQ(table().ChangeCount(), 1);
    EXPECT_EQ(ColumnTexts(model(), 0), (QStringList{"1", "99", "2", "3", "4", "5"}));
    EXPECT_EQ(table().CellText(1, 1), "0999");
    // The posted row stays at position 1, so the rows below do not shift and the chosen row 4 is
    // still row 4.
    EXPECT_EQ(table().RecNo(), 4u);
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 4);
}

TEST_F(WindowDbTest, NewRowLeftEmptyIsDropped) {
    Open(ordered_);
    form->DBGrid1->setCurrentIndex(model().index(2, 0));
    SendKey(form->DBGrid1, Qt::Key_Insert);
    ASSERT_EQ(model().rowCount(), 6);
    form->DBGrid1->setCurrentIndex(model().index(4, 0)); // the row with PROD_ID 4
    EXPECT_TRUE(prompts.errors.empty());
    EXPECT_EQ(table().State(), DataSetState::Browse);
    EXPECT_EQ(model().rowCount(), 5);
    EXPECT_EQ(table().ChangeCount(), 0);
    // The chosen row moves up by one: with the empty row at index 2 the grid showed 1, 2, new, 3,
    // 4, 5, so PROD_ID 4 was at index 4, and it is at index 3 once that row is gone. The cursor
    // must follow the record, not the number.
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 3);
    EXPECT_EQ(table().Fields(0).AsString(), "4");
}

TEST_F(WindowDbTest, NewRowMissingARequiredValueStaysUntilCancelled) {
    Open(ordered_);
    // The cursor is on the first row after an open, so the new row appears at index 0.
    SendKey(form->DBGrid1, Qt::Key_Insert);
    ASSERT_TRUE(model().setData(model().index(0, 1), "0500"));
    // Unlike an untouched row, one with a value in it has to be posted when it is left. PROD_ID is
    // still missing, so the post fails and the grid must return to row 0 with the entry kept.
    form->DBGrid1->setCurrentIndex(model().index(3, 0));
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_EQ(prompts.errors[0], "Field 'PROD_ID' must have a value");
    EXPECT_EQ(table().State(), DataSetState::Insert);
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 0);
    EXPECT_EQ(model().rowCount(), 6);

    SendKey(form->DBGrid1, Qt::Key_Escape);
    EXPECT_EQ(table().State(), DataSetState::Browse);
    EXPECT_EQ(model().rowCount(), 5);
    EXPECT_EQ(table().ChangeCount(), 0);
    // Esc discards the new row, and the stored first row is at index 0 again.
    EXPECT_EQ(model().data(model().index(0, 1)).toString(), "0101");
}

// `answer` is the reply to the question, true for deleting, and `idsAfter` lists the PROD_ID
// values that should then remain, in grid order.
struct DeleteCase {
    const char* name;
    bool answer;
    QStringList idsAfter;
};

class DeleteTest : public WindowDbTest, public testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteTest, CtrlDeleteAsksFirst) {
    Open(ordered_);
    form->DBGrid1->setCurrentIndex(model().index(2, 1));
    // The answer must be queued before the key is sent, because the question is asked while
    // SendKey is still running.
    prompts.answers.push_back(GetParam().answer);
    SendKey(form->DBGrid1, Qt::Key_Delete, Qt::ControlModifier);
    EXPECT_EQ(prompts.questions, std::vector<std::string>{"Delete record?"});
    EXPECT_TRUE(prompts.errors.empty());
    EXPECT_EQ(ColumnTexts(model(), 0), GetParam().idsAfter);
    EXPECT_EQ(table().RecordCount(), static_cast<int>(GetParam().idsAfter.size()));
    EXPECT_EQ(table().ChangeCount(), GetParam().answer ? 1 : 0);
    // Row 2 is gone in one case and kept in the other, so the check is that grid and table agree
    // on the current row, not that it has a given number.
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), static_cast<int>(table().RecNo()));
}

INSTANTIATE_TEST_SUITE_P(Answers, DeleteTest,
                         testing::Values(DeleteCase{"Yes", true, {"1", "2", "4", "5"}},
                                         DeleteCase{"No", false, {"1", "2", "3", "4", "5"}}),
                         tabwell::test::CaseName());

TEST_F(WindowDbTest, CurrentRowAndCursorFollowEachOther) {
    Open(ordered_);
    form->DBGrid1->setCurrentIndex(model().index(3, 2));
    EXPECT_EQ(table().RecNo(), 3u);
    table().First();
    // A move made in the table reaches the grid once events have run. The grid then takes over the
    // row and keeps the column the operator was in, here column 2.
    QApplication::processEvents();
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 0);
    EXPECT_EQ(form->DBGrid1->currentIndex().column(), 2);

    // Suspended displays see the table open and close, not its moves and edits.
    table().DisableControls();
    table().MoveTo(4);
    QApplication::processEvents();
    // The table's cursor is at 4, but the suspended grid still marks row 0; its cells are not
    // editable in that state either.
    EXPECT_EQ(form->DBGrid1->currentIndex().row(), 0);
    EXPECT_FALSE(model().flags(model().index(1, 1)) & Qt::ItemIsEditable);
    table().Close();
    EXPECT_EQ(model().rowCount(), 0);
    table().SetCommandText("SELECT PROD_ID FROM PRODUCT WHERE PROD_ID < 3");
    table().Open();
    // Closing and opening do get through while displays are suspended: first no rows, then the two
    // with PROD_ID 1 and 2.
    EXPECT_EQ(model().rowCount(), 2);
    EXPECT_EQ(ColumnTitles(model()), QStringList{"PROD_ID"});
}

// ---------------------------------------------------------------- column widths and binary values

/// A binary literal of `n` bytes, NULs and high bytes among them.
std::string HexBytes(size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex = "x'";
    for (size_t i = 0; i < n; ++i) {
        // Byte i is i * 37 modulo 256: 0, 37, 74 and so on, with byte 7 wrapping from 259 to 3. As
        // 37 is odd, 256 bytes in a row contain every value once. A literal of one byte is x'00'.
        const auto b = static_cast<unsigned char>((i * 37) % 256);
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex + "'";
}

// A value the field refuses: the error box, then the cell still in edit
// with what was typed and the keyboard focus in it, however the edit was
// ended; Esc drops it, a good value is taken.
struct RefusedEditCase {
    const char* name;
    std::function<void(TDBGrid*, QWidget* editor)> end; // ends the edit as the operator does
};

class RefusedEditTest : public WindowDbTest, public testing::WithParamInterface<RefusedEditCase> {};

TEST_P(RefusedEditTest, TypedTextStaysInTheCellWithTheFocus) {
    Open(ordered_);
    ASSERT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    TDBGrid* grid = form->DBGrid1;
    // The error box takes the keyboard focus while it is up.
    prompts.onError = [&](const std::string&) {
        form->Memo1->setFocus();
        QApplication::processEvents();
    };
    // The PROD_ID of the third row, an integer field that cannot take "abc".
    const QModelIndex cell = model().index(2, 0);
    TypeIntoCell(grid, cell, "abc");
    auto* editor = OpenEditor(grid);
    ASSERT_NE(editor, nullptr);
    // The focus is put into the editor explicitly, so that the error handler above really takes it
    // away and the later check shows that it was given back.
    editor->setFocus();
    QApplication::processEvents();
    GetParam().end(grid, editor);
    QApplication::processEvents();

    // One error and no more: the focus leaves the editor while the box is up, and that must not
    // commit the same text a second time.
    ASSERT_EQ(prompts.errors.size(), 1u);
    EXPECT_NE(prompts.errors[0].find("PROD_ID"), std::string::npos) << prompts.errors[0];
    // Looked up afresh, because the grid may have closed the first editor and opened another; what
    // counts is that an editor with the typed text is there.
    auto* kept = OpenEditor(grid);
    ASSERT_NE(kept, nullptr) << "the editor was closed";
    EXPECT_EQ(kept->text(), "abc");
    // Matters above all when another row was chosen: the grid has to come back from row 4 to the
    // refused cell.
    EXPECT_EQ(grid->currentIndex(), cell);
    EXPECT_EQ(QApplication::focusWidget(), kept);
    EXPECT_EQ(table().CellText(2, 0), "3");
    EXPECT_EQ(table().ChangeCount(), 0);

    // Corrected and Enter: taken, the editor closed.
    kept->setText("33");
    SendKey(kept, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(prompts.errors.size(), 1u);
    EXPECT_EQ(table().CellText(2, 0), "33");
    EXPECT_EQ(OpenEditor(grid), nullptr);

    // Refused again, then Esc: the cell as it was, the focus in the grid.
    TypeIntoCell(grid, cell, "x");
    editor = OpenEditor(grid);
    ASSERT_NE(editor, nullptr);
    editor->setFocus();
    SendKey(editor, Qt::Key_Return);
    QApplication::processEvents();
    ASSERT_EQ(prompts.errors.size(), 2u);
    // The pointer is renewed after each refusal for the same reason as before: the earlier editor
    // may no longer be the open one.
    editor = OpenEditor(grid);
    ASSERT_NE(editor, nullptr);
    SendKey(editor, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_EQ(OpenEditor(grid), nullptr);
    // Esc goes back to the last value that was taken, 33, and neither to the refused "x" nor to
    // the original 3.
    EXPECT_EQ(model().data(cell).toString(), "33");
    EXPECT_EQ(QApplication::focusWidget(), grid);
}

// Enter and Tab reach the editor as keys, whereas choosing another cell ends the edit from the
// grid's side. All three must lead to the same result.
INSTANTIATE_TEST_SUITE_P(
    Grid, RefusedEditTest,
    testing::Values(RefusedEditCase{"enter", [](TDBGrid*, QWidget* e) { SendKey(e, Qt::Key_Return); }},
                    RefusedEditCase{"tab", [](TDBGrid*, QWidget* e) { SendKey(e, Qt::Key_Tab); }},
                    RefusedEditCase{
                        "another_row_chosen",
                        [](TDBGrid* g, QWidget*) { g->setCurrentIndex(g->model()->index(4, 1)); }}),
    tabwell::test::CaseName());

// A column that cannot be edited (an expression's) says so, in a tool tip
// at the cell and on its title, when F2, a double click or typing asks for
// an editor; typing does not move to a row whose value starts so.
struct ReadOnlyCase {
    const char* name;
    // Asks for an editor as the operator would; the cell is passed along for the mouse, which
    // needs its position.
    std::function<void(TDBGrid*, const QModelIndex&)> ask;
};

class ReadOnlyColumnTest : public WindowDbTest, public testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyColumnTest, SaysSoAndStaysOnTheCell) {
    // NEXT_ID is computed, so it has no table column to write to. It is column 2, and its value in
    // the first row is 2.
    Open("SELECT PROD_ID, PD_NAME, PROD_ID + 1 AS NEXT_ID FROM PRODUCT ORDER BY PROD_ID");
    ASSERT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    TDBGrid* grid = form->DBGrid1;
    const QModelIndex cell = model().index(0, 2);
    grid->setCurrentIndex(cell);
    grid->setFocus();
    GetParam().ask(grid, cell);
    QApplication::processEvents();

    EXPECT_EQ(grid->LastNote(), "NEXT_ID is read-only: its values cannot be edited.");
    // The column title offers the same wording as its tool tip, so the two must be changed
    // together.
    EXPECT_EQ(model().headerData(2, Qt::Horizontal, Qt::ToolTipRole).toString(), grid->LastNote());
    EXPECT_EQ(OpenEditor(grid), nullptr);
    EXPECT_EQ(grid->currentIndex(), cell);
    EXPECT_TRUE(prompts.errors.empty());
    // An editable column has no such note.
    EXPECT_TRUE(model().headerData(1, Qt::Horizontal, Qt::ToolTipRole).isNull());
}

INSTANTIATE_TEST_SUITE_P(
    Grid, ReadOnlyColumnTest,
    testing::Values(ReadOnlyCase{"f2", [](TDBGrid* g, const QModelIndex&) { SendKey(g, Qt::Key_F2); }},
                    ReadOnlyCase{"digit_typed",
                                 [](TDBGrid* g, const QModelIndex&) {
                                     // NEXT_ID of the third row is 4.
                                     QKeyEvent press(QEvent::KeyPress, Qt::Key_4, Qt::NoModifier, "4");
                                     // Sent directly, since SendKey makes events without text and
                                     // a view's search by typing works on the text.
                                     QApplication::sendEvent(g, &press);
                                 }},
                    ReadOnlyCase{"double_click",
                                 [](TDBGrid* g, const QModelIndex& cell) {
                                     // visualRect is in viewport coordinates, so the mouse events
                                     // go to the viewport and not to the grid.
                                     const QPoint at = g->visualRect(cell).center();
                                     // A real double click begins with an ordinary click, so one
                                     // is sent first.
                                     QTest::mouseClick(g->viewport(), Qt::LeftButton, {}, at);
                                     QTest::mouseDClick(g->viewport(), Qt::LeftButton, {}, at);
                                 }}),
    tabwell::test::CaseName());

class GridShapeTest : public WindowTest {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        dbPath_ = dir_->file("shape.fdb");
        // NUMS holds the widest values of each type. Row 4 has the limits of the stored integers:
        // -21474836.48 is -2147483648 with two decimals. Row 5 has ten digits, more than
        // NUMERIC(9,2) declares, yet its scaled value still fits 32 bits. The lowest BIGINT is
        // written as a subtraction because its digits without the sign exceed the type. PICS has
        // BLOBs of 2345, 1 and 4567 bytes and one NULL.
        test::CreateDatabase(dbPath_, R"(
CREATE TABLE NUMS (
  N INTEGER NOT NULL PRIMARY KEY,
  S SMALLINT, I INTEGER, B BIGINT, F FLOAT, D DOUBLE PRECISION,
  P92 NUMERIC(9,2), P184 NUMERIC(18,4), P182 DECIMAL(18,2), P180 NUMERIC(18,0),
  DT DATE, TM TIME, TS TIMESTAMP, YN BOOLEAN,
  A_RATHER_LONG_COLUMN_TITLE SMALLINT, NAME VARCHAR(200), CODE CHAR(2));
INSERT INTO NUMS VALUES (1, -32768, -2147483648, -9223372036854775807 - 1, -1.2345678e-20,
  -1.2345678901234567e-100, -9999999.99, -99999999999999.9999, -9999999999999999.99,
  -999999999999999999, DATE '2888-12-28', TIME '23:58:58.8888', TIMESTAMP '2888-12-28 23:58:58.8888',
  FALSE, -1, 'x', 'AB');
INSERT INTO NUMS VALUES (2, 32767, 2147483647, 9223372036854775807, 0.1,
  -0.00012345678901234567, 2.5, 0.0001, 0.01, 1, DATE '1960-05-01', TIME '00:00:00',
  TIMESTAMP '1960-05-01 13:14:15.5', TRUE, 1, NULL, NULL);
INSERT INTO NUMS VALUES (3, 0, 0, 0, -3.4028234e38, -1.7976931348623157e308, 0, 0, 0, 0,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO NUMS (N, P92, P184, P182, P180) VALUES (4, -21474836.48, -922337203685477.5808,
  -92233720368547758.08, -9223372036854775807 - 1);
INSERT INTO NUMS (N, P92) VALUES (5, -10999999.99);
CREATE TABLE PICS (N INTEGER NOT NULL PRIMARY KEY, PHOTO BLOB SUB_TYPE BINARY, NOTE BLOB SUB_TYPE TEXT);
INSERT INTO PICS VALUES (1, )" + HexBytes(2345) +
                                          R"(, 'two thousand');
INSERT INTO PICS VALUES (2, )" + HexBytes(1) +
                                          R"(, 'one');
INSERT INTO PICS VALUES (3, NULL, 'none');
INSERT INTO PICS VALUES (4, )" + HexBytes(4567) +
                                          R"(, NULL);
)");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        test::WriteConnectionFile(*dir_, dbPath_, {"ServerCharSet=UTF8"});
        WindowTest::SetUp();
    }
    void Open(const QString& sql) {
        form->Memo1->setPlainText(sql);
        form->SpeedButton1->click();
        // A failure here ends Open but not the test that called it, which is why the width test
        // checks the row count before it measures.
        ASSERT_TRUE(prompts.errors.empty()) << prompts.errors.front();
    }
    TDataSetGridModel& model() { return *form->GridModel(); }

    static inline test::TempDir* dir_ = nullptr;
    static inline std::string dbPath_;
};

class ColumnWidthTest : public GridShapeTest, public testing::WithParamInterface<int> {};

TEST_P(ColumnWidthTest, NumbersDatesAndTitlesAreNeverCut) {
    // Both fonts are set before the open, so the widths measured below belong to columns that were
    // filled with these fonts in use.
    QFont font = form->DBGrid1->font();
    font.setPixelSize(GetParam());
    form->DBGrid1->setFont(font);
    form->DBGrid1->horizontalHeader()->setFont(font);
    Open("SELECT * FROM NUMS ORDER BY N");
    TDBGrid& grid = *form->DBGrid1;
    ASSERT_EQ(model().rowCount(), 5);
    // NAME is the last column but one, followed by CODE. A column added to the end of NUMS would
    // shift both this index and the `name + 1` used below.
    const int name = model().columnCount() - 2;
    for (int c = 0; c < model().columnCount(); ++c) {
        const QString title = model().headerData(c, Qt::Horizontal).toString();
        SCOPED_TRACE(title.toStdString());
        EXPECT_GE(grid.columnWidth(c), grid.horizontalHeader()->sectionSizeHint(c));
        if (c == name) continue; // text: sized by its length, cut past a limit
        for (int r = 0; r < model().rowCount(); ++r) {
            const QModelIndex cell = model().index(r, c);
            // The delegate cuts a text its cell cannot hold; the column's
            // width includes the grid line.
            EXPECT_LE(grid.sizeHintForIndex(cell).width() + 1, grid.columnWidth(c))
                << '"' << model().data(cell).toString().toStdString() << '"';
        }
    }
    // A text column: its declared length in digits of the font, up to a limit.
    EXPECT_LE(grid.columnWidth(name), 320);
    // Together with the upper bound this fixes the width: 200 digits of 2 pixels or more pass the
    // limit, so the column must be exactly 320 wide.
    EXPECT_GE(grid.columnWidth(name), std::min(320, 200 * grid.fontMetrics().horizontalAdvance('0')));
    EXPECT_GE(grid.columnWidth(name + 1), 2 * grid.fontMetrics().horizontalAdvance('0'));
}

INSTANTIATE_TEST_SUITE_P(FontSizes, ColumnWidthTest, testing::Values(11, 19),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "px";
                         });

TEST_F(GridShapeTest, BinaryValuesShowTheirSizeAndStayAsTheyAre) {
    Open("SELECT N, PHOTO, NOTE FROM PICS ORDER BY N");
    // A NULL BLOB shows nothing at all, which sets it apart from a BLOB of zero bytes.
    EXPECT_EQ(ColumnTexts(model(), 1),
              (QStringList{"(BLOB, 2,345 bytes)", "(BLOB, 1 byte)", "", "(BLOB, 4,567 bytes)"}));
    // Text BLOBs show their text.
    EXPECT_EQ(ColumnTexts(model(), 2), (QStringList{"two thousand", "one", "none", ""}));
    // The value itself is untouched: what snapshots and runs read.
    TClientDataSet& t = form->ClientDataSet1;
    EXPECT_EQ(t.CellText(0, 1).size(), 2345u);
    // Byte 1 of the generated pattern is 37 and byte 0 is NUL, so these two checks show that the
    // value was not cut at its first NUL.
    EXPECT_EQ(static_cast<unsigned char>(t.CellText(0, 1)[1]), 37u);
    EXPECT_EQ(t.CellText(0, 1)[0], '\0');
    // Shown by its size, so not edited in place.
    EXPECT_FALSE(model().flags(model().index(0, 1)) & Qt::ItemIsEditable);
    // setData is called directly, past the flags a view would respect, so the model itself has to
    // refuse. Otherwise the placeholder text could replace the picture.
    EXPECT_FALSE(model().setData(model().index(0, 1), "(BLOB, 2,345 bytes)"));
    EXPECT_TRUE(model().flags(model().index(0, 2)) & Qt::ItemIsEditable);
    EXPECT_EQ(t.CellText(0, 1).size(), 2345u);
    EXPECT_EQ(t.ChangeCount(), 0);
    // The placeholder fits its column.
    EXPECT_LE(form->DBGrid1->sizeHintForIndex(model().index(0, 1)).width() + 1,
              form->DBGrid1->columnWidth(1));

    // A new row above the others: the stored rows keep their own sizes.
    form->DBGrid1->setCurrentIndex(model().index(1, 0));
    SendKey(form->DBGrid1, Qt::Key_Insert);
    ASSERT_EQ(t.State(), DataSetState::Insert);
    // The new row at index 1 is empty and moves the stored rows down, so the one-byte BLOB is now
    // at index 2. The empty text at index 3 is the stored NULL. Looking sizes up by grid row
    // without allowing for the new one would show them one row off.
    EXPECT_EQ(ColumnTexts(model(), 1),
              (QStringList{"(BLOB, 2,345 bytes)", "", "(BLOB, 1 byte)", "", "(BLOB, 4,567 bytes)"}));
}

struct PlaceholderCase {
    size_t bytes;
    const char* text;
};

TEST(BinaryPlaceholder, GroupsThousandsAndCountsOneByte) {
    // The cases sit where the form changes: 1 is the one singular, 0 takes the plural, 999 and
    // 1000 lie on either side of the first comma, and 1234567 needs two.
    const PlaceholderCase cases[] = {{0, "(BLOB, 0 bytes)"},        {1, "(BLOB, 1 byte)"},
                                     {999, "(BLOB, 999 bytes)"},    {1000, "(BLOB, 1,000 bytes)"},
                                     {2345, "(BLOB, 2,345 bytes)"}, {1234567, "(BLOB, 1,234,567 bytes)"}};
    for (const auto& c : cases)
        EXPECT_EQ(BinaryPlaceholder(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

} // namespace
} // namespace tabwell
