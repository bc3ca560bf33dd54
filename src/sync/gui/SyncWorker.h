#pragma once
// A synchronisation run on a thread of its own, so that the dialog repaints
// while it works. The worker owns the run's view of the progress bar and
// memo and sends them to the dialog by queued signals, a few times a second;
// the run's questions go to the prompts on the GUI thread, the worker
// waiting until they are answered, and its closing message is kept for the
// dialog to show, with what can be done about the run, once it has ended.
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <atomic>
#include <exception>
#include <string>

#include "app/core/Prompts.h"
#include "sync/core/SyncRun.h"

namespace tabwell {

class SyncWorker : public QObject, public SyncUi {
    Q_OBJECT
public:
    /// A run of `options` over `c`, starting from the displays' current state.
    /// `gui` lives on the GUI thread: the prompts are called there.
    SyncWorker(TabwellComponents& c, SyncOptions options, Prompts& prompts, QObject* gui, int progressPos,
               int progressMax, std::string memo);

    /// The run; on the worker's thread. Emits Finished however it ends.
    void Run();

    /// Asks the run to end after the row it is writing.
    void Stop() { stop_.store(true); }

    // Read once Finished has been received.
    const SyncResult& Result() const { return result_; }
    std::exception_ptr Error() const { return error_; }
    /// The run's closing message, "" when it showed none (it ended before
    /// going through the snapshot: a question answered No, an error).
    const std::string& FinalMessage() const { return asked_.finalMessage; }
    int Position() const { return pos_; }
    int Maximum() const { return max_; }
    const std::string& Memo() const { return memo_; }

    // SyncUi, on the worker's thread.
    void SetProgressMax(int max) override;
    int ProgressPosition() const override { return pos_; }
    void SetProgressPosition(int pos) override;
    void SetMemoText(const std::string& text) override;
    void AppendMemoLine(const std::string& line) override;

signals:
    /// The displays as they stand: position, maximum, the memo's whole text.
    void Progress(int pos, int max, const QString& memo);
    void Finished();

private:
    /// The run's questions and messages, on the worker's thread.
    class Asked : public RunPrompts {
    public:
        Asked(Prompts& prompts, QObject* gui) : prompts_(prompts), gui_(gui) {}
        bool Confirm(const std::string& question) override;
        void ShowMessage(const std::string& text) override;
        std::string finalMessage;

    private:
        Prompts& prompts_;
        QObject* gui_;
    };

    /// Sends the displays when the last sending is long enough ago.
    void changed();
    void send();

    TabwellComponents& c_;
    SyncOptions options_;
    Asked asked_;
    std::atomic<bool> stop_{false};
    int pos_, max_;
    std::string memo_;
    QElapsedTimer sent_;
    SyncResult result_;
    std::exception_ptr error_;
};

/// Where the window's runs keep their undo journals:
/// $XDG_DATA_HOME/tabwell/journal, or ~/.local/share/tabwell/journal.
std::string JournalFolder();

/// A new journal file for a run into `table` now: "20261216-163000-STOCK.undo"
/// in the journal folder (made when missing), never the name of an existing file.
std::string NewJournalFile(const std::string& table);

/// The box that ends a run from the window: the run's closing message, with
/// the warning icon and every refusal in its details when rows were refused;
/// "Save refused rows..." writes them to a snapshot file, "Undo this update"
/// reverts the run from `journal` after a confirmation. `snap` holds the rows
/// the run read.
void ShowRunOutcome(Prompts& prompts, TabwellComponents& c, const SyncResult& r, const std::string& message,
                    const std::string& journal);

/// The journal's file types in the revert dialog.
FileTypes JournalFileTypes();

/// "Revert an update...": asks for a journal (in the journal folder), then
/// whether to revert it (its table, time and rows), reverts the table from it
/// and shows what it did; false when cancelled.
bool RevertFromJournal(Prompts& prompts, TabwellComponents& c);

} // namespace tabwell
