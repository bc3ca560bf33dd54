#include "app/gui/DataSetGridModel.h"
#include "app/gui/Widgets.h"

#include <QMetaObject>
#include <algorithm>
#include <utility>

namespace tabwell {

namespace {

bool IsNumeric(FieldType t) {
    switch (t) {
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::LargeInt:
    case FieldType::Float:
    case FieldType::Fixed:
    case FieldType::Decimal:
        return true;
    default:
        return false;
    }
}

} // namespace

QString BinaryPlaceholder(size_t bytes) {
    // Grouped by thousands whatever the locale: the size is read at a glance,
    // not parsed.
    QString digits = QString::number(static_cast<qulonglong>(bytes));
    for (qsizetype at = digits.size() - 3; at > 0; at -= 3)
        digits.insert(at, QLatin1Char(','));
    const QString unit = bytes == 1 ? QStringLiteral("byte") : QStringLiteral("bytes");
    return QStringLiteral("(BLOB, %1 %2)").arg(digits, unit);
}

TDataSetGridModel::TDataSetGridModel(CommandRunner runner, QObject* parent)
    : QAbstractTableModel(parent), run_(std::move(runner)) {}

TDataSetGridModel::~TDataSetGridModel() {
    if (ds_) ds_->RemoveObserver(this);
}

void TDataSetGridModel::SetDataSet(TClientDataSet* ds) {
    if (ds == ds_) return;
    if (ds_) ds_->RemoveObserver(this);
    ds_ = ds;
    if (ds_) ds_->AddObserver(this);
    reset();
}

bool TDataSetGridModel::Live() const {
    return ds_ && ds_->Active() && !ds_->ControlsDisabled();
}

TDataSetGridModel::Shape TDataSetGridModel::currentShape() const {
    Shape s;
    if (!ds_ || !ds_->Active()) return s;
    s.cols = ds_->FieldCount();
    s.pending = ds_->InsertPending();
    s.rows = static_cast<int>(ds_->Rows().size()) + (s.pending ? 1 : 0);
    if (s.pending) s.pendingRow = static_cast<int>(std::min<size_t>(ds_->RecNo(), ds_->Rows().size()));
    return s;
}

int TDataSetGridModel::CursorRow() const {
    if (!ds_ || !ds_->Active() || shape_.rows == 0) return -1;
    return std::min(static_cast<int>(ds_->RecNo()), shape_.rows - 1);
}

std::string TDataSetGridModel::cellText(int row, int col) const {
    if (!ds_ || !ds_->Active() || row < 0 || col < 0 || col >= ds_->FieldCount()) return {};
    // The table numbers rows as the grid does, the unposted row included, and
    // answers past its end with "" (the shape a suspended view knows may be stale).
    return ds_->CellText(static_cast<size_t>(row), static_cast<size_t>(col));
}

bool TDataSetGridModel::isBinary(int col) const {
    return ds_ && ds_->Active() && col >= 0 && col < static_cast<int>(ds_->FieldDefs().size()) &&
           ds_->FieldDefs()[static_cast<size_t>(col)].DataType == FieldType::Binary;
}

QString TDataSetGridModel::displayText(int row, int col) const {
    if (!isBinary(col)) return Decode(cellText(row, col));
    // Raw bytes mean nothing on screen (and may hold NULs); the size tells
    // the operator what is there. The value itself stays as it is.
    const auto r = static_cast<size_t>(row);
    const auto f = static_cast<size_t>(col);
    if (ds_->CellIsNull(r, f)) return QString();
    const DataSetState state = ds_->State();
    const bool buffered = (state == DataSetState::Insert || state == DataSetState::Edit) && r == ds_->RecNo();
    if (buffered) return BinaryPlaceholder(ds_->CellText(r, f).size());
    // A stored row: its size without copying the value. While inserting, the
    // unposted row sits at RecNo() and the stored rows after it move down one.
    size_t stored = r;
    if (state == DataSetState::Insert && r > ds_->RecNo()) --stored;
    if (stored >= ds_->Rows().size()) return QString();
    return BinaryPlaceholder(RowDecoder(ds_->FieldDefs(), ds_->Rows().row(stored)).raw(f).size());
}

int TDataSetGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shape_.rows;
}

int TDataSetGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : shape_.cols;
}

QVariant TDataSetGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return displayText(index.row(), index.column());
    case Qt::TextAlignmentRole: {
        if (!ds_ || !ds_->Active() || index.column() >= static_cast<int>(ds_->FieldDefs().size())) return {};
        bool numeric = IsNumeric(ds_->FieldDefs()[static_cast<size_t>(index.column())].DataType);
        return QVariant::fromValue(
            Qt::Alignment((numeric ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    default:
        return {};
    }
}

QVariant TDataSetGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role == Qt::ToolTipRole && orientation == Qt::Horizontal) {
        const QString why = NotEditableReason(section);
        return why.isEmpty() ? QVariant() : QVariant(why);
    }
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) {
        if (!ds_ || !ds_->Active() || section < 0 || section >= static_cast<int>(ds_->FieldDefs().size()))
            return QString();
        return Decode(ds_->FieldDefs()[static_cast<size_t>(section)].Name);
    }
    // The indicator column: the current record, marked by what is being done to it.
    if (section != cursor_ || !ds_ || !ds_->Active()) return QString();
    switch (ds_->State()) {
    case DataSetState::Insert:
        return QStringLiteral("*");
    case DataSetState::Edit:
        return QStringLiteral("I");
    default:
        return QString(QChar(0x25B6));
    }
}

Qt::ItemFlags TDataSetGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (!index.isValid() || !Live() || index.column() >= ds_->FieldCount()) return f;
    // A binary value is shown by its size, so there is no text to edit in place.
    if (!ds_->FieldDefs()[static_cast<size_t>(index.column())].ReadOnly && !isBinary(index.column()))
        f |= Qt::ItemIsEditable;
    return f;
}

bool TDataSetGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || !index.isValid() || !Live() || index.column() >= ds_->FieldCount() ||
        isBinary(index.column()))
        return false;
    std::string text = value.toString().toLocal8Bit().toStdString();
    // An editor closed without a change writes nothing, so browsing cells
    // leaves no entries in the change log.
    if (text == cellText(index.row(), index.column())) return true;
    bool written = false;
    run_([&] {
        int row = leaveRowFor(index.row());
        TField& field = ds_->Fields(index.column());
        if (ds_->State() == DataSetState::Insert) {
            try {
                field.SetAsString(text); // posted when the grid leaves the row
            } catch (...) {
                refused_ = true;
                throw;
            }
        } else {
            if (row < 0 || static_cast<size_t>(row) >= ds_->Rows().size()) return;
            if (static_cast<size_t>(row) != ds_->RecNo()) ds_->MoveTo(static_cast<size_t>(row));
            ds_->Edit();
            try {
                field.SetAsString(text);
                ds_->Post();
            } catch (...) {
                // The row goes back to what it held; the error box tells why,
                // and the grid keeps the typed text in the cell's editor.
                if (ds_->State() == DataSetState::Edit) ds_->Cancel();
                refused_ = true;
                throw;
            }
        }
        written = true;
    });
    return written;
}

bool TDataSetGridModel::TakeRefusal() {
    return std::exchange(refused_, false);
}

QString TDataSetGridModel::NotEditableReason(int col) const {
    if (!Live() || col < 0 || col >= ds_->FieldCount()) return {};
    const FieldDef& def = ds_->FieldDefs()[static_cast<size_t>(col)];
    if (def.ReadOnly) return Decode(def.Name) + QStringLiteral(" is read-only: its values cannot be edited.");
    if (isBinary(col))
        return Decode(def.Name) +
               QStringLiteral(" holds binary values, shown by their size: they cannot be edited here.");
    return {};
}

