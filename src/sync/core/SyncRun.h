#pragma once
// The synchronisation run: writes the loaded snapshot (ClientDataSet2) into a
// table of the database through ClientDataSet1, one apply per row.
#include <string>
#include <vector>

#include "firebird/Components.h"
#include "firebird/SqlNames.h"

namespace tabwell {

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
    /// What the run replaces is recorded in this snapshot file ("" for none).
    std::string UndoFile;
    /// Rows per transaction, each row under its own savepoint; 1: a transaction per row.
    int CommitEvery = 1;
    /// Tries of a row that another run's writing refused for the moment
    /// (update conflicts, a key inserted meanwhile, a row changed between read and write).
    int TransientTries = 4;
};

/// The dialog's side of a run: progress bar, memo and the two boxes.
/// The synchronisation dialog and the command line implement it.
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
    /// The confirmation box (title "Confirm"); true for Yes.
    virtual bool Confirm(const std::string& question) = 0;
    /// The plain message box.
    virtual void ShowMessage(const std::string& text) = 0;
    /// Closes the dialog after a run that reached its end.
    virtual void CloseDialog() = 0;
};

/// One refused snapshot row.
struct SyncRefusal {
    int Row = 0;      // 1-based snapshot row number
    std::string Text; // the server's reason
};

/// What a run did.
struct SyncResult {
    bool Reached = false; // the loop reached the end of the snapshot (or the run ended silently: false)
    int Written = 0;
    int Refused = 0;
    std::vector<SyncRefusal> Refusals; // the first few refusals
    int Retried = 0;                   // rows written again after a transient refusal
    std::string RejectsFile;           // the file the refused rows went to, "" when none was written
    // A dry run's findings.
    int ToInsert = 0, ToUpdate = 0, Unchanged = 0;
    std::vector<std::string> Differences; // "key: FIELD old → new", the first kDifferencesShown
};

/// How many differences a dry run lists.
constexpr size_t kDifferencesShown = 20;

/// How many refusals the closing message names.
constexpr size_t kRefusalsShown = 10;

/// Writes the snapshot into the chosen table ("Begin"). Errors end the run
/// where they are raised and propagate; refused rows are counted and reported.
SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, SyncUi& ui);

/// The closing message of a run with refusals.
std::string RefusalMessage(const SyncResult& r);

/// What a dry run prints: the counts line, then the differences, one per line.
std::string DryRunReport(const SyncResult& r, bool noCompare);

/// What `revert` did.
struct RevertResult {
    int Restored = 0;                  // updated rows given their old values back
    int Deleted = 0;                   // inserted rows deleted
    int Skipped = 0;                   // rows the run never changed (it stopped before them)
    std::vector<SyncRefusal> Refusals; // rows changed by someone else since the run
    int Refused = 0;
};

/// Puts the table of an undo file back as it was before the run that wrote
/// the file, in one transaction. Rows changed since by someone else are left
/// and reported.
RevertResult RevertSync(TabwellComponents& c, const std::string& undoFile);

/// The message `revert` prints.
std::string RevertMessage(const RevertResult& r);

} // namespace tabwell
