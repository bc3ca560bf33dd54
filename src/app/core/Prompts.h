#pragma once
// Dialogs and message boxes as the commands see them. The window answers
// with real dialogs; tests and the command line answer themselves.
#include <optional>
#include <string>

namespace tabwell {

class Prompts {
public:
    virtual ~Prompts() = default;
    /// Asks for a file name to save to, proposing `proposed`; nullopt when cancelled.
    virtual std::optional<std::string> AskSaveFile(const std::string& proposed) = 0;
    /// Asks for a file name to open; nullopt when cancelled.
    virtual std::optional<std::string> AskOpenFile(const std::string& proposed) = 0;
    /// A plain message box: the text, the application's title, OK, no icon.
    virtual void ShowMessage(const std::string& text) = 0;
    /// The confirmation box (title "Confirm", question icon, Yes default, No); true for Yes.
    virtual bool Confirm(const std::string& question) = 0;
    /// The default error box: the application's title, stop icon, OK; the text as ErrorBoxText gives it.
    virtual void ShowError(const std::string& message) = 0;
};

/// The application's title: the program file's name without folder and
/// without everything from its first "." on, lower case after the first character.
std::string ApplicationTitle(const std::string& programPath);

/// The error box's text: the message with a full stop appended when it is
/// not empty and its last character sorts after ".".
std::string ErrorBoxText(const std::string& message);

} // namespace tabwell
