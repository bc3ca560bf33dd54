#include "app/core/Prompts.h"

#include <QString>

#include "snapshot/SheetFile.h"

namespace tabwell {

std::optional<ChosenFile> Prompts::AskSaveFileOfType(const std::string& proposed, const FileTypes&) {
    std::optional<std::string> name = AskSaveFile(proposed);
    if (!name) return std::nullopt;
    return ChosenFile{*name, -1};
}

std::optional<ChosenFile> Prompts::AskOpenFileOfType(const std::string& proposed, const FileTypes&) {
    std::optional<std::string> name = AskOpenFile(proposed);
    if (!name) return std::nullopt;
    return ChosenFile{*name, -1};
}

int Prompts::ShowMessageBox(const MessageBoxSpec& box) {
    ShowMessage(box.Text);
    return -1;
}

std::optional<std::string> Prompts::AskCsvEncoding(const std::string&, const std::string&) {
    return std::nullopt;
}

bool Prompts::AskCsvSeparator(const std::string&, char, const std::string&) {
    return false;
}

std::string CsvSeparatorQuestion(const std::string& fileName, char found) {
    const std::string sep = SeparatorName(found);
    return "The first line of " + fileName + " looks separated by " + sep +
           " rather than commas. Read the file with " + sep + " between its fields?";
}

std::string ApplicationTitle(const std::string& programPath) {
    // Work on characters, not bytes: a program name in a multi-byte code page
    // must not be cut or case-folded in the middle of a character.
    QString name = QString::fromLocal8Bit(programPath.data(), static_cast<qsizetype>(programPath.size()));
    qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) name = name.mid(slash + 1);
    qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0) name.truncate(dot);
    if (name.isEmpty()) return {};
    qsizetype firstLen = name.at(0).isHighSurrogate() && name.size() > 1 ? 2 : 1;
    QString title = name.left(firstLen) + name.mid(firstLen).toLower();
    return title.toLocal8Bit().toStdString();
}

std::string ErrorBoxText(const std::string& message) {
    if (message.empty()) return message;
    // Byte order, as the message box's own check compares characters of the code page.
    auto last = static_cast<unsigned char>(message.back());
    if (last > static_cast<unsigned char>('.')) return message + ".";
    return message;
}

} // namespace tabwell
