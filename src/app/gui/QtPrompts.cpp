#include "app/gui/QtPrompts.h"
#include "app/gui/Widgets.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace tabwell {

namespace {

/// Both file dialogs list snapshot files only, and take any typed name as it is.
std::optional<std::string> AskFile(QWidget* parent, QFileDialog::AcceptMode mode,
                                   const std::string& proposed) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("*.cds"));
    dialog.setDefaultSuffix(QString());
    // The operator is trusted to replace an existing file without a question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!proposed.empty()) dialog.selectFile(Decode(proposed));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return Encode(files.first());
}

} // namespace

QString ApplicationTitleText() {
    return Decode(ApplicationTitle(Encode(QCoreApplication::applicationFilePath())));
}

void ShowErrorBox(QWidget* parent, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitleText(), Decode(ErrorBoxText(message)),
                    QMessageBox::Ok, parent);
    // Server messages may hold "<" and "&"; they are shown as they are.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

std::optional<std::string> QtPrompts::AskSaveFile(const std::string& proposed) {
    return AskFile(parent_, QFileDialog::AcceptSave, proposed);
}

std::optional<std::string> QtPrompts::AskOpenFile(const std::string& proposed) {
    return AskFile(parent_, QFileDialog::AcceptOpen, proposed);
}

void QtPrompts::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitleText(), Decode(text), QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool QtPrompts::Confirm(const std::string& question) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), Decode(question),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Yes);
    // Closing the box counts as No.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void QtPrompts::ShowError(const std::string& message) {
    ShowErrorBox(parent_, message);
}

} // namespace tabwell
