#pragma once
// The undo journal of a synchronisation run: an append-only file of
// checksummed records. A header names the database, the table, the run's
// keys and the columns; then each transaction's changes are appended, with a
// pending mark, and flushed to disk before the transaction commits, and a
// commit mark is appended after it. Nothing already on disk is rewritten, so
// the cost of a record does not depend on how many came before it.
#include <string>
#include <string_view>
#include <vector>

#include "base/Errors.h"
#include "values/RowStore.h"

namespace tabwell {

/// What tells one database from another: the engine's time stamp of its
/// creation, which a move of the file keeps and a restore or another
/// database does not, and where it was when the journal was written.
struct DatabaseIdentity {
    std::string Created; // "2026-12-18 05:17:34.1234"; "" when not known (undo files of form 2)
    std::string Path;    // the database's file as the server named it
};

/// What the journal's header names.
struct JournalHeader {
    std::string Database;          // the connection's database, as its settings name it
    DatabaseIdentity Identity;     // the database the run wrote into
    long long Started = 0;         // when the run began, seconds since 1970 (0: not known)
    std::string Table;             // as the run was given it
    std::vector<std::string> Keys; // the keyed run's key fields; none for a run without comparison
    std::vector<FieldDef> Columns; // the fields the run wrote, in order
};

/// One row the run wrote, its values encoded over the header's columns.
struct JournalChange {
    bool Insert = false;
    std::string NewRow; // what the run wrote
    std::string OldRow; // what an update replaced
};

/// The changes of one transaction.
struct JournalBatch {
    /// Committed: the commit mark followed. Pending: the changes were on disk
    /// before the commit was asked for, but no mark says whether it happened.
    enum class State { Committed, Pending } State = State::Committed;
    /// The server's number of the batch's transaction (0: unknown): the rows
    /// it wrote carry it as their RDB$RECORD_VERSION once it has committed.
    long long Transaction = 0;
    std::vector<JournalChange> Changes;
};

struct JournalContents {
    JournalHeader Header;
    std::vector<JournalBatch> Batches;
    /// A last record cut short or damaged, followed by nothing or by bytes
    /// that hold no record (a power cut while appending), was ignored.
    bool TornTail = false;
    /// Where the readable records end: a mark appended later goes here.
    size_t ValidEnd = 0;
    /// The file's form (2: written before journals named their database's identity).
    unsigned Form = 0;
    /// A revert put the table back already; when, seconds since 1970.
    bool Reverted = false;
    long long RevertedAt = 0;
    /// How many changes the journal holds, committed or pending.
    int ChangeCount() const;
};

/// The journal could not be written or made durable: what was committed
/// before stays on record, the transaction at hand is not committed.
class JournalWriteError : public TabwellError {
public:
    using TabwellError::TabwellError;
};

/// Appends a run's changes: records are noted as rows are written, made
/// durable (appended and flushed) with a pending mark naming their
/// transaction before it commits, and followed by a commit mark after. A
/// failure to write or flush throws JournalWriteError, and every later call
/// that would put records on disk throws again: the transaction whose
/// records failed must not commit. The file is never truncated or rewritten
/// once created.
class JournalWriter {
public:
    /// Creates the file (an existing one is replaced) and puts the header on disk.
    JournalWriter(const std::string& file, const JournalHeader& header);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    /// Where the notes stand now: Drop(Mark()) forgets what is noted after.
    size_t Mark() const { return notes_.size(); }
    /// Notes a row written in the open transaction: what it holds now (as
    /// stored, after triggers and defaults) and what an update replaced.
    size_t Note(bool insert, std::string_view newRow, std::string_view oldRow);
    /// Forgets the notes from `mark` on: their writes were refused and undone.
    void Drop(size_t mark);
    /// Before transaction number `transaction` commits: its notes and a
    /// pending mark naming it are appended and flushed (fdatasync). Throws
    /// JournalWriteError when they are not durable; the caller rolls back.
    void BeforeCommit(long long transaction);
    /// Whether a write or flush failed; nothing more is put on record then.
    bool Failed() const { return !failure_.empty(); }
    /// Batches durable and committed so far, and their changes.
    int CommittedChanges() const { return committedChanges_; }
    /// After the commit: the commit mark is appended (on disk with the next flush or at the end).
    void AfterCommit();
    /// The transaction was rolled back: its notes are forgotten.
    void RolledBack();
    /// Flushes what was appended since the last flush (the run's end): commit
    /// marks only, whose loss revert makes up for, so a failure is not raised.
    void Close();

private:
    void append(const std::string& bytes);
    void flush();
    [[noreturn]] void fail(const std::string& text);

    std::string full_;
    int fd_ = -1;
    std::string notes_;          // framed change records of the open transaction
    unsigned batch_ = 0;         // number of the last batch given a pending mark
    bool pendingMarked_ = false; // a pending mark awaits its commit mark
    bool unflushed_ = false;
    std::string failure_;    // the first failure's text
    int pendingChanges_ = 0; // changes under the pending mark
    int committedChanges_ = 0;
};

/// Reads a journal. A file in no journal form, or of a form this version does
/// not read, is refused with a message saying so; so is one with a damaged
/// record that a whole record follows.
JournalContents ReadJournal(const std::string& file);

/// Reads only a journal's header (what a reader choosing among many journals
/// needs), refusing a file that is not a journal as ReadJournal does.
JournalHeader ReadJournalHeaderOf(const std::string& file);

/// Appends the mark that the journal's changes were reverted at `when`
/// (seconds since 1970), in place of a torn tail, and flushes it.
void MarkJournalReverted(const std::string& file, const JournalContents& j, long long when);

/// For tests of a crash: when TABWELL_TEST_KILL_AT is "<point>" or
/// "<point>:<n>", the process kills itself (SIGKILL) the n-th time it
/// reaches `point` ("write": a row written, not yet on record; "flush": on
/// record, not yet committed; "commit": committed, no commit mark yet).
void JournalKillPoint(const char* point);

} // namespace tabwell
