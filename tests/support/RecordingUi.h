#pragma once
// A synchronisation run's displays and prompts for tests, the one double of
// SyncUi and RunPrompts: records what the run shows and answers its one
// question as told.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync/core/SyncRun.h"

namespace tabwell::test {

class RecordingUi : public SyncUi, public RunPrompts {
public:
    bool answer = true;
    int max = 100, pos = 0, confirms = 0;
    std::string memo = "Memo1";
    std::vector<std::string> messages;
    /// Called with the progress position as each row starts.
    std::function<void(int)> onRow;
    /// Called with each new memo text (a test may throw from it: a display gone).
    std::function<void(const std::string&)> onMemo;

    void SetProgressMax(int m) override { max = m; }
    int ProgressPosition() const override { return pos; }
    void SetProgressPosition(int p) override {
        pos = p;
        if (onRow) onRow(p);
    }
    void SetMemoText(const std::string& t) override {
        if (onMemo) onMemo(t);
        memo = t;
    }
    void AppendMemoLine(const std::string& l) override { memo += "\n" + l; }
    bool Confirm(const std::string& q) override {
        EXPECT_EQ(q, "目的檔非空白. 是否繼續 ?");
        ++confirms;
        return answer;
    }
    void ShowMessage(const std::string& t) override { messages.push_back(t); }
};

/// A run whose progress, question and messages all go to `ui`.
inline SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, RecordingUi& ui) {
    return tabwell::RunSync(c, o, ui, ui);
}

} // namespace tabwell::test
