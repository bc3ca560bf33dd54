#pragma once
// The dialogs and message boxes of the tests: answers given in advance, every
// box recorded. No test ever waits on a real modal box.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/Prompts.h"

namespace tabwell::test {

/// Answers the file dialogs with fixed names (no name: the dialog is
/// cancelled) and the file type in saveType / openType, and records the names
/// they proposed and the types they offered; questions are answered No;
/// messages and errors ("error: " in front) are recorded in order.
class ScriptedPrompts : public Prompts {
public:
    std::optional<std::string> saveAnswer, openAnswer;
    int saveType = -1, openType = -1;
    std::vector<std::string> proposedSave, proposedOpen, messages;
    std::vector<FileTypes> offeredSave, offeredOpen;

    std::optional<ChosenFile> AskSaveFileOfType(const std::string& proposed,
                                                const FileTypes& types) override {
        offeredSave.push_back(types);
        auto name = AskSaveFile(proposed);
        if (!name) return std::nullopt;
        return ChosenFile{*name, saveType};
    }
    std::optional<ChosenFile> AskOpenFileOfType(const std::string& proposed,
                                                const FileTypes& types) override {
        offeredOpen.push_back(types);
        auto name = AskOpenFile(proposed);
        if (!name) return std::nullopt;
        return ChosenFile{*name, openType};
    }

    std::optional<std::string> AskSaveFile(const std::string& proposed) override {
        proposedSave.push_back(proposed);
        return saveAnswer;
    }
    std::optional<std::string> AskOpenFile(const std::string& proposed) override {
        proposedOpen.push_back(proposed);
        return openAnswer;
    }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool Confirm(const std::string&) override { return false; }
    void ShowError(const std::string& message) override { messages.push_back("error: " + message); }
};

/// Answers questions, the buttons of message boxes and file dialogs from
/// scripts and records every box; a file dialog or a question beyond its
/// script fails the test. A message box beyond its script is answered OK.
/// Boxes are answered on the GUI thread, as a run on its own thread asks them.
class ScriptedQuestions : public Prompts {
public:
    std::vector<std::string> messages, errors, questions;
    std::deque<bool> answers;
    /// Every message box with buttons of its own; its text is in `messages` too.
    std::vector<MessageBoxSpec> boxes;
    /// The buttons pressed in them, by index (-1: OK).
    std::deque<int> pressed;
    /// The answers of the file dialogs with file types (nullopt: cancelled).
    std::deque<std::optional<ChosenFile>> files;
    /// What those dialogs proposed.
    std::vector<std::string> proposedFiles;
    /// Called as each question is asked, before it is answered.
    std::function<void(const std::string&)> onQuestion;
    /// The answers of the CSV character set question (nullopt: cancelled),
    /// and the files it was asked about.
    std::deque<std::optional<std::string>> encodings;
    std::vector<std::string> encodingAsked;

    /// The window asks whether to read another separator as a confirmation.
    bool AskCsvSeparator(const std::string& fileName, char found, const std::string&) override {
        return Confirm(CsvSeparatorQuestion(fileName, found));
    }
    std::optional<std::string> AskCsvEncoding(const std::string& fileName, const std::string&) override {
        encodingAsked.push_back(fileName);
        if (encodings.empty()) {
            ADD_FAILURE() << "unscripted character set question about " << fileName;
            return std::nullopt;
        }
        auto e = encodings.front();
        encodings.pop_front();
        return e;
    }

    int ShowMessageBox(const MessageBoxSpec& box) override {
        boxes.push_back(box);
        messages.push_back(box.Text);
        if (pressed.empty()) return -1;
        int a = pressed.front();
        pressed.pop_front();
        return a;
    }
    std::optional<ChosenFile> AskSaveFileOfType(const std::string& proposed, const FileTypes&) override {
        return scriptedFile(proposed);
    }
    std::optional<ChosenFile> AskOpenFileOfType(const std::string& proposed, const FileTypes&) override {
        return scriptedFile(proposed);
    }

    std::optional<std::string> AskSaveFile(const std::string&) override {
        ADD_FAILURE() << "unexpected save dialog";
        return std::nullopt;
    }
    std::optional<std::string> AskOpenFile(const std::string&) override {
        ADD_FAILURE() << "unexpected open dialog";
        return std::nullopt;
    }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool Confirm(const std::string& question) override {
        questions.push_back(question);
        if (onQuestion) onQuestion(question);
        if (answers.empty()) {
            ADD_FAILURE() << "unscripted question: " << question;
            return false;
        }
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void ShowError(const std::string& message) override {
        errors.push_back(message);
        if (onError) onError(message);
    }
    /// Called as each error box is shown, as a box takes the keyboard focus.
    std::function<void(const std::string&)> onError;

private:
    std::optional<ChosenFile> scriptedFile(const std::string& proposed) {
        proposedFiles.push_back(proposed);
        if (files.empty()) {
            ADD_FAILURE() << "unscripted file dialog";
            return std::nullopt;
        }
        auto f = files.front();
        files.pop_front();
        return f;
    }
};

} // namespace tabwell::test
