#include "app/gui/FrmTabwell.h"
#include "app/gui/Widgets.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShortcut>
#include <QThread>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/Commands.h"
#include "app/gui/DBGrid.h"
#include "app/gui/DataSetGridModel.h"
#include "app/gui/QtPrompts.h"
#include "sync/gui/FrmUpdateSet.h"
#include "sync/gui/SyncWorker.h"

namespace tabwell {

TFormTabwell* FormTabwell = nullptr;

namespace {

// The window's designed sizes, in pixels at 96 pixels per inch.
constexpr QSize kOuterSize(696, 480);
constexpr QSize kWindowClientSize(680, 444);

QVBoxLayout* StackIn(QWidget* parent) {
    auto* layout = new QVBoxLayout(parent);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

QToolButton* MakeSpeedButton(QWidget* parent, const char* name, const QString& caption, QRect geometry) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setText(caption);
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    // Placed, not laid out: the buttons keep their places when the window is resized.
    button->setGeometry(geometry);
    return button;
}

} // namespace

TFormTabwell::TFormTabwell(Prompts* prompts, UpdateSetOpener openUpdateSet, QWidget* parent)
    : QWidget(parent), prompts_(prompts), openUpdateSet_(std::move(openUpdateSet)) {
    if (!prompts_) {
        ownPrompts_ = std::make_unique<QtPrompts>(this);
        prompts_ = ownPrompts_.get();
    }
    if (!openUpdateSet_) {
        openUpdateSet_ = [](TFormTabwell& window) {
            ModalUpdateSet modal;
            OpenUpdateSet(window, modal);
        };
    }
    setObjectName(QStringLiteral("FormTabwell"));
    setWindowTitle(QStringLiteral("FormTabwell"));
    // "MS Sans Serif" at 8 points (11 pixels at 96 dpi) has no counterpart
    // here; the nearest sans-serif face takes its place.
    QFont face(QStringLiteral("MS Sans Serif"));
    face.setStyleHint(QFont::SansSerif);
    face.setPixelSize(11);
    setFont(face);
    buildControls();
    resize(kWindowClientSize);
    // A run on its own thread may open the connection; the caption is set on the GUI thread.
    SQLConnection1.AfterConnect = [this] {
        if (QThread::currentThread() == thread())
            SQLConnection1AfterConnect();
        else
            QMetaObject::invokeMethod(
                this, [this] { SQLConnection1AfterConnect(); }, Qt::QueuedConnection);
    };
    // The connection's warnings (a connections file others may read, texts the
    // locale cannot show) reach the operator in a box, not on a stderr nobody
    // reads; a run on its own thread posts them to the GUI thread.
    SQLConnection1.OnWarning = [this](const std::string& w) {
        QMetaObject::invokeMethod(
            this, [this, w] { prompts_->ShowWarning(w); }, Qt::QueuedConnection);
    };
    buildShortcuts();
}

TFormTabwell::~TFormTabwell() {
    // The grid model observes a client table that is destroyed before the widgets.
    if (gridModel_) gridModel_->SetDataSet(nullptr);
    SQLConnection1.AfterConnect = nullptr;
    SQLConnection1.OnWarning = nullptr;
    if (FormTabwell == this) FormTabwell = nullptr;
}

void TFormTabwell::buildControls() {
    // Creation order is the tab order: top strip, bottom strip, middle;
    // inside the middle the memo, then the grid.
    Panel1 = MakePanel(this, "Panel1");
    Panel2 = MakePanel(this, "Panel2");
    Panel3 = MakePanel(this, "Panel3");

    auto* window = StackIn(this);
    Panel1->setFixedHeight(25);
    Panel2->setFixedHeight(41);
    window->addWidget(Panel1);
    window->addWidget(Panel3, 1);
    window->addWidget(Panel2);

    Memo1 = new QPlainTextEdit(Panel3);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setFixedHeight(128);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->setPlainText(QStringLiteral("SELECT * FROM PRODUCT \nWHERE PD_ITEMID LIKE  '01%'"));

    Panel4 = MakePanel(Panel3, "Panel4");
    auto* middle = StackIn(Panel3);
    middle->addWidget(Memo1);
    middle->addWidget(Panel4, 1);

    Panel5 = MakePanel(Panel4, "Panel5");
    Panel5->setFixedHeight(41);
    DBGrid1 = new TDBGrid(Panel4);
    DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
    auto* gridArea = StackIn(Panel4);
    gridArea->addWidget(Panel5);
    gridArea->addWidget(DBGrid1, 1);

    SpeedButton1 = MakeSpeedButton(Panel5, "SpeedButton1", QStringLiteral("open"), {3, 5, 55, 31});
    SpeedButton2 = MakeSpeedButton(Panel5, "SpeedButton2", QStringLiteral("Export"), {57, 5, 55, 31});
    SpeedButton3 = MakeSpeedButton(Panel5, "SpeedButton3", QStringLiteral("Import"), {503, 5, 57, 31});
    SpeedButton4 = MakeSpeedButton(Panel5, "SpeedButton4", QStringLiteral("update"), {559, 5, 58, 31});
    SpeedButton5 = MakeSpeedButton(Panel5, "SpeedButton5", QStringLiteral("Excel"), {112, 5, 60, 31});
    SpeedButton6 = MakeSpeedButton(Panel2, "SpeedButton6", QString::fromUtf8("花商"), {16, 8, 49, 22});

    gridModel_ = new TDataSetGridModel([this](const std::function<void()>& op) { RunCommand(op); }, this);
    gridModel_->SetDataSet(GridDataSource ? GridDataSource->DataSet : nullptr);
    DBGrid1->Attach(
        gridModel_, [this](const std::function<void()>& op) { RunCommand(op); }, prompts_);
    setTabOrder(Memo1, DBGrid1);

    connect(SpeedButton1, &QToolButton::clicked, this, &TFormTabwell::SpeedButton1Click);
    connect(SpeedButton2, &QToolButton::clicked, this, &TFormTabwell::SpeedButton2Click);
    connect(SpeedButton3, &QToolButton::clicked, this, &TFormTabwell::SpeedButton3Click);
    connect(SpeedButton4, &QToolButton::clicked, this, &TFormTabwell::SpeedButton4Click);
    connect(SpeedButton5, &QToolButton::clicked, this, &TFormTabwell::SpeedButton5Click);
    connect(SpeedButton6, &QToolButton::clicked, this, &TFormTabwell::SpeedButton6Click);
}

namespace {

struct ShortcutDef {
    const char* keys;
    void (TFormTabwell::*command)();
    const char* what;
};

// One table for the shortcuts and the help box.
const ShortcutDef kShortcuts[] = {
    {"F5", &TFormTabwell::SpeedButton1Click, "open"},
    {"Ctrl+Return", &TFormTabwell::SpeedButton1Click, "open"},
    {"Ctrl+E", &TFormTabwell::SpeedButton2Click, "Export"},
    {"Ctrl+I", &TFormTabwell::SpeedButton3Click, "Import"},
    {"Ctrl+U", &TFormTabwell::SpeedButton4Click, "update"},
    {"Ctrl+L", &TFormTabwell::SpeedButton5Click, "Excel"},
    {"Ctrl+Shift+Z", &TFormTabwell::RevertUpdate, "Revert an update..."},
    {"F1", &TFormTabwell::ShowHelp, "this help"},
};

} // namespace

void TFormTabwell::buildShortcuts() {
    for (const ShortcutDef& d : kShortcuts) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(d.keys)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, d.command);
        shortcuts_.push_back(shortcut);
    }
    // The memo would take some of these keys for itself (Ctrl+Shift+Z is its
    // redo, Ctrl+U its delete-line); the window's commands come first.
    Memo1->installEventFilter(this);
    connect(DBGrid1, &TDBGrid::RevertRequested, this, &TFormTabwell::RevertUpdate);
}

