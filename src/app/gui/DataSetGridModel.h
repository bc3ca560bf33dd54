#pragma once
// The grid's view of a client table: one column per field, one row per record,
// plus the unposted row while the table is inserting.
#include <QAbstractTableModel>
#include <functional>
#include <string>

#include "table/ClientDataSet.h"

namespace tabwell {

/// Runs an operation that may throw and reports a failure in the default error box.
using CommandRunner = std::function<void(const std::function<void()>&)>;

/// What the grid shows for a binary value of `bytes` bytes instead of the bytes
/// themselves: "(BLOB, 2,345 bytes)".
QString BinaryPlaceholder(size_t bytes);

class TDataSetGridModel : public QAbstractTableModel, public DataSetObserver {
    Q_OBJECT
public:
    explicit TDataSetGridModel(CommandRunner runner, QObject* parent = nullptr);
    ~TDataSetGridModel() override;

    /// Binds the model to a table (nullptr: nothing bound, shown like a closed table).
    void SetDataSet(TClientDataSet* ds);
    TClientDataSet* DataSet() const { return ds_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    /// Writes a cell through the table: edit, set the field's text, post. Failures go to the runner.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    // Grid operations; each may throw the table's errors.
    /// Moves the table's cursor to a grid row, posting (or dropping) the row being edited first.
    void CursorToRow(int row);
    /// Starts a new row before the current one.
    void InsertRow();
    /// Whether Ctrl+Delete has a row to delete.
    bool CanDelete() const;
    /// Deletes the current row (drops it when it is still being inserted).
    void DeleteCurrent();
    /// Abandons the edit or insert in progress.
    void CancelRow();

    /// True once after setData failed because the table refused the text
    /// (the error box has told why): the grid keeps the cell in edit.
    bool TakeRefusal();
    /// Why the cell of this column cannot be edited in place, "" when it can.
    QString NotEditableReason(int col) const;

    /// Whether the grid may edit and move the table: bound, open, displays not suspended.
    bool Live() const;
    /// The grid row of the table's cursor, -1 when there is none.
    int CursorRow() const;
    /// Tells the grid where the cursor is now, at once.
    void SyncCursor();

signals:
    /// The table's cursor is on this grid row (-1: no row).
    void CursorRowChanged(int row);

private:
    // DataSetObserver
    void ActiveChanged() override;
    void DataSetChanged() override;
    void Scrolled() override;

    struct Shape {
        int rows = 0;
        int cols = 1;
        bool pending = false; // a row is being inserted at pendingRow
        int pendingRow = -1;
    };
    Shape currentShape() const;
    void reset();
    void scheduleCursorSync();
    void publishCursor(int row);
    /// Posts (or drops, when untouched) the row being edited as the grid leaves
    /// it for `row`; returns `row` as numbered after that.
    int leaveRowFor(int row);
    std::string cellText(int row, int col) const;
    /// The grid's text of a cell: its text form, or the placeholder of a binary value.
    QString displayText(int row, int col) const;
    bool isBinary(int col) const;

    CommandRunner run_;
    TClientDataSet* ds_ = nullptr;
    Shape shape_;
    int cursor_ = -1; // grid row of the cursor as last told to the view
    bool syncQueued_ = false;
    bool refused_ = false;
};

} // namespace tabwell
