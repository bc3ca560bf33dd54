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

#include "values/RowStore.h"

namespace tabwell {

/// What the journal's header names.
struct JournalHeader {
    std::string Database;          // the connection's database, as its settings name it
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
    /// A last record cut short or damaged (a power cut while appending) was ignored.
    bool TornTail = false;
};

/// Appends a run's changes. Changes are held until their transaction is
/// about to commit; the file is never truncated or rewritten once created.
class JournalWriter {
public:
    /// Creates the file (an existing one is replaced) and puts the header on disk.
    JournalWriter(const std::string& file, const JournalHeader& header);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    /// Notes a row about to be written; gives a mark to Drop it by when the write is refused.
    size_t Note(bool insert, std::string_view newRow, std::string_view oldRow);
    /// Forgets the notes from `mark` on: their writes were refused and undone.
    void Drop(size_t mark);
    /// Before transaction number `transaction` commits: its notes and a
    /// pending mark naming it are appended and flushed.
    void BeforeCommit(long long transaction);
    /// After the commit: the commit mark is appended (on disk with the next flush or at the end).
    void AfterCommit();
    /// The transaction was rolled back: its notes are forgotten.
    void RolledBack();
    /// Flushes what was appended since the last flush (the run's end).
    void Close();

private:
    void append(const std::string& bytes);
    void flush();

    std::string full_;
    int fd_ = -1;
    std::string notes_;          // framed change records of the open transaction
    unsigned batch_ = 0;         // number of the last batch given a pending mark
    bool pendingMarked_ = false; // a pending mark awaits its commit mark
    bool unflushed_ = false;
};

/// Reads a journal. A file in no journal form, or of a form this version does
/// not read, is refused with a message saying so.
JournalContents ReadJournal(const std::string& file);

/// For tests of a crash: when TABWELL_TEST_KILL_AT is "<point>" or
/// "<point>:<n>", the process kills itself (SIGKILL) the n-th time it
/// reaches `point` ("write": a row written, not yet on record; "flush": on
/// record, not yet committed; "commit": committed, no commit mark yet).
void JournalKillPoint(const char* point);

} // namespace tabwell