QShortcut* TFormTabwell::Shortcut(const QString& keys) const {
    const QKeySequence wanted(keys);
    for (QShortcut* s : shortcuts_)
        if (s->key() == wanted) return s;
    return nullptr;
}

bool TFormTabwell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == Memo1 && event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QKeySequence pressed(key->keyCombination());
        for (QShortcut* s : shortcuts_) {
            if (s->key() == pressed) {
                // Not taken by the memo: the shortcut fires.
                event->ignore();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

namespace {

// The help box's two columns: what to press, and what it does.
struct HelpRow {
    std::string keys, what;
};

std::vector<HelpRow> HelpShortcuts() {
    std::vector<HelpRow> rows;
    for (const ShortcutDef& d : kShortcuts)
        rows.push_back({d.keys, d.what});
    rows.push_back({"Ctrl+C (grid)", "copy the selected cells"});
    rows.push_back({"right button on the grid", "Copy, Copy with titles, Revert an update..."});
    rows.push_back({"right button on Begin", "Preview..., Begin in batches of N rows..., Push to shops..."});
    return rows;
}

const char* const kHelpCommands[] = {
    "tabwell query SQL",
    "tabwell export SQL FILE",
    "tabwell import FILE",
    "tabwell sync FILE --table T [--key K]... [--no-compare] [--yes] [--dry-run]",
    "    [--rejects FILE] [--undo FILE] [--commit-every N]",
    "tabwell revert FILE",
    "tabwell xls (--sql SQL | --snapshot FILE) OUT",
    "tabwell discount FILE",
    "tabwell --help, tabwell --version",
};

constexpr const char* kHelpShortcutsTitle = "Shortcuts:";
constexpr const char* kHelpCommandsTitle = "The same work without the window:";

QString Html(const std::string& text) {
    return QString::fromUtf8(text).toHtmlEscaped();
}

} // namespace

std::string TFormTabwell::HelpText() {
    // Plain text for the boxes that show no table: the keys padded to one
    // width, in characters, so that the second column starts in one place.
    const std::vector<HelpRow> rows = HelpShortcuts();
    qsizetype width = 0;
    for (const HelpRow& r : rows)
        width = std::max(width, QString::fromUtf8(r.keys).size());
    std::string text = std::string(kHelpShortcutsTitle) + "\n";
    for (const HelpRow& r : rows) {
        const QString keys = QString::fromUtf8(r.keys);
        text +=
            "  " + r.keys + std::string(static_cast<size_t>(width - keys.size() + 2), ' ') + r.what + "\n";
    }
    text += std::string("\n") + kHelpCommandsTitle + "\n";
    for (size_t i = 0; i < std::size(kHelpCommands); ++i)
        text += std::string(i ? "\n" : "") + "  " + kHelpCommands[i];
    return text;
}

std::string TFormTabwell::HelpHtml() {
    // A table, not tabs: a tab stops at the next multiple of its width, and a
    // key as long as "Ctrl+Return" or "Ctrl+Shift+Z" reaches or passes one.
    QString html = QStringLiteral("<p><b>") + Html(kHelpShortcutsTitle) +
                   QStringLiteral("</b></p><table cellspacing=\"0\" cellpadding=\"2\">");
    for (const HelpRow& r : HelpShortcuts())
        html += QStringLiteral("<tr><td style=\"white-space:pre; padding-right:16px\">") + Html(r.keys) +
                QStringLiteral("</td><td>") + Html(r.what) + QStringLiteral("</td></tr>");
    html += QStringLiteral("</table><p><b>") + Html(kHelpCommandsTitle) + QStringLiteral("</b></p><pre>");
    for (size_t i = 0; i < std::size(kHelpCommands); ++i)
        html += (i ? QStringLiteral("\n") : QString()) + Html(kHelpCommands[i]);
    html += QStringLiteral("</pre>");
    return html.toStdString();
}

void TFormTabwell::ShowHelp() {
    MessageBoxSpec box;
    box.Text = HelpText();
    box.Html = HelpHtml();
    prompts_->ShowMessageBox(box);
}

void TFormTabwell::RevertUpdate() {
    RunCommand([this] { RevertFromJournal(*prompts_, *this); });
}

int TFormTabwell::UnsavedEdits() const {
    const TClientDataSet* shown = GridDataSource ? GridDataSource->DataSet : nullptr;
    if (!shown || !shown->Active()) return 0;
    const auto& log = shown->ChangeLog();
    int edits = static_cast<int>(log.size());
    // A row still being typed into counts too, unless it is one already logged.
    if (shown->State() == DataSetState::Insert) ++edits;
    if (shown->State() == DataSetState::Edit && edits == 0) ++edits;
    if (shown != &ClientDataSet1 || log.size() != exportedChanges_.size() ||
        shown->State() != DataSetState::Browse)
        return edits;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].kind != exportedChanges_[i].kind || log[i].newRow != exportedChanges_[i].newRow)
            return edits;
    return 0; // all of it in the last exported file
}

