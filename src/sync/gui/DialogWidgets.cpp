#include "sync/gui/DialogWidgets.h"
#include "app/gui/Widgets.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>

namespace tabwell {

namespace {

bool IsTypedCharacter(const QKeyEvent* event) {
    if (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) return false;
    const QString text = event->text();
    return !text.isEmpty() && text.at(0).isPrint();
}

} // namespace

// ---------------------------------------------------------------- TComboBox

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    // Completion is done here: Qt's inline completer keeps the typed letters'
    // case, and a table typed as "pro" would then read "proDUCT", a name the
    // database does not know. Enter must not add the text to the list either.
    setCompleter(nullptr);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(8);
    // Picking from the list (or stepping through it with the arrow keys).
    connect(this, &QComboBox::activated, this, [this] { emit Change(); });
    // Typing that completes nothing, deleting, pasting, cutting, undoing.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { emit Change(); });
}

void TComboBox::SetItems(const std::vector<std::string>& items) {
    QLineEdit* edit = lineEdit();
    const QString text = edit->text();
    const int cursor = edit->cursorPosition();
    QStringList list;
    list.reserve(static_cast<qsizetype>(items.size()));
    for (const auto& item : items)
        list << Decode(item);
    {
        // Refilling the model moves the current item and rewrites the text;
        // neither is the operator's doing.
        const QSignalBlocker block(this);
        clear();
        addItems(list);
        setCurrentIndex(-1);
        edit->setText(text);
        edit->setCursorPosition(cursor);
    }
}

std::string TComboBox::Text() const {
    return Encode(currentText());
}

QStringList TComboBox::Items() const {
    QStringList list;
    for (int i = 0; i < count(); ++i)
        list << itemText(i);
    return list;
}

void TComboBox::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Enter:
    case Qt::Key_Return:
    case Qt::Key_Escape:
        // The box does nothing with these; the dialog decides.
        event->ignore();
        return;
    default:
        break;
    }
    if (IsTypedCharacter(event) && complete(event->text())) {
        event->accept();
        return;
    }
    QComboBox::keyPressEvent(event);
}

bool TComboBox::complete(const QString& typed) {
    QLineEdit* edit = lineEdit();
    const QString before = edit->text();
    const int start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    const int end = edit->hasSelectedText() ? start + static_cast<int>(edit->selectedText().size()) : start;
    // Only typing at the end of the text completes; typing inside it edits.
    if (end != before.size()) return false;
    const QString prefix = before.left(start) + typed;
    int found = -1;
    for (int i = 0; i < count(); ++i) {
        if (itemText(i).startsWith(prefix, Qt::CaseInsensitive)) {
            found = i;
            break;
        }
    }
    if (found < 0) return false;
    const QString item = itemText(found);
    {
        const QSignalBlocker block(this);
        setCurrentIndex(found);
    }
    edit->setText(item);
    // The tail the operator did not type stays selected, so that the next
    // character replaces it.
    edit->setSelection(static_cast<int>(item.size()), static_cast<int>(prefix.size() - item.size()));
    if (item != before) emit Change();
    return true;
}

// ---------------------------------------------------------------- TLabel

TLabel::TLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    fitText();
}

void TLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // The text's width depends on the font, which a label takes from its
    // parents and the style; it follows every change.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitText();
}

void TLabel::fitText() {
    resize(sizeHint());
}

} // namespace tabwell
