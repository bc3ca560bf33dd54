#pragma once
// How the boxes of our own take their sizes: from their texts, in whatever
// language and font they come, rather than from numbers of pixels.
// A window manager draws the title in a bar of its own, beside an icon and
// buttons, and cuts what does not fit ("Begin in batches" became "Begin...
// atches"); a box is therefore at least as wide as its title needs there too.
#include <QSize>
#include <QString>
#include <optional>

class QDialog;
class QMessageBox;
class QWidget;

namespace tabwell {

/// The width a window needs for `title` to show whole in a window manager's
/// title bar: the title in a bold face of the application's font, with room
/// for the icon and three buttons beside it.
int TitleBarWidth(const QString& title);

/// Sizes a laid-out box of our own to its texts: never narrower than its
/// layout's minimum (every text whole) nor than its title needs, first shown
/// at its layout's preferred size (at least `atLeast`), within the screen.
void FitBoxToTexts(QDialog& box, QSize atLeast = {});

/// Qt's message boxes size themselves to their texts and fix that size;
/// this widens one, before it is shown, so that its title shows whole too.
void FitMessageBoxTitle(QMessageBox& box);

/// A box that asks for a whole number between `min` and `max`, sized to its
/// title and label; the number, or nullopt when cancelled.
std::optional<int> AskNumber(QWidget* parent, const QString& title, const QString& label, int value, int min,
                             int max);

} // namespace tabwell