int TDataSetGridModel::leaveRowFor(int row) {
    const DataSetState state = ds_->State();
    if (state != DataSetState::Insert && state != DataSetState::Edit) return row;
    const int at = static_cast<int>(ds_->RecNo());
    if (row == at) return row;
    // A move of the table's own posts what was typed into the row and drops a
    // row left untouched; a dropped new row takes its grid row with it.
    const size_t before = ds_->Rows().size();
    ds_->MoveTo(ds_->RecNo());
    if (state == DataSetState::Insert && ds_->Rows().size() == before && row > at) --row;
    return row;
}

void TDataSetGridModel::CursorToRow(int row) {
    if (!Live() || row < 0) return;
    row = leaveRowFor(row);
    if (ds_->State() == DataSetState::Insert) return; // still on the unposted row
    if (static_cast<size_t>(row) < ds_->Rows().size() && static_cast<size_t>(row) != ds_->RecNo())
        ds_->MoveTo(static_cast<size_t>(row));
}

void TDataSetGridModel::InsertRow() {
    if (Live()) ds_->Insert();
}

bool TDataSetGridModel::CanDelete() const {
    return Live() && (ds_->InsertPending() || ds_->Rows().size() > 0);
}

void TDataSetGridModel::DeleteCurrent() {
    if (CanDelete()) ds_->Delete(); // a row still being inserted is dropped
}

void TDataSetGridModel::CancelRow() {
    if (!Live()) return;
    if (ds_->State() == DataSetState::Insert || ds_->State() == DataSetState::Edit) ds_->Cancel();
}

void TDataSetGridModel::reset() {
    beginResetModel();
    shape_ = currentShape();
    endResetModel();
    syncQueued_ = false;
    publishCursor(CursorRow());
}

void TDataSetGridModel::ActiveChanged() {
    reset();
}

void TDataSetGridModel::DataSetChanged() {
    if (!ds_ || ds_->ControlsDisabled()) return;
    Shape now = currentShape();
    Shape was = shape_;
    if (now.cols != was.cols) {
        reset();
        return;
    }
    // The table tells what happened only after the fact; these are the changes
    // one grid operation makes, announced as row moves so the view keeps its place.
    if (now.rows == was.rows + 1 && now.pending && !was.pending) {
        beginInsertRows(QModelIndex(), now.pendingRow, now.pendingRow);
        shape_ = now;
        endInsertRows();
    } else if (now.rows == was.rows - 1 && was.pending && !now.pending) {
        beginRemoveRows(QModelIndex(), was.pendingRow, was.pendingRow);
        shape_ = now;
        endRemoveRows();
    } else if (now.rows == was.rows - 1 && !was.pending && !now.pending && cursor_ >= 0 &&
               cursor_ < was.rows) {
        beginRemoveRows(QModelIndex(), cursor_, cursor_);
        shape_ = now;
        endRemoveRows();
    } else if (now.rows == was.rows) {
        shape_ = now;
        if (now.rows > 0) emit dataChanged(index(0, 0), index(now.rows - 1, now.cols - 1));
    } else {
        reset();
        return;
    }
    // The cursor row's indicator shows the new state.
    SyncCursor();
}

void TDataSetGridModel::Scrolled() {
    if (!ds_ || ds_->ControlsDisabled()) return;
    // A walk over the table (an export, the discount update) moves the cursor
    // once per record while nothing repaints; the view follows once, at the end.
    scheduleCursorSync();
}

void TDataSetGridModel::scheduleCursorSync() {
    if (syncQueued_) return;
    syncQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (syncQueued_) SyncCursor();
        },
        Qt::QueuedConnection);
}

void TDataSetGridModel::SyncCursor() {
    syncQueued_ = false;
    if (ds_ && ds_->ControlsDisabled()) {
        // Only opening and closing reach a suspended display: it keeps its row.
        publishCursor(std::min(cursor_, shape_.rows - 1));
    } else {
        publishCursor(CursorRow());
    }
}

void TDataSetGridModel::publishCursor(int row) {
    int old = cursor_;
    cursor_ = row;
    if (old >= 0 && old < shape_.rows && old != row) emit headerDataChanged(Qt::Vertical, old, old);
    if (row >= 0) emit headerDataChanged(Qt::Vertical, row, row);
    emit CursorRowChanged(row);
}

} // namespace tabwell
