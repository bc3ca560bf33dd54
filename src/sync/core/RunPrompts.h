#pragma once
// The questions and messages of a synchronisation run. They go to the
// application's prompts (app/core's Prompts answers them); what the run
// tells its displays as it goes goes to its progress interface, SyncUi.
#include <string>

namespace tabwell {

class RunPrompts {
public:
    virtual ~RunPrompts() = default;
    /// The confirmation box (title "Confirm"); true for Yes.
    virtual bool Confirm(const std::string& question) = 0;
    /// The plain message box.
    virtual void ShowMessage(const std::string& text) = 0;
};

} // namespace tabwell
