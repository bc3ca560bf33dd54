#pragma once
// The question "Import" asks of a CSV file that is not UTF-8 text: the
// character set to read it in, from a list of the common ones or typed, the
// last one chosen proposed. A box of its own: the main window stays as it is.
#include <QDialog>
#include <QString>
#include <optional>
#include <string>

class QComboBox;
class QLabel;

namespace tabwell {

class TCsvEncodingDialog : public QDialog {
    Q_OBJECT
public:
    /// `fileName` and `fault` (the reading error) are shown; `proposed` is
    /// selected (typed in when it is not one of the list).
    TCsvEncodingDialog(const QString& fileName, const QString& fault, const QString& proposed,
                       QWidget* parent = nullptr);

    /// The sets offered, as iconv takes their names.
    static QStringList CommonEncodings();
    /// The set chosen or typed, without surrounding blanks.
    QString Chosen() const;

    QLabel* Text;
    QComboBox* Encoding;
};

/// The character set last chosen in the box, from the window's settings
/// file (tabwell.ini in the user's settings folder); "" when none is known.
std::string LastCsvEncoding();
/// Keeps `encoding` in the window's settings file as the last one chosen.
void RememberCsvEncoding(const std::string& encoding);

/// Shows the box modally over `parent`, proposing the last set chosen (Big5
/// when none); the set chosen, remembered, or nullopt when cancelled.
std::optional<std::string> AskCsvEncodingBox(QWidget* parent, const std::string& fileName,
                                             const std::string& fault);

} // namespace tabwell
