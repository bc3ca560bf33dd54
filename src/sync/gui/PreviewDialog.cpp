#include "sync/gui/PreviewDialog.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QScreen>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/gui/BoxSizes.h"
#include "app/gui/Widgets.h"
#include "sync/core/SyncRefusals.h"

namespace tabwell {

std::string PreviewCounts(const SyncResult& r, bool noCompare) {
    std::string m = std::to_string(r.ToInsert) + " to insert";
    if (!noCompare)
        m += ", " + std::to_string(r.ToUpdate) + " to update, " + std::to_string(r.Unchanged) + " unchanged";
    if (r.Refused > 0)
        m += "; " + std::to_string(r.Refused) + (r.Refused == 1 ? " row" : " rows") + " refused";
    return m;
}

TPreviewDialog::TPreviewDialog(const SyncResult& r, bool noCompare, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Preview"));
    setWindowTitle(QString::fromUtf8("Preview"));
    auto* layout = new QVBoxLayout(this);
    QString counts = Decode(PreviewCounts(r, noCompare));
    if (r.DifferenceRows.size() >= kPreviewDifferences)
        counts += QStringLiteral("\n(the first %1 differences are listed)").arg(kPreviewDifferences);
    Counts = new QLabel(counts, this);
    Counts->setObjectName(QStringLiteral("Counts"));
    Counts->setTextFormat(Qt::PlainText);
    layout->addWidget(Counts);

    Differences = new QTableWidget(static_cast<int>(r.DifferenceRows.size()), 4, this);
    Differences->setObjectName(QStringLiteral("Differences"));
    Differences->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Field"),
                                            QStringLiteral("Old value"), QStringLiteral("New value")});
    Differences->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Differences->verticalHeader()->setVisible(false);
    Differences->horizontalHeader()->setStretchLastSection(true);
    for (int row = 0; row < static_cast<int>(r.DifferenceRows.size()); ++row) {
        const SyncDifference& d = r.DifferenceRows[static_cast<size_t>(row)];
        const std::string* cells[] = {&d.Key, &d.Field, &d.Old, &d.New};
        for (int col = 0; col < 4; ++col)
            Differences->setItem(row, col, new QTableWidgetItem(Decode(*cells[col])));
    }
    layout->addWidget(Differences, 1);
    if (r.Refused > 0) {
        // What the run would refuse, as the closing box would list it.
        QString lines;
        for (size_t i = 0; i < std::min(r.Refusals.size(), kRefusalsShown); ++i)
            lines += Decode(RefusalLine(r.Refusals[i])) + QLatin1Char('\n');
        auto* refused = new QLabel(lines.trimmed(), this);
        refused->setObjectName(QStringLiteral("Refused"));
        refused->setTextFormat(Qt::PlainText);
        // A refusal quotes the value refused: a long one wraps rather than
        // widening the box past the screen.
        refused->setWordWrap(true);
        layout->addWidget(refused);
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // The values are what the operator checks: each column as wide as its
    // widest, up to a quarter of the screen, and the box as wide as its
    // columns and texts, with room for a score of rows at first.
    Differences->resizeColumnsToContents();
    if (const QScreen* where = screen()) {
        const int widest = where->availableGeometry().width() / 4;
        for (int col = 0; col < Differences->columnCount(); ++col)
            Differences->setColumnWidth(col, std::min(Differences->columnWidth(col), widest));
    }
    Differences->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    const QFontMetrics text(font());
    FitBoxToTexts(*this, QSize(80 * text.averageCharWidth(), 20 * text.lineSpacing()));
}

} // namespace tabwell
