#include "app/gui/DBGrid.h"
#include "app/gui/GridClipboard.h"
#include "app/gui/Widgets.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMetaProperty>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <algorithm>
#include <cstdint>
#include <limits>

namespace tabwell {

namespace {

int64_t PowerOf10(int n) {
    int64_t p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

/// The least value of a SMALLINT, INTEGER or BIGINT by its digits.
int64_t StorageMin(int digits) {
    return digits == 5    ? std::numeric_limits<int16_t>::min()
           : digits == 10 ? std::numeric_limits<int32_t>::min()
                          : std::numeric_limits<int64_t>::min();
}

/// A negative number of `digits` eights (at most 19): as wide as any value
/// of that many digits in most faces.
int64_t Eights(int digits) {
    int64_t v = 0;
    while (digits-- > 0)
        v = v * 10 + 8;
    return -v;
}

/// The digits a NUMERIC or DECIMAL of `precision` can take. Firebird keeps
/// one in a SMALLINT, INTEGER or BIGINT by its declared digits, and a value
/// may fill the whole of it: NUMERIC(9,2) holds -21474836.48, ten digits.
/// An unknown precision (0) may be any of them.
int StorageDigits(int precision) {
    if (precision > 0 && precision <= 4) return 5;
    if (precision > 0 && precision <= 9) return 10;
    return 19;
}

/// The widest texts the field's values can have, by its type, in the text
/// form the grid shows (so in the locale's separators and date forms). A
/// column as wide as the widest of them never cuts a value. Empty for text
/// fields, which are sized by their declared length instead.
QStringList WidestTexts(const FieldDef& def) {
    const FormatSettings& fs = CurrentFormatSettings();
    auto text = [&](const Variant& v) { return Decode(VariantToText(v, fs)); };
    // Every digit 8 and every date part two digits wide: the widest of its
    // length in most faces.
    const int32_t days[] = {EncodeDate(2888, 12, 28), EncodeDate(1888, 8, 8)};
    const uint32_t times[] = {EncodeTime(23, 58, 58, 8888), EncodeTime(11, 58, 58, 8888)};
    switch (def.DataType) {
    case FieldType::Smallint:
        return {text(Variant::FromInteger(-32768))};
    case FieldType::Integer:
        return {text(Variant::FromInteger(std::numeric_limits<int32_t>::min()))};
    case FieldType::LargeInt:
        return {text(Variant::FromLargeInt(std::numeric_limits<int64_t>::min()))};
    case FieldType::Float:
        // All significant digits, with the longest exponent and with the
        // leading zeros a small value is written with.
        return {text(Variant::FromFloat(-8.8888888888888888e-300)),
                text(Variant::FromFloat(-0.000088888888888888888)),
                text(Variant::FromFloat(-8888888888888888.8)),
                text(Variant::FromFloat(-8.8888888888888888e+300))};
    case FieldType::Fixed: {
        // Stored scaled by 10^4: the values of its storage, as far as the
        // scaled value holds them.
        const int up = 4 - std::clamp(def.Scale, 0, 4);
        const int digits = StorageDigits(def.Precision);
        if (digits + up > 18)
            return {text(Variant::FromCurrency(Eights(19))),
                    text(Variant::FromCurrency(std::numeric_limits<int64_t>::min()))};
        return {text(Variant::FromCurrency(Eights(digits) * PowerOf10(up))),
                text(Variant::FromCurrency(StorageMin(digits) * PowerOf10(up)))};
    }
    case FieldType::Decimal: {
        const int digits = StorageDigits(def.Precision);
        return {text(Variant::FromDecimal({Eights(digits), def.Scale})),
                text(Variant::FromDecimal({StorageMin(digits), def.Scale}))};
    }
    case FieldType::Date:
        return {text(Variant::FromDate(days[0])), text(Variant::FromDate(days[1]))};
    case FieldType::Time:
        return {text(Variant::FromTime(times[0])), text(Variant::FromTime(times[1]))};
    case FieldType::TimeStamp: {
        QStringList texts;
        for (int32_t d : days)
            for (uint32_t t : times)
                texts << text(Variant::FromTimeStamp({d, t}));
        return texts;
    }
    case FieldType::Boolean:
        return {text(Variant::FromBoolean(true)), text(Variant::FromBoolean(false))};
    case FieldType::Binary:
        // Values held in memory stay well below a gigabyte.
        return {BinaryPlaceholder(888'888'888)};
    default:
        return {};
    }
}

/// Characters a text column is sized for: its declared length; a text BLOB has none.
int TextChars(const FieldDef& def) {
    return def.DataType == FieldType::String ? std::max(def.Size, 1) : 10;
}

/// Text columns wider than this are cut, and show the rest when widened.
constexpr int kMaxTextColumnWidth = 320;

} // namespace

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectItems);
    // Ranges, whole rows (the row indicator) and Ctrl+A, to copy from.
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setTabKeyNavigation(true);
    QHeaderView* rows = verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(fontMetrics().height() + 6);
    rows->setFixedWidth(14);
    rows->setDefaultAlignment(Qt::AlignCenter);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
}

void TDBGrid::Attach(TDataSetGridModel* model, CommandRunner runner, Prompts* prompts) {
    model_ = model;
    run_ = std::move(runner);
    prompts_ = prompts;
    setModel(model);
    connect(model, &TDataSetGridModel::CursorRowChanged, this, &TDBGrid::followCursor);
    connect(model, &QAbstractItemModel::modelReset, this, &TDBGrid::sizeColumns);
    sizeColumns();
    followCursor(model->CursorRow());
}

