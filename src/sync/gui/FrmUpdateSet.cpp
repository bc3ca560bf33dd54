#include "sync/gui/FrmUpdateSet.h"
#include "app/gui/Widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QThread>
#include <algorithm>

#include "app/core/Prompts.h"
#include "app/gui/BoxSizes.h"
#include "app/gui/FrmTabwell.h"
#include "app/gui/QtPrompts.h"
#include "sync/gui/FrmPushShops.h"
#include "sync/gui/PreviewDialog.h"
#include "sync/gui/SyncWorker.h"

namespace tabwell {

TFormUpdateSet* FormUpdateSet = nullptr;

namespace {

// The window's designed sizes, in pixels at 96 pixels per inch.
constexpr QPoint kDesignedPosition(337, 313);
constexpr QSize kDialogClientSize(406, 228);
constexpr int kPanel1Height = 41;
constexpr int kPanel2Height = 104;
constexpr int kProgressHeight = 17;

template <class W> W* Place(W* widget, const char* name, QRect geometry) {
    widget->setObjectName(QLatin1String(name));
    widget->setGeometry(geometry);
    return widget;
}

template <class W> W* Place(W* widget, const char* name, QPoint corner) {
    widget->setObjectName(QLatin1String(name));
    widget->move(corner);
    return widget;
}

} // namespace

// ---------------------------------------------------------------- TFormUpdateSet

TFormUpdateSet::TFormUpdateSet(Prompts& prompts) : QDialog(nullptr), prompts_(&prompts) {
    build();
}

TFormUpdateSet::TFormUpdateSet()
    : QDialog(nullptr), ownPrompts_(std::make_unique<QtPrompts>(this)), prompts_(ownPrompts_.get()) {
    build();
}

void TFormUpdateSet::build() {
    setObjectName(QStringLiteral("FormUpdateSet"));
    setWindowTitle(QStringLiteral("FormUpdateSet"));
    // "MS Sans Serif" at 8 points (11 pixels at 96 dpi) has no counterpart
    // here; the nearest sans-serif face takes its place.
    QFont face(QStringLiteral("MS Sans Serif"));
    face.setStyleHint(QFont::SansSerif);
    face.setPixelSize(11);
    setFont(face);
    setAutoFillBackground(true);
    buildControls();
    // The designed screen position, not centred: a moved window keeps its place.
    resize(kDialogClientSize);
    move(kDesignedPosition);
    placeAligned();
    // A closed dialog only hides; the application owns it until the program ends.
    setAttribute(Qt::WA_QuitOnClose, false);
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &QObject::deleteLater);
}

TFormUpdateSet::~TFormUpdateSet() {
    if (thread_) {
        // The program ends during a run: the row being written is finished first.
        worker_->Stop();
        thread_->quit();
        thread_->wait();
        delete worker_;
        qApp->removeEventFilter(this);
    }
    // QDialog's destructor hides the dialog, which moves the focus out of a
    // combo box and lets it emit its change: by then this part of the object
    // is gone, so its controls must no longer reach its handlers.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
    if (FormUpdateSet == this) FormUpdateSet = nullptr;
}

