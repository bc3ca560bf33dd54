/*
 * Puts the program's questions and messages to the operator in modal Qt dialogs and returns plain
 * values. The four file questions share AskFile, and the separator question goes through Confirm.
 * Each dialog is a local object that blocks in exec until it is closed, so nothing but the parent
 * lasts between calls. Messages and file names cross in the locale's bytes through Decode and
 * Encode, while file types, button captions and HTML are read as UTF-8.
 */
#include "app/gui/QtPrompts.h"

#include "app/gui/BoxSizes.h"
#include "app/gui/CsvEncodingDialog.h"
#include "app/gui/FileDialogTimes.h"
#include "app/gui/Widgets.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

namespace tabwell {

namespace {

/// The file dialogs: the types offered (snapshot files only when none are
/// given), any typed name taken as it is. A proposed folder opens the dialog
/// in it; a proposed file is selected.
std::optional<ChosenFile> AskFile(QWidget* parent, QFileDialog::AcceptMode mode, const std::string& proposed,
                                  const FileTypes& types) {
    QFileDialog dialog(parent);
    // First: the dialog's views take the model before anything is shown in them.
    ShowFileTimes(dialog);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    QStringList filters;
    for (const std::string& t : types)
        filters << QString::fromUtf8(t);
    if (filters.isEmpty()) filters << QStringLiteral("*.cds");
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(QString());
    // The operator is trusted to replace an existing file without a question.
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (!proposed.empty()) {
        const QString where = Decode(proposed);
        // A folder has to be told apart first, because selectFile would look for it as an entry of
        // its parent. A path that does not exist is no folder, so it is proposed as a file name.
        if (QFileInfo(where).isDir())
            dialog.setDirectory(where);
        else
            dialog.selectFile(where);
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    // An accepted dialog without a file is reported like a cancelled one, which keeps first()
    // below from meeting an empty list.
    if (files.isEmpty()) return std::nullopt;
    // The index counts from 0 in the caller's list: choosing the second of two types gives 1.
    // Without types it is -1, since the *.cds filter put in above is not one of the caller's. Two
    // equal types would both give the index of the first.
    const int type = types.empty() ? -1 : static_cast<int>(filters.indexOf(dialog.selectedNameFilter()));
    return ChosenFile{Encode(files.first()), type};
}

// Drops the type index for callers that offered no types; a cancelled dialog stays nullopt.
std::optional<std::string> NameOnly(std::optional<ChosenFile> chosen) {
    if (!chosen) return std::nullopt;
    return chosen->Name;
}

} // namespace

QString ApplicationTitleText() {
    return Decode(ApplicationTitle(Encode(QCoreApplication::applicationFilePath())));
}

// A free function, so an error can be shown without a QtPrompts object; QtPrompts::ShowError only
// adds its parent.
void ShowErrorBox(QWidget* parent, const std::string& message) {
    QMessageBox box(QMessageBox::Critical, ApplicationTitleText(), Decode(ErrorBoxText(message)),
                    QMessageBox::Ok, parent);
    // Server messages may hold "<" and "&"; they are shown as they are.
    box.setTextFormat(Qt::PlainText);
    FitMessageBoxTitle(box);
    box.exec();
}

std::optional<std::string> QtPrompts::AskSaveFile(const std::string& proposed) {
    return NameOnly(AskFile(parent_, QFileDialog::AcceptSave, proposed, {}));
}

std::optional<std::string> QtPrompts::AskOpenFile(const std::string& proposed) {
    return NameOnly(AskFile(parent_, QFileDialog::AcceptOpen, proposed, {}));
}

std::optional<ChosenFile> QtPrompts::AskSaveFileOfType(const std::string& proposed, const FileTypes& types) {
    return AskFile(parent_, QFileDialog::AcceptSave, proposed, types);
}

std::optional<ChosenFile> QtPrompts::AskOpenFileOfType(const std::string& proposed, const FileTypes& types) {
    return AskFile(parent_, QFileDialog::AcceptOpen, proposed, types);
}

int QtPrompts::ShowMessageBox(const MessageBoxSpec& spec) {
    QMessageBox box(spec.Warning ? QMessageBox::Warning : QMessageBox::NoIcon, ApplicationTitleText(),
                    Decode(spec.Text), QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    // The HTML replaces the plain text given to the constructor. The format changes to rich text
    // only here, so a spec without HTML has its markup characters shown literally.
    if (!spec.Html.empty()) {
        box.setTextFormat(Qt::RichText);
        box.setText(QString::fromUtf8(spec.Html));
    }
    if (!spec.Details.empty()) box.setDetailedText(Decode(spec.Details));
    // Holds the added buttons in the order of spec.Actions, because a button's position is what
    // the caller gets back.
    std::vector<QAbstractButton*> actions;
    for (const std::string& caption : spec.Actions)
        actions.push_back(box.addButton(QString::fromUtf8(caption), QMessageBox::ActionRole));
    // OK is both the default and the escape button, so Enter on it, Escape and closing the box all
    // end in -1, and no action runs unless its button was pressed.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    FitMessageBoxTitle(box);
    box.exec();
    // The value exec returns does not identify added buttons, so the clicked one is found by its
    // pointer. With two actions, the second returns 1.
    for (size_t i = 0; i < actions.size(); ++i)
        if (box.clickedButton() == actions[i]) return static_cast<int>(i);
    return -1;
}

std::optional<std::string> QtPrompts::AskCsvEncoding(const std::string& fileName, const std::string& fault) {
    return AskCsvEncodingBox(parent_, fileName, fault);
}

// True accepts the separator found; answering No, pressing Escape or closing the box gives false,
// as Confirm decides.
bool QtPrompts::AskCsvSeparator(const std::string& fileName, char found, const std::string&) {
    return Confirm(CsvSeparatorQuestion(fileName, found));
}

void QtPrompts::ShowMessage(const std::string& text) {
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitleText(), Decode(text), QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    FitMessageBoxTitle(box);
    box.exec();
}

bool QtPrompts::Confirm(const std::string& question) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), Decode(question),
                    QMessageBox::Yes | QMessageBox::No, parent_);
    box.setTextFormat(Qt::PlainText);
    // Enter answers Yes unless the focus has been moved.
    box.setDefaultButton(QMessageBox::Yes);
    // Closing the box counts as No.
    box.setEscapeButton(QMessageBox::No);
    FitMessageBoxTitle(box);
    return box.exec() == QMessageBox::Yes;
}

void QtPrompts::ShowError(const std::string& message) {
    ShowErrorBox(parent_, message);
}

} // namespace tabwell