void TDBGrid::sizeColumns() {
    if (!model_) return;
    TClientDataSet* ds = model_->DataSet();
    QHeaderView* titles = horizontalHeader();
    for (int c = 0; c < model_->columnCount(); ++c) {
        int width = titles->defaultSectionSize();
        if (ds && ds->Active() && c < static_cast<int>(ds->FieldDefs().size()))
            width =
                std::max(DisplayWidth(ds->FieldDefs()[static_cast<size_t>(c)]), titles->sectionSizeHint(c));
        setColumnWidth(c, width);
    }
}

int TDBGrid::CellWidth(const QString& text) const {
    // The cell's own measure, as its delegate lays it out (text margins
    // included), plus the grid line that the column's width includes.
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.features |= QStyleOptionViewItem::HasDisplay;
    option.text = text;
    const int line = showGrid() ? 1 : 0;
    return style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width() + line;
}

int TDBGrid::DisplayWidth(const FieldDef& def) const {
    const QStringList widest = WidestTexts(def);
    if (widest.isEmpty()) {
        const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
        return std::min(CellWidth(QString()) + TextChars(def) * digit, kMaxTextColumnWidth);
    }
    int width = 0;
    for (const QString& text : widest)
        width = std::max(width, CellWidth(text));
    return width;
}

void TDBGrid::followCursor(int row) {
    following_ = true;
    if (row < 0) {
        setCurrentIndex(QModelIndex());
    } else {
        int col = std::max(currentIndex().column(), 0);
        col = std::min(col, model_->columnCount() - 1);
        QModelIndex target = model_->index(row, col);
        if (target != currentIndex()) setCurrentIndex(target);
    }
    following_ = false;
}

void TDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    // The base commits and closes an open editor first, so a typed value
    // reaches the row before the row is left.
    QTableView::currentChanged(current, previous);
    if (kept_ && !restoring_ && previous.isValid() && current != previous) {
        // The table refused what was typed: the cell stays current, in edit.
        QPointer<QWidget> editor = kept_;
        restoring_ = true;
        setCurrentIndex(previous);
        restoring_ = false;
        if (editor) editor->setFocus();
        return;
    }
    if (following_ || !model_ || !current.isValid() || !run_) return;
    if (previous.isValid() && previous.row() == current.row()) return;
    run_([&] { model_->CursorToRow(current.row()); });
}

void TDBGrid::commitData(QWidget* editor) {
    if (committing_) return; // the error box's focus change, while the first commit runs
    // What was typed, by the editor's user property (a line edit's text).
    const QByteArray property = editor->metaObject()->userProperty().name();
    const QVariant typed = editor->property(property);
    committing_ = true;
    QTableView::commitData(editor);
    committing_ = false;
    kept_ = model_ && model_->TakeRefusal() ? editor : nullptr;
    // The refused row went back to what it held, and the view put that
    // into the editor too: the typed text goes back in.
    if (kept_) editor->setProperty(property, typed);
}

void TDBGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
    // A value the table refuses stays in its editor, as spreadsheets keep
    // it: the error box's own focus change, and then Enter or Tab, would
    // close the editor and lose the text (and leave the keyboard focus
    // wherever the window put it). Esc drops it.
    if (committing_) return;
    if (kept_ && editor == kept_) {
        if (hint != QAbstractItemDelegate::RevertModelCache) {
            editor->setFocus();
            return;
        }
        kept_ = nullptr;
    }
    QTableView::closeEditor(editor, hint);
}

bool TDBGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    if (QTableView::edit(index, trigger, event)) return true;
    // F2, a double click or typing on a cell that has no editor: say why,
    // rather than doing nothing (or moving to a row the typed text starts).
    const EditTriggers asked = DoubleClicked | EditKeyPressed | AnyKeyPressed;
    if (model_ && index.isValid() && (trigger & asked)) {
        const QString why = model_->NotEditableReason(index.column());
        if (!why.isEmpty()) {
            lastNote_ = why;
            const QRect cell = visualRect(index);
            QToolTip::showText(viewport()->mapToGlobal(cell.bottomLeft()), why, viewport(), cell);
        }
    }
    return false;
}

void TDBGrid::keyboardSearch(const QString&) {
    // Typing never jumps to another row: in a grid of data it starts an
    // edit, or tells why the cell has none (edit above).
}

void TDBGrid::CopySelection(bool titles) {
    if (!selectionModel()) return;
    const QString text = SelectionText(*selectionModel(), titles);
    if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

QMenu* TDBGrid::MakeContextMenu() {
    auto* menu = new QMenu(this);
    QAction* copy = menu->addAction(QStringLiteral("Copy"), this, [this] { CopySelection(false); });
    copy->setShortcut(QKeySequence::Copy);
    menu->addAction(QStringLiteral("Copy with titles"), this, [this] { CopySelection(true); });
    menu->addSeparator();
    menu->addAction(QString::fromUtf8("Revert an update..."), this, [this] { emit RevertRequested(); });
    return menu;
}

void TDBGrid::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = MakeContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        CopySelection(false);
        event->accept();
        return;
    }
    if (model_ && run_) {
        const auto mods = event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier);
        if (event->key() == Qt::Key_Insert && mods == Qt::NoModifier) {
            if (model_->Live()) run_([&] { model_->InsertRow(); });
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Delete && mods == Qt::ControlModifier) {
            if (model_->CanDelete() && prompts_) {
                run_([&] {
                    if (prompts_->Confirm("Delete record?")) model_->DeleteCurrent();
                });
            }
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Escape && mods == Qt::NoModifier && model_->Live()) {
            TClientDataSet* ds = model_->DataSet();
            if (ds->State() == DataSetState::Insert || ds->State() == DataSetState::Edit) {
                run_([&] { model_->CancelRow(); });
                event->accept();
                return;
            }
        }
    }
    QTableView::keyPressEvent(event);
}

} // namespace tabwell
