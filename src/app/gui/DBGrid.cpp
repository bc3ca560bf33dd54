#include "app/gui/DBGrid.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <algorithm>

namespace tabwell {

namespace {

/// Characters a column is sized for, by field type, as wide as its usual text form.
int DisplayChars(const FieldDef& def) {
    switch (def.DataType) {
    case FieldType::String:
        return std::max(def.Size, 1);
    case FieldType::Smallint:
        return 6;
    case FieldType::Integer:
        return 11;
    case FieldType::LargeInt:
        return 15;
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::Float:
    case FieldType::Fixed:
    case FieldType::Decimal:
        return 10;
    case FieldType::TimeStamp:
        return 18;
    default:
        return 10;
    }
}

constexpr int kMaxColumnWidth = 320;

} // namespace

TDBGrid::TDBGrid(QWidget* parent) : QTableView(parent) {
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setSelectionMode(QAbstractItemView::SingleSelection);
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
    QFontMetrics fm(font());
    int digit = fm.horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < model_->columnCount(); ++c) {
        int width = horizontalHeader()->defaultSectionSize();
        if (ds && ds->Active() && c < static_cast<int>(ds->FieldDefs().size())) {
            const FieldDef& def = ds->FieldDefs()[static_cast<size_t>(c)];
            int title = fm.horizontalAdvance(model_->headerData(c, Qt::Horizontal).toString()) + 10;
            width = std::min(std::max(DisplayChars(def) * digit + 6, title), kMaxColumnWidth);
        }
        setColumnWidth(c, width);
    }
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
    if (following_ || !model_ || !current.isValid() || !run_) return;
    if (previous.isValid() && previous.row() == current.row()) return;
    run_([&] { model_->CursorToRow(current.row()); });
}

void TDBGrid::keyPressEvent(QKeyEvent* event) {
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
