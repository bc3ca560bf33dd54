#pragma once
// The grid's cells as a spreadsheet pastes them: tab-separated, rows ended
// by CRLF, a cell holding a tab, a line break or a quote written in quotes.
#include <QItemSelectionModel>
#include <QString>

namespace tabwell {

/// One cell as spreadsheets read it between tabs.
QString SpreadsheetCell(const QString& text);

/// The selected cells of `model` as tab-separated text: the rows and columns
/// that hold a selected cell, in order, a cell not selected left empty. The
/// title row comes first when `titles` is set or when every selected row is
/// selected whole.
QString SelectionText(const QItemSelectionModel& selection, bool titles);

} // namespace tabwell