void TFormUpdateSet::buildControls() {
    // Declaration order; the tab order is set below.
    Panel1 = MakePanel(this, "Panel1");
    // The labels are placed by their corner and take the size of their text.
    Label1 = Place(new TLabel(QStringLiteral("Table Select"), Panel1), "Label1", QPoint(16, 12));
    ComboBox1 = Place(new TComboBox(Panel1), "ComboBox1", {96, 8, 145, 21});
    Panel2 = MakePanel(this, "Panel2");
    Label2 = Place(new TLabel(QStringLiteral("Primkey Select"), Panel2), "Label2", QPoint(16, 12));
    ComboBox2 = Place(new TComboBox(Panel2), "ComboBox2", {96, 8, 145, 21});
    Button1 = Place(new QPushButton(QStringLiteral("Begin"), this), "Button1", {224, 155, 75, 25});
    CheckBox1 = Place(new QCheckBox(QStringLiteral("Double Key"), Panel2), "CheckBox1", {16, 37, 81, 17});
    ComboBox3 = Place(new TComboBox(Panel2), "ComboBox3", {96, 34, 145, 21});
    CheckBox2 = Place(new QCheckBox(QStringLiteral("Three Key"), Panel2), "CheckBox2", {16, 61, 81, 17});
    ComboBox4 = Place(new TComboBox(Panel2), "ComboBox4", {96, 58, 145, 21});
    Memo1 = Place(new QPlainTextEdit(this), "Memo1", {0, 145, 205, 58});
    CheckBox3 = Place(new QCheckBox(QString::fromUtf8("不比對"), Panel1), "CheckBox3", {264, 11, 97, 17});
    ProgressBar1 = Place(new QProgressBar(this), "ProgressBar1", {0, 211, 406, kProgressHeight});

    // Enter presses "Begin" only while it has the focus, and only through the
    // dialog's own key handling: the button is never the default.
    Button1->setAutoDefault(false);
    Button1->setDefault(false);

    Memo1->setPlainText(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);

    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);
    showProgress();

    // Panel1, Panel2, Button1, Memo1; inside the panels the boxes in their own order.
    setTabOrder(ComboBox1, CheckBox3);
    setTabOrder(CheckBox3, ComboBox2);
    setTabOrder(ComboBox2, CheckBox1);
    setTabOrder(CheckBox1, ComboBox3);
    setTabOrder(ComboBox3, CheckBox2);
    setTabOrder(CheckBox2, ComboBox4);
    setTabOrder(ComboBox4, Button1);
    setTabOrder(Button1, Memo1);

    connect(ComboBox1, &TComboBox::Change, this, &TFormUpdateSet::ComboBox1Change);
    connect(Button1, &QPushButton::clicked, this, &TFormUpdateSet::Button1Click);

    // What a run can do besides "Begin" is reached without changing the dialog.
    Button1->setToolTip(QString::fromUtf8(
        "Right-click for Preview... (what the run would write), Begin in batches of N rows... and Push to "
        "shops... (Ctrl+Shift+U)"));
    Button1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Button1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu* menu = MakeBeginMenu();
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(Button1->mapToGlobal(at));
    });
    auto* push = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+U")), this);
    connect(push, &QShortcut::activated, this, &TFormUpdateSet::PushToShops);
    ShowPreview = [this](const SyncResult& r, const SyncOptions& o) {
        TPreviewDialog preview(r, o.NoCompare, this);
        preview.exec();
    };
}

QMenu* TFormUpdateSet::MakeBeginMenu() {
    auto* menu = new QMenu(this);
    menu->addAction(QString::fromUtf8("Preview..."), this, &TFormUpdateSet::Preview);
    menu->addAction(QString::fromUtf8("Begin in batches of N rows..."), this, [this] {
        const std::optional<int> rows = AskNumber(this, QStringLiteral("Begin in batches"),
                                                  QStringLiteral("Rows per transaction:"), 100, 1, 1000000);
        if (rows) BeginInBatches(*rows);
    });
    auto* push = menu->addAction(QString::fromUtf8("Push to shops..."), this, &TFormUpdateSet::PushToShops);
    push->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+U")));
    return menu;
}

void TFormUpdateSet::placeAligned() {
    // The two panels keep to the top and the progress bar to the bottom,
    // across the whole width; the rest keeps its place.
    const int w = width();
    Panel1->setGeometry(0, 0, w, kPanel1Height);
    Panel2->setGeometry(0, kPanel1Height, w, kPanel2Height);
    ProgressBar1->setGeometry(0, height() - kProgressHeight, w, kProgressHeight);
}

void TFormUpdateSet::resizeEvent(QResizeEvent* event) {
    placeAligned();
    QDialog::resizeEvent(event);
}

