#pragma once
// Dialogs and message boxes as the commands see them. The window answers
// with real dialogs; tests and the command line answer themselves.
#include <optional>
#include <string>
#include <vector>

#include "sync/core/RunPrompts.h"

namespace tabwell {

/// A file dialog's file types as it lists them, each a caption with its
/// patterns: "Snapshot (*.cds)", "Snapshot files (*.cds *.cds.xml)".
using FileTypes = std::vector<std::string>;

/// A chosen file name and the index of the file type chosen with it (-1: not known).
struct ChosenFile {
    std::string Name;
    int Type = -1;
};

/// A message box with buttons of its own besides OK.
struct MessageBoxSpec {
    std::string Text;
    /// The text as HTML, for boxes that show it so ("" for none); a box that
    /// shows plain text only shows Text.
    std::string Html;
    /// Shown on demand below the text ("" for none).
    std::string Details;
    /// The warning icon instead of none.
    bool Warning = false;
    /// Captions of the extra buttons, in order (UTF-8, as the program spells them).
    std::vector<std::string> Actions;
};

/// Also answers a synchronisation run's questions and shows its messages.
class Prompts : public RunPrompts {
public:
    /// Asks for a file name to save to, proposing `proposed`; nullopt when cancelled.
    virtual std::optional<std::string> AskSaveFile(const std::string& proposed) = 0;
    /// Asks for a file name to open; nullopt when cancelled.
    virtual std::optional<std::string> AskOpenFile(const std::string& proposed) = 0;
    /// A plain message box: the text, the application's title, OK, no icon.
    void ShowMessage(const std::string& text) override = 0;
    /// The confirmation box (title "Confirm", question icon, Yes default, No); true for Yes.
    bool Confirm(const std::string& question) override = 0;
    /// The default error box: the application's title, stop icon, OK; the text as ErrorBoxText gives it.
    virtual void ShowError(const std::string& message) = 0;

    // The window's richer boxes. Their defaults fall back on the plain ones
    // above, for the answers that know no more.
    /// A save dialog that offers `types`; the type chosen tells the form to write.
    virtual std::optional<ChosenFile> AskSaveFileOfType(const std::string& proposed, const FileTypes& types);
    /// An open dialog that offers `types`.
    virtual std::optional<ChosenFile> AskOpenFileOfType(const std::string& proposed, const FileTypes& types);
    /// Shows `box`; the index of the action pressed, -1 for OK or a closed box.
    virtual int ShowMessageBox(const MessageBoxSpec& box);
    /// Asks in which character set to read a CSV file that is not UTF-8
    /// text; `fault` is the reading error that says where. The name as iconv
    /// takes it ("Big5"); nullopt when cancelled, and by default (the
    /// command line names the set with an option instead).
    virtual std::optional<std::string> AskCsvEncoding(const std::string& fileName, const std::string& fault);
    /// Asks whether to read a CSV file whose first line looks separated by
    /// `found` (";" or a tab) with that separator; `fault` is the reading
    /// error. False by default (the command line names it with an option).
    virtual bool AskCsvSeparator(const std::string& fileName, char found, const std::string& fault);
    /// A warning the operator should see, the work going on: the message box with the warning icon.
    void ShowWarning(const std::string& text) {
        MessageBoxSpec box;
        box.Text = text;
        box.Warning = true;
        ShowMessageBox(box);
    }
};

/// The question that asks to read a CSV file with separator `found`.
std::string CsvSeparatorQuestion(const std::string& fileName, char found);

/// The application's title: the program file's name without folder and
/// without everything from its first "." on, lower case after the first character.
std::string ApplicationTitle(const std::string& programPath);

/// The error box's text: the message with a full stop appended when it is
/// not empty and its last character sorts after ".".
std::string ErrorBoxText(const std::string& message);

} // namespace tabwell
