#pragma once
// What a run of the dialog's choices would do, found by a dry run: the
// counts, and the differences it would write, a row each.
#include <QDialog>

#include "sync/core/SyncRun.h"

class QLabel;
class QTableWidget;

namespace tabwell {

/// How many differences the preview lists.
constexpr size_t kPreviewDifferences = 1000;

class TPreviewDialog : public QDialog {
    Q_OBJECT
public:
    TPreviewDialog(const SyncResult& r, bool noCompare, QWidget* parent = nullptr);

    QLabel* Counts;
    QTableWidget* Differences;
};

/// The counts line: "N to insert, M to update, K unchanged" ("N to insert"
/// for a run without comparison), with the refused rows when there are any.
std::string PreviewCounts(const SyncResult& r, bool noCompare);

} // namespace tabwell
