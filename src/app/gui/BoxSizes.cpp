#include "app/gui/BoxSizes.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QInputDialog>
#include <QLayout>
#include <QMessageBox>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>

namespace tabwell {

int TitleBarWidth(const QString& title) {
    // The window manager's face is not known here: the wider of the
    // application's face and the one Qt draws its own title bars in, bold as
    // window managers draw titles.
    int width = 0;
    for (QFont face : {QApplication::font(), QApplication::font("QMdiSubWindowTitleBar")}) {
        face.setBold(true);
        const QFontMetrics metrics(face);
        // Icon, minimise, maximise and close, each about as wide as the bar
        // is high (somewhat less than twice a line of text), the gaps between
        // them and the bar's edges: Openbox cut "tabwell" in a box 151 pixels
        // wide to the 40 pixels it had left.
        width = std::max(width, metrics.horizontalAdvance(title) + 10 * metrics.height());
    }
    return width;
}

void FitBoxToTexts(QDialog& box, QSize atLeast) {
    box.ensurePolished();
    QLayout* layout = box.layout();
    if (layout) layout->activate();
    const QSize minimum = layout ? layout->totalMinimumSize() : box.minimumSizeHint();
    const int width = std::max(minimum.width(), TitleBarWidth(box.windowTitle()));
    box.setMinimumWidth(width);

    QSize wanted = (layout ? layout->totalSizeHint() : box.sizeHint()).expandedTo(atLeast);
    wanted.setWidth(std::max(wanted.width(), width));
    // Nothing larger than the screen; but never below what the texts need.
    if (const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableGeometry().size() * 9 / 10;
        wanted = wanted.boundedTo(room).expandedTo(QSize(width, minimum.height()));
    }
    // Wrapped texts take more lines in a narrower box.
    if (layout && layout->hasHeightForWidth())
        wanted.setHeight(std::max(wanted.height(), layout->totalHeightForWidth(wanted.width())));
    box.resize(wanted);
}

void FitMessageBoxTitle(QMessageBox& box) {
    // QMessageBox works its width out from its layout's minimum when it is
    // shown, and fixes it: a strut across the layout as wide as the title
    // needs counts there, and its wrapping of long texts goes on as before.
    QLayout* layout = box.layout();
    if (!layout) return;
    const QMargins margins = layout->contentsMargins();
    const int strut = TitleBarWidth(box.windowTitle()) - margins.left() - margins.right();
    auto* spacer = new QSpacerItem(std::max(0, strut), 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    if (auto* grid = qobject_cast<QGridLayout*>(layout))
        grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
    else
        layout->addItem(spacer);
}

std::optional<int> AskNumber(QWidget* parent, const QString& title, const QString& label, int value, int min,
                             int max) {
    QInputDialog box(parent);
    box.setWindowTitle(title);
    box.setLabelText(label);
    box.setInputMode(QInputDialog::IntInput);
    box.setIntRange(min, max);
    box.setIntValue(value);
    box.setIntStep(1);
    FitBoxToTexts(box);
    if (box.exec() != QDialog::Accepted) return std::nullopt;
    return box.intValue();
}

} // namespace tabwell
