#pragma once
// The window's answers to the commands' questions: real file dialogs and
// message boxes, parented to the main window.
#include <QPointer>
#include <QWidget>

#include "app/core/Prompts.h"

namespace tabwell {

/// The application's title for the running program.
QString ApplicationTitleText();

/// The default error box: the application's title, the stop icon, one OK
/// button, the message with the full-stop rule applied.
void ShowErrorBox(QWidget* parent, const std::string& message);

class QtPrompts : public Prompts {
public:
    explicit QtPrompts(QWidget* parent) : parent_(parent) {}
    std::optional<std::string> AskSaveFile(const std::string& proposed) override;
    std::optional<std::string> AskOpenFile(const std::string& proposed) override;
    void ShowMessage(const std::string& text) override;
    bool Confirm(const std::string& question) override;
    void ShowError(const std::string& message) override;
    std::optional<ChosenFile> AskSaveFileOfType(const std::string& proposed, const FileTypes& types) override;
    std::optional<ChosenFile> AskOpenFileOfType(const std::string& proposed, const FileTypes& types) override;
    int ShowMessageBox(const MessageBoxSpec& box) override;
    std::optional<std::string> AskCsvEncoding(const std::string& fileName, const std::string& fault) override;
    bool AskCsvSeparator(const std::string& fileName, char found, const std::string& fault) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace tabwell
