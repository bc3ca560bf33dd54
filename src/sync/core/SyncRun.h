#pragma once
// The synchronisation run: writes the loaded snapshot (ClientDataSet2) into a
// table of the database through ClientDataSet1, one apply per row.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "firebird/Components.h"
#include "firebird/SqlNames.h"
#include "sync/core/Revert.h"
#include "sync/core/RunPrompts.h"

namespace tabwell {

/// How many differences a dry run lists.
constexpr size_t kDifferencesShown = 20;

/// What the run reads from the dialog.
struct SyncOptions {
    std::string Table;      // ComboBox1
    std::string Key1;       // ComboBox2
    std::string Key2;       // ComboBox3
    std::string Key3;       // ComboBox4
    bool DoubleKey = false; // CheckBox1
    bool ThreeKey = false;  // CheckBox2
    bool NoCompare = false; // CheckBox3
    // Command-line choices; the dialog leaves them as they are.
    /// Read what the run would read, write nothing, count and list the differences.
    bool DryRun = false;
    /// Refused rows are saved to this snapshot file ("" for none).
    std::string RejectsFile;
    /// The undo journal: each row the run writes is recorded here before its
    /// transaction commits, for `revert` ("" for none).
    std::string UndoFile;
    /// Rows per transaction, each row under its own savepoint; 1: a transaction per row.
    int CommitEvery = 1;
    /// Tries of a row that another run's writing refused for the moment
    /// (update conflicts, a key inserted meanwhile, a row changed between read and write).
    int TransientTries = 4;
    // The window's choices.
    /// Read between rows: once set, the run ends after the row it is writing (nullptr: never).
    const std::atomic<bool>* StopFlag = nullptr;
    /// How many differences a dry run keeps in SyncResult::DifferenceRows.
    size_t DifferencesKept = kDifferencesShown;
};

/// The run's progress as its displays show it: the progress bar and the
/// memo, nothing else (its questions and messages go to RunPrompts). The
/// synchronisation dialog and the command line implement it.
class SyncUi {
public:
    virtual ~SyncUi() = default;
    virtual void SetProgressMax(int max) = 0;
    virtual int ProgressPosition() const = 0;
    virtual void SetProgressPosition(int pos) = 0;
    /// Replaces the memo's whole text and repaints it at once.
    virtual void SetMemoText(const std::string& text) = 0;
    /// Appends a line to the memo.
    virtual void AppendMemoLine(const std::string& line) = 0;
};

/// One difference a dry run found.
struct SyncDifference {
    std::string Key, Field, Old, New;
};

/// What a run did.
struct SyncResult {
    bool Reached = false; // the loop reached the end of the snapshot (or the run ended silently: false)
    int Written = 0;
    int Refused = 0;
    std::vector<SyncRefusal> Refusals; // every refusal, in row order
    int Retried = 0;                   // rows written again after a transient refusal
    std::string RejectsFile;           // the file the refused rows went to, "" when none was written
    // A dry run's findings.
    int ToInsert = 0, ToUpdate = 0, Unchanged = 0;
    std::vector<std::string> Differences;       // "key: FIELD old → new", the first kDifferencesShown
    std::vector<SyncDifference> DifferenceRows; // the first SyncOptions::DifferencesKept
    bool Stopped = false; // ended by SyncOptions::StopFlag before the end of the snapshot
    int LastRow = 0;      // the snapshot rows the run went through
};

/// How many refusals the closing message names.
constexpr size_t kRefusalsShown = 10;

/// Writes the snapshot into the chosen table ("Begin"). Errors end the run
/// where they are raised and propagate; refused rows are counted and reported.
/// The progress goes to `ui`; the one question (inserting into a table that
/// has rows) and the closing message, shown once the run has gone through
/// the snapshot or been stopped, go to `prompts`.
SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, SyncUi& ui, RunPrompts& prompts);

/// Refuses, before anything is written, an output `file` of a run (`what`:
/// "undo", "rejects") that is the connection's database file, the loaded
/// snapshot `input` (any form: a snapshot, a workbook, a CSV file) or the
/// run's `other` output; links are followed, and outputs not yet made are
/// compared by where they would be. An empty `file` passes.
void CheckRunOutput(TabwellComponents& c, const std::string& file, const char* what, const std::string& input,
                    const std::string& other);

/// The closing message of a run with refusals.
std::string RefusalMessage(const SyncResult& r);

/// The closing message of a run stopped by its stop flag: where, and what it wrote.
std::string StoppedMessage(const SyncResult& r);

/// What a dry run prints: the counts line, then the differences, one per line.
std::string DryRunReport(const SyncResult& r, bool noCompare);

} // namespace tabwell
