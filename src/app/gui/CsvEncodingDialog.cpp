/*
 * Asks which character set a CSV file that is not UTF-8 should be read in, and keeps the answer
 * for next time. AskCsvEncodingBox drives the rest: it fetches the last set from the ini file,
 * runs the dialog with that set proposed, and stores an accepted choice before returning it.
 * Reading and storing share one path and one key; without a settings folder both do nothing, and
 * the question is still asked.
 */
#include "app/gui/CsvEncodingDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include "app/gui/BoxSizes.h"
#include "app/gui/QtPrompts.h"
#include "app/gui/Widgets.h"
#include "base/SettingsFiles.h"

namespace tabwell {

namespace {

const char* const kEncodingKey = "Import/CsvEncoding";

/// The window's settings file; "" when the user has no settings folder.
QString SettingsPath() {
    const std::string folder = ConfigFolder();
    // Callers take an empty path as nowhere to store; appending the file name to an empty folder
    // would point at the root directory instead.
    if (folder.empty()) return {};
    return Decode(folder) + QStringLiteral("/tabwell.ini");
}

} // namespace

TCsvEncodingDialog::TCsvEncodingDialog(const QString& fileName, const QString& fault, const QString& proposed,
                                       QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("CsvEncodingDialog"));
    setWindowTitle(ApplicationTitleText());
    auto* layout = new QVBoxLayout(this);
    Text = new QLabel(this);
    // A file name or fault holding something like "<b>" is shown as it stands, not taken for rich
    // text.
    Text->setTextFormat(Qt::PlainText);
    Text->setWordWrap(true);
    // Both texts go in through one arg call, so a "%2" inside the file name is not replaced by the
    // fault.
    Text->setText(QStringLiteral("\"%1\" is not UTF-8 text.\n%2\n\nRead it in the character set:")
                      .arg(fileName, fault));
    layout->addWidget(Text);
    Encoding = new QComboBox(this);
    Encoding->setObjectName(QStringLiteral("Encoding"));
    // Editable: iconv knows many more sets than the list shows.
    Encoding->setEditable(true);
    Encoding->setInsertPolicy(QComboBox::NoInsert);
    Encoding->addItems(CommonEncodings());
    // MatchFixedString ignores case: a proposed "big5" selects the entry "Big5", while "KOI8-R"
    // gives -1 and is typed in.
    int at = Encoding->findText(proposed, Qt::MatchFixedString);
    if (at >= 0)
        Encoding->setCurrentIndex(at);
    else
        Encoding->setEditText(proposed);
    layout->addWidget(Encoding);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // No set named, nothing to read the file in.
    connect(Encoding, &QComboBox::editTextChanged, this, [buttons](const QString& text) {
        buttons->button(QDialogButtonBox::Ok)->setEnabled(!text.trimmed().isEmpty());
    });
    // The proposal was set before the connection above existed, so the button's first state is
    // worked out here.
    buttons->button(QDialogButtonBox::Ok)->setEnabled(!Chosen().isEmpty());
    layout->addWidget(buttons);
    // Sizing comes last because it measures the title and the finished layout.
    FitBoxToTexts(*this);
}

QStringList TCsvEncodingDialog::CommonEncodings() {
    return {QStringLiteral("Big5"), QStringLiteral("GB18030"), QStringLiteral("Shift_JIS"),
            QStringLiteral("Windows-1252")};
}

QString TCsvEncodingDialog::Chosen() const {
    return Encoding->currentText().trimmed();
}

std::string LastCsvEncoding() {
    const QString path = SettingsPath();
    if (path.isEmpty()) return {};
    // A missing file or key gives an invalid QVariant, which turns into "".
    return QSettings(path, QSettings::IniFormat).value(QLatin1String(kEncodingKey)).toString().toStdString();
}

void RememberCsvEncoding(const std::string& encoding) {
    const QString path = SettingsPath();
    if (path.isEmpty()) return;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QLatin1String(kEncodingKey), QString::fromStdString(encoding));
}

std::optional<std::string> AskCsvEncodingBox(QWidget* parent, const std::string& fileName,
                                             const std::string& fault) {
    std::string last = LastCsvEncoding();
    TCsvEncodingDialog box(Decode(fileName), Decode(fault),
                           last.empty() ? QStringLiteral("Big5") : QString::fromStdString(last), parent);
    // A blank choice counts as cancelled, so it never replaces the remembered set.
    if (box.exec() != QDialog::Accepted || box.Chosen().isEmpty()) return std::nullopt;
    std::string chosen = box.Chosen().toStdString();
    RememberCsvEncoding(chosen);
    return chosen;
}

} // namespace tabwell
