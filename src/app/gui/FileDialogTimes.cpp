#include "app/gui/FileDialogTimes.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QScreen>
#include <QStyle>
#include <QTreeView>
#include <algorithm>

namespace tabwell {

namespace {

/// QFileSystemModel's "Size" and "Date Modified" columns ("Type" between them).
constexpr int kSizeColumn = 1;
constexpr int kTimeColumn = 3;

/// The file system model as the dialog shows it, its times by FileTimeText.
class FileTimesModel : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        if (index.column() == kTimeColumn && role == Qt::DisplayRole) {
            if (const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel()))
                return FileTimeText(files->lastModified(mapToSource(index)), QLocale());
        }
        return QIdentityProxyModel::data(index, role);
    }
};

} // namespace

QString WithAmPmForDayPeriods(const QString& format) {
    QString out;
    out.reserve(format.size());
    bool quoted = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('\'')) {
            // Text between quotes is printed as it stands; a doubled quote
            // is a quote, and toggling twice leaves the state as it was.
            quoted = !quoted;
        } else if (!quoted && c == QLatin1Char('B')) {
            while (i < format.size() && format.at(i) == QLatin1Char('B'))
                ++i;
            out += QLatin1String("AP");
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

QString FileTimeText(const QDateTime& time, const QLocale& locale) {
    if (!time.isValid()) return {};
    return locale.toString(time, WithAmPmForDayPeriods(locale.dateTimeFormat(QLocale::ShortFormat)));
}

void ShowFileTimes(QFileDialog& dialog) {
    // The dialog takes the model over and puts its own file system model under it.
    auto* model = new FileTimesModel(&dialog);
    dialog.setProxyModel(model);
    auto* files = qobject_cast<QFileSystemModel*>(model->sourceModel());
    // Qt sizes the column for "10/29/81 02:02PM"; a locale's own form can be
    // wider ("2026/12/28 下午10:58"). A late time of a late day of a late
    // month, in two-digit figures, is as wide as the locale's times get.
    const QString widest = FileTimeText(QDateTime(QDate(2026, 12, 28), QTime(22, 58)), QLocale());
    for (QTreeView* view : dialog.findChildren<QTreeView*>()) {
        if (view->model() != model) continue;
        QHeaderView* header = view->header();
        const QFontMetrics metrics(view->font());
        const int margin = view->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const int needed = metrics.horizontalAdvance(widest) + 2 * margin + metrics.averageCharWidth();
        header->resizeSection(kTimeColumn, std::max(header->sectionSize(kTimeColumn), needed));
        if (!files) continue;
        // The sizes, types and times of a folder, once it is read, as wide as
        // the widest listed: the widths Qt keeps from the last dialog shown
        // may be another locale's and font's ("31...es", "Ex...").
        QObject::connect(files, &QFileSystemModel::directoryLoaded, view, [view, header] {
            for (int column = kSizeColumn; column <= kTimeColumn; ++column) {
                // As wide as its widest, never narrower than it was.
                const int was = header->sectionSize(column);
                view->resizeColumnToContents(column);
                if (header->sectionSize(column) < was) header->resizeSection(column, was);
            }
            // The dialog grows to show every column whole, within the screen.
            QWidget* window = view->window();
            const int over = header->length() - view->viewport()->width();
            if (over > 0 && window->screen()) {
                const int room = window->screen()->availableGeometry().width();
                window->resize(std::min(window->width() + over, room), window->height());
            }
        });
    }
}

} // namespace tabwell