void TFormTabwell::closeEvent(QCloseEvent* event) {
    const int edits = UnsavedEdits();
    if (edits > 0 && !prompts_->Confirm("Discard " + std::to_string(edits) +
                                        (edits == 1 ? " edited row?" : " edited rows?"))) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void TFormTabwell::FreezeGrid() {
    if (frozen_) return;
    frozen_ = new QLabel(DBGrid1->parentWidget());
    frozen_->setObjectName(QStringLiteral("FrozenGrid"));
    frozen_->setPixmap(DBGrid1->grab());
    frozen_->setGeometry(DBGrid1->geometry());
    frozen_->show();
    frozen_->raise();
    gridModel_->SetDataSet(nullptr);
}

void TFormTabwell::ThawGrid() {
    if (!frozen_) return;
    delete frozen_;
    frozen_ = nullptr;
    syncGrid();
}

void TFormTabwell::showEvent(QShowEvent* event) {
    if (!placed_) {
        // Centred once, on the screen it opens on, by its designed outer size.
        placed_ = true;
        QScreen* where = screen() ? screen() : QGuiApplication::primaryScreen();
        if (where) {
            QRect outer(QPoint(0, 0), kOuterSize);
            outer.moveCenter(where->availableGeometry().center());
            move(outer.topLeft());
        }
    }
    QWidget::showEvent(event);
}

std::string TFormTabwell::MemoText() const {
    return Memo1->toPlainText().toLocal8Bit().toStdString();
}

void TFormTabwell::RunCommand(const std::function<void()>& command) {
    std::string error;
    bool failed = false;
    try {
        command();
    } catch (const std::exception& e) {
        failed = true;
        error = e.what();
    }
    syncGrid();
    if (failed) prompts_->ShowError(error);
}

void TFormTabwell::syncGrid() {
    TClientDataSet* shown = GridDataSource ? GridDataSource->DataSet : nullptr;
    if (gridModel_->DataSet() != shown)
        gridModel_->SetDataSet(shown);
    else
        gridModel_->SyncCursor();
}

void TFormTabwell::SpeedButton1Click() {
    RunCommand([this] {
        exportedChanges_.clear();
        OpenCommand(*this, MemoText());
    });
}

void TFormTabwell::SpeedButton2Click() {
    RunCommand([this] {
        if (ExportCommand(*this, *prompts_, SaveDialog1.FileName))
            exportedChanges_ = ClientDataSet1.ChangeLog();
    });
}

void TFormTabwell::SpeedButton3Click() {
    RunCommand([this] { ImportCommand(*this, *prompts_, OpenDialog1.FileName); });
}

void TFormTabwell::SpeedButton4Click() {
    RunCommand([this] { openUpdateSet_(*this); });
}

void TFormTabwell::SQLConnection1AfterConnect() {
    const std::string caption = CaptionAfterConnect(*this);
    setWindowTitle(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size())));
}

void TFormTabwell::SpeedButton5Click() {
    RunCommand([this] { ExcelCommand(*this, *prompts_, SaveDialog1.FileName); });
}

void TFormTabwell::SpeedButton6Click() {
    RunCommand([this] { DiscountCommand(*this); });
}

} // namespace tabwell
