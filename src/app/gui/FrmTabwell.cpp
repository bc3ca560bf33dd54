#include "app/gui/FrmTabwell.h"
#include "app/gui/Widgets.h"

#include <QFrame>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/Commands.h"
#include "app/gui/DBGrid.h"
#include "app/gui/DataSetGridModel.h"
#include "app/gui/QtPrompts.h"
#include "sync/gui/FrmUpdateSet.h"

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
    SQLConnection1.AfterConnect = [this] { SQLConnection1AfterConnect(); };
}

TFormTabwell::~TFormTabwell() {
    // The grid model observes a client table that is destroyed before the widgets.
    if (gridModel_) gridModel_->SetDataSet(nullptr);
    SQLConnection1.AfterConnect = nullptr;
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
    RunCommand([this] { OpenCommand(*this, MemoText()); });
}

void TFormTabwell::SpeedButton2Click() {
    RunCommand([this] { ExportCommand(*this, *prompts_, SaveDialog1.FileName); });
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
