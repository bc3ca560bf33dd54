#pragma once
// The data grid: a table view over a client table that edits, inserts and
// deletes rows in place and keeps its current row on the table's cursor.
#include <QPointer>
#include <QTableView>

class QMenu;

#include "app/core/Prompts.h"
#include "app/gui/DataSetGridModel.h"

namespace tabwell {

class TDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TDBGrid(QWidget* parent = nullptr);

    /// The model shown, the runner that reports failures, and the prompts that ask before a deletion.
    void Attach(TDataSetGridModel* model, CommandRunner runner, Prompts* prompts);
    TDataSetGridModel* GridModel() const { return model_; }

    /// The width in pixels of a column of this field in the grid's font: wide
    /// enough for every value of its type (numbers, dates and times whole), or
    /// for its declared length of text up to a limit.
    int DisplayWidth(const FieldDef& def) const;
    /// The width in pixels a column needs to show `text` whole.
    int CellWidth(const QString& text) const;

    /// Puts the selected cells on the clipboard as spreadsheets paste them,
    /// with the title row when `titles` is set or whole rows are selected.
    void CopySelection(bool titles);
    /// The grid's context menu: Copy, Copy with titles, Revert an update....
    QMenu* MakeContextMenu();

    using QTableView::edit;

    /// The last note shown at a cell that cannot be edited ("" when none yet).
    const QString& LastNote() const { return lastNote_; }

signals:
    /// "Revert an update..." was chosen in the context menu.
    void RevertRequested();

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void commitData(QWidget* editor) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    void followCursor(int row);
    void sizeColumns();

    TDataSetGridModel* model_ = nullptr;
    CommandRunner run_;
    Prompts* prompts_ = nullptr;
    bool following_ = false;  // the current index is being set from the table's cursor
    bool committing_ = false; // an editor's text is going to the table (its error box may be up)
    QPointer<QWidget> kept_;  // an editor whose text the table refused, kept open
    bool restoring_ = false;  // the refused cell is being made current again
    QString lastNote_;
};

} // namespace tabwell