void TFormUpdateSet::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        // There is no cancel button: Escape does not close the dialog.
        event->accept();
        return;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
            if (focusWidget() == Button1) Button1->click();
        }
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void TFormUpdateSet::ComboBox1Change() {
    if (!FormTabwell) return;
    FormTabwell->RunCommand([this] {
        std::vector<std::string> names;
        FormTabwell->SQLConnection1.GetFieldNames(ComboBox1->Text(), names);
        ComboBox2->SetItems(names);
        ComboBox3->SetItems(names);
        ComboBox4->SetItems(names);
    });
}

void TFormUpdateSet::Button1Click() {
    startRun(Options(), RunKind::Write);
}

void TFormUpdateSet::BeginInBatches(int rows) {
    SyncOptions o = Options();
    o.CommitEvery = std::max(1, rows);
    startRun(o, RunKind::Write);
}

void TFormUpdateSet::Preview() {
    SyncOptions o = Options();
    o.DryRun = true;
    o.DifferencesKept = kPreviewDifferences;
    startRun(o, RunKind::Preview);
}

void TFormUpdateSet::startRun(SyncOptions options, RunKind kind) {
    if (!FormTabwell || worker_) return;
    // Every run that writes keeps a journal it can be undone from.
    if (kind == RunKind::Write && KeepJournal) {
        FormTabwell->RunCommand([&] { options.UndoFile = NewJournalFile(options.Table); });
    }
    if (kind == RunKind::Write) journal_ = options.UndoFile;
    kind_ = kind;
    running_ = options;
    worker_ = new SyncWorker(*FormTabwell, options, *prompts_, this, progressPos_, progressMax_, MemoText());
    thread_ = new QThread(this);
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::started, worker_, &SyncWorker::Run);
    // A preview leaves the dialog's displays as they are: a run after it starts where they stand.
    if (kind == RunKind::Write)
        connect(worker_, &SyncWorker::Progress, this, &TFormUpdateSet::showRunProgress);
    connect(worker_, &SyncWorker::Finished, this, &TFormUpdateSet::runFinished, Qt::QueuedConnection);
    // The run owns the tables until it ends: the grid shows a picture of itself.
    FormTabwell->FreezeGrid();
    qApp->installEventFilter(this);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    thread_->start();
}

void TFormUpdateSet::showRunProgress(int pos, int max, const QString& memo) {
    progressMax_ = max;
    progressPos_ = pos;
    // The run works on its own thread and this one is free: the bar and the
    // memo are painted with the next frame, together, rather than each at once.
    ProgressBar1->setRange(0, progressMax_ > 0 ? progressMax_ : 1);
    ProgressBar1->setValue(progressPos_);
    if (Memo1->toPlainText() != memo) Memo1->setPlainText(memo);
}

void TFormUpdateSet::runFinished() {
    if (!worker_) return;
    if (asking_) {
        // The stop question is still open; the end is shown once it closes.
        endPending_ = true;
        return;
    }
    thread_->quit();
    thread_->wait();
    std::unique_ptr<SyncWorker> worker(worker_);
    worker_ = nullptr;
    delete thread_;
    thread_ = nullptr;
    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
    if (kind_ == RunKind::Write)
        showRunProgress(worker->Position(), worker->Maximum(), Decode(worker->Memo()));
    if (FormTabwell) {
        FormTabwell->ThawGrid();
        FormTabwell->RunCommand([&] {
            if (worker->Error()) std::rethrow_exception(worker->Error());
            const SyncResult& r = worker->Result();
            if (kind_ == RunKind::Preview) {
                if (r.Reached && ShowPreview) ShowPreview(r, running_);
                return;
            }
            // A run that went through the snapshot, or was stopped, closes the
            // dialog once its closing box is answered.
            if (worker->FinalMessage().empty()) return;
            ShowRunOutcome(*prompts_, *FormTabwell, r, worker->FinalMessage(), journal_);
            accept();
        });
    }
    emit RunEnded();
}

