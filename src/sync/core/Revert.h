#pragma once
// Puts a table back as it was before a synchronisation run, from the run's
// undo journal.
#include <string>
#include <vector>

#include "firebird/Components.h"
#include "sync/core/Journal.h"

namespace tabwell {

/// One refused snapshot row of a run, or one change of a journal that revert left.
struct SyncRefusal {
    int Row = 0;        // 1-based snapshot row number; for revert, the change's number in the journal
    std::string Text;   // the server's reason, or why revert left it
    std::string Key;    // "PROD_ID P000004": the key values, or the first fields in a run without keys
    std::string Field;  // the field the reason concerns, "" when not known
    std::string Reason; // the reason in a few words ("74 characters, at most 60"), "" when Text says it best
    int FileRow = 0;    // the row as the operator finds it in a spreadsheet file (title row counted), 0: Row
};

/// What `revert` did.
struct RevertResult {
    int Restored = 0;    // updated rows given their old values back
    int Deleted = 0;     // inserted rows deleted
    int NotWritten = 0;  // changes whose transaction never committed (the run ended while committing them)
    int AlreadyBack = 0; // committed changes whose row already holds what was there before the run
    std::vector<SyncRefusal> Refusals; // the first few changes left, last change first
    int Refused = 0;
    bool TornTail = false; // the journal's last record was cut short and ignored
    /// A journal of form 2, which names no database identity: checked by the database's name only.
    bool CheckedByNameOnly = false;
    /// Why the journal could not be marked reverted ("" when it was).
    std::string MarkFailure;
};

/// The database the connection is attached to, as a journal records it.
DatabaseIdentity CurrentDatabaseIdentity(TabwellComponents& c);

/// What the window asks before a revert: the journal's table, when its run
/// began, how many rows it holds and its database. Throws, as revert would,
/// for a journal that cannot be read, was reverted already or belongs to
/// another database than the connection's.
std::string RevertQuestion(TabwellComponents& c, const std::string& undoFile);

/// Puts the table of an undo journal back as it was before the run that
/// wrote it, in one transaction, last change first. A row is found by the
/// table's primary key or a unique constraint, else by the run's keys, else
/// by every column; it is deleted or given its old values back only while it
/// holds exactly what the run wrote and no other row matches. Rows changed
/// since, and rows that several rows match, are left and reported. A journal
/// of another database, or one reverted already, is refused before anything
/// changes; a revert that committed marks its journal reverted.
RevertResult RevertSync(TabwellComponents& c, const std::string& undoFile);

/// The message `revert` prints.
std::string RevertMessage(const RevertResult& r);

} // namespace tabwell
