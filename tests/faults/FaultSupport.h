#pragma once
// Helpers shared by the fault tests: a run's side of the dialog that records
// what it was shown, scripted file dialogs, and reading tables back through a
// connection of their own.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/core/Commands.h"
#include "app/core/Components.h"
#include "app/core/Prompts.h"
#include "support/QueryRows.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

namespace tabwell::test {

/// Records what a run shows and answers its question with `answer`.
/// `onRow` is called with the progress position as each row starts.
class RecordingUi : public SyncUi {
public:
    bool answer = true;
    int max = 0, pos = 0;
    std::string memo = "Memo1";
    std::vector<std::string> messages;
    std::function<void(int)> onRow;

    void SetProgressMax(int m) override { max = m; }
    int ProgressPosition() const override { return pos; }
    void SetProgressPosition(int p) override {
        pos = p;
        if (onRow) onRow(p);
    }
    void SetMemoText(const std::string& t) override { memo = t; }
    void AppendMemoLine(const std::string& l) override { memo += "\n" + l; }
    bool Confirm(const std::string&) override { return answer; }
    void ShowMessage(const std::string& t) override { messages.push_back(t); }
    void CloseDialog() override {}
};

/// Answers the file dialogs with fixed names; never opens a real box.
class ScriptedPrompts : public Prompts {
public:
    std::optional<std::string> saveAnswer, openAnswer;
    std::vector<std::string> messages;
    std::optional<std::string> AskSaveFile(const std::string&) override { return saveAnswer; }
    std::optional<std::string> AskOpenFile(const std::string&) override { return openAnswer; }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool Confirm(const std::string&) override { return false; }
    void ShowError(const std::string& message) override { messages.push_back("error: " + message); }
};

/// Every row of a query as "a,b,c;", as another user sees them.
inline std::string Rows(const std::string& sql) { return QueryRows(sql); }

/// Loads `rows` of (ID, NAME, QTY) into the snapshot table: the layout of
/// DEST, the destination table of the run's fault tests.
inline void FillDestSnapshot(TClientDataSet& snapshot, const std::vector<std::vector<Variant>>& rows) {
    FillTable(snapshot,
              {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20), Def("QTY", FieldType::Integer)},
              rows);
}

/// A run into DEST keyed on ID, or without comparison.
inline SyncOptions DestRun(bool noCompare = false) {
    SyncOptions o;
    o.Table = "DEST";
    o.Key1 = "ID";
    o.NoCompare = noCompare;
    return o;
}

/// The row numbers a run's closing message names ("row N: ...").
inline std::vector<int> RowsNamedIn(const std::string& message) {
    std::vector<int> rows;
    std::regex re("(^|\r\n)row ([0-9]+): ");
    for (auto it = std::sregex_iterator(message.begin(), message.end(), re); it != std::sregex_iterator();
         ++it)
        rows.push_back(std::stoi((*it)[2]));
    return rows;
}

} // namespace tabwell::test