void TFormUpdateSet::closeEvent(QCloseEvent* event) {
    if (!worker_) {
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    if (asking_ || kind_ != RunKind::Write) return;
    asking_ = true;
    const bool stop = prompts_->Confirm("Stop the update after the current row?");
    asking_ = false;
    if (stop && worker_) worker_->Stop();
    if (endPending_) {
        endPending_ = false;
        runFinished();
    }
}

bool TFormUpdateSet::eventFilter(QObject* watched, QEvent* event) {
    if (worker_ && watched->isWidgetType()) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ContextMenu:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride: {
            // The run's own boxes (the stop question) are other windows and take input.
            const QWidget* window = static_cast<QWidget*>(watched)->window();
            if (window == this || window == FormTabwell) return true;
            break;
        }
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TFormUpdateSet::PushToShops() {
    if (!FormTabwell || worker_) return;
    const SyncOptions s = Options();
    PushOptions o;
    o.Table = s.Table;
    o.NoCompare = s.NoCompare;
    if (!s.NoCompare) {
        o.Keys = {s.Key1};
        if (s.DoubleKey || s.ThreeKey) o.Keys.push_back(s.Key2);
        if (s.ThreeKey) o.Keys.push_back(s.Key3);
        o.Keys.erase(std::remove(o.Keys.begin(), o.Keys.end(), std::string()), o.Keys.end());
    }
    TFormPushShops dialog(FormTabwell->ClientDataSet2, o, *prompts_, this);
    if (ShowPushShops)
        ShowPushShops(dialog);
    else
        dialog.exec();
}

SyncOptions TFormUpdateSet::Options() const {
    SyncOptions o;
    o.Table = ComboBox1->Text();
    o.Key1 = ComboBox2->Text();
    o.Key2 = ComboBox3->Text();
    o.Key3 = ComboBox4->Text();
    o.DoubleKey = CheckBox1->isChecked();
    o.ThreeKey = CheckBox2->isChecked();
    o.NoCompare = CheckBox3->isChecked();
    return o;
}

std::string TFormUpdateSet::MemoText() const {
    return Encode(Memo1->toPlainText());
}

void TFormUpdateSet::SetProgressMax(int max) {
    progressMax_ = std::max(0, max);
    // As with any range control, the position moves into the new range.
    progressPos_ = std::min(progressPos_, progressMax_);
    showProgress();
}

void TFormUpdateSet::SetProgressPosition(int pos) {
    progressPos_ = std::clamp(pos, 0, progressMax_);
    showProgress();
}

void TFormUpdateSet::showProgress() {
    // A range of 0 to 0 would turn the bar into a busy indicator; an empty
    // range shows as an empty bar instead.
    ProgressBar1->setRange(0, progressMax_ > 0 ? progressMax_ : 1);
    ProgressBar1->setValue(progressPos_);
    // The run holds the thread: the bar shows its new position now or not at all.
    ProgressBar1->repaint();
}

void TFormUpdateSet::SetMemoText(const std::string& text) {
    Memo1->setPlainText(Decode(text));
    Memo1->repaint();
}

void TFormUpdateSet::AppendMemoLine(const std::string& line) {
    // The line becomes the new last line: after a line break unless the memo
    // is empty or already ends with one.
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    const QString text = Memo1->toPlainText();
    if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) cursor.insertBlock();
    cursor.insertText(Decode(line));
}

// ---------------------------------------------------------------- opening

TFormUpdateSet* ModalUpdateSet::Create() {
    return new TFormUpdateSet();
}

void ModalUpdateSet::Show(TFormUpdateSet& dialog) {
    dialog.exec();
}

void OpenUpdateSet(TFormTabwell& owner, UpdateSetPresenter& presenter) {
    // The table names first: when the connection cannot be opened, no dialog exists.
    std::vector<std::string> names;
    owner.SQLConnection1.GetTableNames(names);
    TFormUpdateSet* dialog = presenter.Create();
    FormUpdateSet = dialog;
    dialog->ComboBox1->SetItems(names);
    names.clear();
    names.shrink_to_fit();
    presenter.Show(*dialog);
}

} // namespace tabwell
