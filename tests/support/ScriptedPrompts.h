#pragma once
// The dialogs and message boxes of the tests: answers given in advance, every
// box recorded. No test ever waits on a real modal box.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "app/core/Prompts.h"

namespace tabwell::test {

/// Answers the file dialogs with fixed names (no name: the dialog is
/// cancelled) and records the names they proposed; questions are answered No;
/// messages and errors ("error: " in front) are recorded in order.
class ScriptedPrompts : public Prompts {
public:
    std::optional<std::string> saveAnswer, openAnswer;
    std::vector<std::string> proposedSave, proposedOpen, messages;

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

/// Answers questions from a script and records every box; a file dialog, or
/// a question beyond the script, fails the test.
class ScriptedQuestions : public Prompts {
public:
    std::vector<std::string> messages, errors, questions;
    std::deque<bool> answers;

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
        if (answers.empty()) {
            ADD_FAILURE() << "unscripted question: " << question;
            return false;
        }
        bool a = answers.front();
        answers.pop_front();
        return a;
    }
    void ShowError(const std::string& message) override { errors.push_back(message); }
};

} // namespace tabwell::test
