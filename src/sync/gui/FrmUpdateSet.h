#pragma once
// The synchronisation dialog: the destination table, its key fields and the
// kind of run are chosen here, and "Begin" writes the loaded snapshot into
// that table while the progress bar and memo count the rows.
#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sync/core/SyncRun.h"
#include "sync/gui/DialogWidgets.h"

class QCheckBox;
class QFrame;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QThread;

namespace tabwell {

class Prompts;
class SyncWorker;
class TFormTabwell;
class TFormPushShops;

class TFormUpdateSet : public QDialog, public SyncUi {
    Q_OBJECT
public:
    /// A dialog whose run asks its questions and shows its messages through
    /// `prompts`, which must outlive the dialog.
    explicit TFormUpdateSet(Prompts& prompts);
    /// A dialog whose run shows real boxes over itself.
    TFormUpdateSet();
    ~TFormUpdateSet() override;

    QFrame* Panel1;
    TLabel* Label1;
    TComboBox* ComboBox1;
    QFrame* Panel2;
    TLabel* Label2;
    TComboBox* ComboBox2;
    QPushButton* Button1;
    QCheckBox* CheckBox1;
    TComboBox* ComboBox3;
    QCheckBox* CheckBox2;
    TComboBox* ComboBox4;
    QPlainTextEdit* Memo1;
    QCheckBox* CheckBox3;
    QProgressBar* ProgressBar1;

    // Handlers.
    void ComboBox1Change();
    void Button1Click();

    // The run on its own thread, and what the context menu of "Begin" offers.
    /// "Begin in batches of N rows...": the run with a transaction per `rows` rows.
    void BeginInBatches(int rows);
    /// "Preview...": the dry run of the choices, shown by ShowPreview.
    void Preview();
    /// Whether a run (or a preview) is working.
    bool Running() const { return worker_ != nullptr; }
    /// The context menu of "Begin": Preview..., Begin in batches of N rows....
    QMenu* MakeBeginMenu();
    /// Shows a preview's findings; by default the preview dialog, modally.
    std::function<void(const SyncResult&, const SyncOptions&)> ShowPreview;
    /// "Push to shops…" (Begin's menu, Ctrl+Shift+U): the loaded snapshot into
    /// this dialog's table at many shops, in a dialog of its own.
    void PushToShops();
    /// Shows that dialog (tests script it instead of a modal loop).
    std::function<void(TFormPushShops&)> ShowPushShops;
    /// Whether runs started here keep an undo journal (they do unless told otherwise).
    bool KeepJournal = true;
    /// The journal of the last run started here ("" before any).
    const std::string& Journal() const { return journal_; }

    /// The choices as the run reads them.
    SyncOptions Options() const;
    /// The memo's whole text, lines separated by "\n", in the system code page.
    std::string MemoText() const;

    // The run's progress as the dialog draws it (SyncUi). Its questions and
    // messages go through the prompts the dialog was given.
    void SetProgressMax(int max) override;
    int ProgressPosition() const override { return progressPos_; }
    void SetProgressPosition(int pos) override;
    void SetMemoText(const std::string& text) override;
    void AppendMemoLine(const std::string& line) override;

    int ProgressMax() const { return progressMax_; }

signals:
    /// A run started here has ended, its boxes shown.
    void RunEnded();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    /// The close button during a run asks whether to stop after the current row.
    void closeEvent(QCloseEvent* event) override;
    /// Keeps input from the dialog and the main window while a run works.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    enum class RunKind { Write, Preview };
    void startRun(SyncOptions options, RunKind kind);
    void runFinished();
    void showRunProgress(int pos, int max, const QString& memo);

    void build();
    void buildControls();
    void placeAligned();
    void showProgress();

    std::unique_ptr<Prompts> ownPrompts_;
    Prompts* prompts_;
    int progressMax_ = 100;
    int progressPos_ = 0;
    QThread* thread_ = nullptr;
    SyncWorker* worker_ = nullptr;
    RunKind kind_ = RunKind::Write;
    SyncOptions running_;
    std::string journal_;
    bool asking_ = false;     // the stop question is open
    bool endPending_ = false; // the run ended while it was
};

/// The newest synchronisation dialog; null before the first "update".
extern TFormUpdateSet* FormUpdateSet;

/// How "update" makes its dialog and shows it.
class UpdateSetPresenter {
public:
    virtual ~UpdateSetPresenter() = default;
    /// A new dialog in its design state, owned by the application.
    virtual TFormUpdateSet* Create() = 0;
    /// Shows the dialog once its table box is filled.
    virtual void Show(TFormUpdateSet& dialog) = 0;
};

/// The window's way: the run shows real boxes over the dialog, and the dialog
/// is shown modally, until it closes.
class ModalUpdateSet final : public UpdateSetPresenter {
public:
    TFormUpdateSet* Create() override;
    void Show(TFormUpdateSet& dialog) override;
};

/// "update": lists the database's tables (connecting first when needed),
/// creates a new dialog through `presenter`, names it in FormUpdateSet, fills
/// the table box and shows the dialog through `presenter`.
void OpenUpdateSet(TFormTabwell& owner, UpdateSetPresenter& presenter);

} // namespace tabwell
