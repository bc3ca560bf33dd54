#pragma once
// The main window: the SQL memo, the button row, the data grid, and every
// data-access component of the program.
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/Prompts.h"
#include "firebird/Components.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QShortcut;
class QToolButton;

namespace tabwell {

class TDBGrid;
class TDataSetGridModel;

/// A file dialog as the commands use it: the name last chosen in it.
struct TFileDialog {
    std::string FileName;
};

class TFormTabwell;

/// What "update" does with the window: lists the tables and shows the
/// synchronisation dialog.
using UpdateSetOpener = std::function<void(TFormTabwell&)>;

class TFormTabwell : public QWidget, public TabwellComponents {
    Q_OBJECT
public:
    /// `prompts` answers the commands' dialogs and shows their boxes; without
    /// one the window uses real dialogs. `openUpdateSet` is what "update"
    /// does; without one it opens the real dialog modally (OpenUpdateSet).
    explicit TFormTabwell(Prompts* prompts = nullptr, UpdateSetOpener openUpdateSet = nullptr,
                          QWidget* parent = nullptr);
    ~TFormTabwell() override;

    QFrame* Panel1;
    QFrame* Panel2;
    QFrame* Panel3;
    QPlainTextEdit* Memo1;
    QFrame* Panel4;
    QFrame* Panel5;
    QToolButton* SpeedButton1;
    TDBGrid* DBGrid1;
    QToolButton* SpeedButton2;
    TFileDialog SaveDialog1;
    QToolButton* SpeedButton3;
    TFileDialog OpenDialog1;
    QToolButton* SpeedButton4;
    QToolButton* SpeedButton5;
    QToolButton* SpeedButton6;

    TDataSetGridModel* GridModel() const { return gridModel_; }
    /// The memo's whole text, lines separated by "\n", in the system code page.
    std::string MemoText() const;

    /// Runs one command or grid operation: a failure ends it and is shown in
    /// the default error box, then the grid shows the data source it is bound to.
    void RunCommand(const std::function<void()>& command);

    // Handlers, one per event.
    void SpeedButton1Click();
    void SpeedButton2Click();
    void SpeedButton3Click();
    void SpeedButton4Click();
    void SQLConnection1AfterConnect();
    void SpeedButton5Click();
    void SpeedButton6Click();

    // Keyboard and menus.
    /// "Revert an update...": a journal chosen in the journal folder, the table put back from it.
    void RevertUpdate();
    /// F1: the shortcuts and the command line's commands.
    void ShowHelp();
    /// The text of the help box, its columns aligned by spaces.
    static std::string HelpText();
    /// The help box as it is shown: the same rows as a table (UTF-8 HTML).
    static std::string HelpHtml();
    /// The window's shortcuts, by their key sequence ("F5", "Ctrl+E", ...).
    QShortcut* Shortcut(const QString& keys) const;
    /// Rows of the grid's table edited and not exported since.
    int UnsavedEdits() const;

    /// While a run works on another thread: the grid shows a still picture
    /// of itself and reads nothing of the tables the run changes.
    void FreezeGrid();
    /// The grid reads its table again.
    void ThawGrid();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    void buildShortcuts();
    /// Rebinds the grid when its data source changed and puts it on the cursor.
    void syncGrid();

    std::unique_ptr<Prompts> ownPrompts_;
    Prompts* prompts_;
    UpdateSetOpener openUpdateSet_;
    TDataSetGridModel* gridModel_ = nullptr;
    bool placed_ = false;
    std::vector<QShortcut*> shortcuts_;
    QLabel* frozen_ = nullptr;
    /// ClientDataSet1's change log as the last export saved it.
    std::vector<ChangeLogEntry> exportedChanges_;
};

/// The main window, set while the window exists.
extern TFormTabwell* FormTabwell;

} // namespace tabwell
