/*
 * Turns a grid's selection into text that can be pasted into a spreadsheet. SelectionText reduces
 * the selected cells to sorted sets of rows and columns, then writes one line per row with a field
 * for each of those columns. Each field and title passes through SpreadsheetCell, which quotes it
 * when needed.
 */
#include "app/gui/GridClipboard.h"

#include <QAbstractItemModel>
#include <algorithm>
#include <set>

namespace tabwell {

QString SpreadsheetCell(const QString& text) {
    static const QString special = QStringLiteral("\t\r\n\"");
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return special.contains(c); })) return text;
    // Inner quotes are doubled before the outer pair goes on, so a"b becomes "a""b".
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString SelectionText(const QItemSelectionModel& selection, bool titles) {
    const QAbstractItemModel* model = selection.model();
    const QModelIndexList cells = selection.selectedIndexes();
    if (!model || cells.isEmpty()) return {};
    std::set<int> rows, cols;
    for (const QModelIndex& i : cells) {
        rows.insert(i.row());
        cols.insert(i.column());
    }
    bool wholeRows = true;
    for (int r : rows)
        wholeRows = wholeRows && selection.isRowSelected(r, QModelIndex());
    QString text;
    auto line = [&](auto cellAt) {
        bool first = true;
        for (int c : cols) {
            if (!first) text += QLatin1Char('\t');
            first = false;
            text += SpreadsheetCell(cellAt(c));
        }
        text += QStringLiteral("\r\n");
    };
    if (titles || wholeRows)
        line([&](int c) { return model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString(); });
    // With only (0,0) and (1,2) selected, two lines of two fields come out; column 1 is dropped.
    for (int r : rows)
        line([&](int c) {
            const QModelIndex i = model->index(r, c);
            return selection.isSelected(i) ? model->data(i, Qt::DisplayRole).toString() : QString();
        });
    return text;
}

} // namespace tabwell
