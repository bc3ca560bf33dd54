#pragma once
// The synchronisation dialog's general widgets: a combo box that completes
// what is typed to a list item, and a label that takes the size of its text.
#include <QComboBox>
#include <QLabel>
#include <string>
#include <vector>

namespace tabwell {

/// An editable combo box whose typing completes to the first list item that
/// begins with the typed text, letter case ignored: the text becomes that
/// item, the completed tail selected. Text that begins no item stays as typed.
/// Change reports every change of the text by the operator.
class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(QWidget* parent = nullptr);

    /// Replaces the list; the text shown stays as it is.
    void SetItems(const std::vector<std::string>& items);
    /// The text, in the system code page.
    std::string Text() const;
    QStringList Items() const;

signals:
    /// The operator changed the text: picked an item, typed (completed to a
    /// different text or not completed), deleted or pasted.
    void Change();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    /// Completes the character about to be typed; false when it completes nothing.
    bool complete(const QString& typed);
};

/// A label that takes the size of its text, as the platform's labels do:
/// its corner stays where it was placed, and a new text or font resizes it.
class TLabel : public QLabel {
    Q_OBJECT
public:
    TLabel(const QString& text, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void fitText();
};

} // namespace tabwell
