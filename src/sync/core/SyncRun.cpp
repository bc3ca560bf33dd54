#include "sync/core/SyncRun.h"
#include "sync/core/SyncRefusals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <unordered_set>

#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "firebird/FbSession.h"
#include "firebird/KeyWhere.h"
#include "firebird/SQLConnection.h"
#include "firebird/SQLDataSet.h"
#include "snapshot/Snapshot.h"
#include "sync/core/ColumnValues.h"
#include "sync/core/Journal.h"
#include "sync/core/SheetHeaders.h"
#include "values/FieldText.h"

namespace tabwell {

namespace {

/// Runs `end` when the run ends, however it ends: displays resumed, the
/// provider's run mode (prepared statements, shared reads) left.
template <typename End> class OnExit {
public:
    explicit OnExit(End end) : end_(std::move(end)) {}
    ~OnExit() { end_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    End end_;
};

OnExit<std::function<void()>> SuspendControls(TClientDataSet& ds) {
    ds.DisableControls();
    return OnExit<std::function<void()>>([&ds] { ds.EnableControls(); });
}

OnExit<std::function<void()>> ProviderRun(TDataSetProvider& p) {
    p.BeginRun();
    return OnExit<std::function<void()>>([&p] { p.EndRun(); });
}

// A key travels as the value itself: its text form would be read back by the
// server under other rules (two-digit years, 15 digits, the locale's words).
// A null key finds the rows whose key is null: the parameter is typed for it.
void SetKeyParam(TParam& p, const Variant& v) {
    if (v.isNull() && p.DataType == Variant::Kind::Null) p.DataType = Variant::Kind::String;
    p.SetValue(v);
}

void Advance(SyncUi& ui, int max) {
    ui.SetProgressPosition(std::min(ui.ProgressPosition() + 1, max));
}

// Each field of the destination row takes the snapshot field of the same name.
// A null stays null: a memo's or binary's value reads as the empty text then.
void CopyRow(TClientDataSet& dest, TClientDataSet& snap) {
    for (int i = 0; i < dest.FieldCount(); ++i) {
        TField& f = dest.Fields(i);
        const TField& from = snap.FieldByName(f.FieldName());
        f.SetAsVariant(from.IsNull() ? Variant::Null() : from.AsVariant());
    }
}

std::string Count(int n, const char* what) {
    return std::to_string(n) + (n == 1 ? " row " : " rows ") + what;
}

// Refusals that another writer's work causes for the moment: read and
// write the row again and it goes in.
bool Transient(FailureKind kind, bool wasInsert) {
    switch (kind) {
    case FailureKind::Conflict:
        return true;
    case FailureKind::DuplicateKey:
        return wasInsert; // another run inserted the key after this one read
    case FailureKind::RowGone:
        return !wasInsert; // the row changed between this run's read and write
    default:
        return false;
    }
}

// Snapshot rows whose keys one lookup statement carries: one context a row,
// besides the table and the derived table, of the 256 a statement may have;
// the keys kept under 1 MB of input (a text takes 4 bytes a character in
// UTF8; the engine refuses a statement whose request, its input message
// included, passes about 10 MB: "request size limit exceeded").
size_t LookupRowsPerStatement(const std::vector<FieldDef>& defs, const std::vector<std::string>& keys) {
    constexpr size_t kMostRows = 200, kMessageBytes = 1024 * 1024;
    size_t perRow = 0;
    for (const auto& key : keys) {
        auto d = std::find_if(defs.begin(), defs.end(), [&](const FieldDef& f) { return f.Name == key; });
        // Not a field of the select list, or a BLOB: looked up row by row.
        if (d == defs.end() || IsBlobType(d->DataType)) return 0;
        perRow += d->DataType == FieldType::String ? 4 * static_cast<size_t>(d->Size) + 4 : 16;
    }
    return std::min(kMostRows, kMessageBytes / std::max<size_t>(perRow, 1));
}

// Rows one write statement carries: an EXECUTE BLOCK of an INSERT or UPDATE
// a row, each a context of the 256 a statement may have (100 UPDATEs in a
// block were taken, 250 refused; 80 keeps room), its inputs (an update's new
// and old values) kept under 1 MB (a tenth of the request size the engine
// takes, which leaves room for the outputs a journalled block returns), its
// text under 512 KB (a block of 2 MB was taken).
size_t WriteRowsPerStatement(const std::vector<FieldDef>& defs, const std::string& table) {
    constexpr size_t kMostRows = 80, kMessageBytes = 1024 * 1024, kTextBytes = 512 * 1024;
    size_t bytes = 0, text = 64;
    for (const auto& d : defs) {
        bytes += 2 * (d.DataType == FieldType::String ? 4 * static_cast<size_t>(d.Size) + 4 : 16);
        text += 2 * (2 * d.Name.size() + table.size() + 60);
    }
    return std::min({kMostRows, kMessageBytes / std::max<size_t>(bytes, 1), kTextBytes / text});
}

// ------------------------------------------------------------------ the run

class Run {
public:
    Run(TabwellComponents& c, const SyncOptions& o, SyncUi& ui, RunPrompts& prompts)
        : c_(c), o_(o), ui_(ui), prompts_(prompts), snap_(c.ClientDataSet2), dest_(c.ClientDataSet1),
          prov_(c.DataSetProvider1) {}
    ~Run() {
        prov_.BeforeCommit = nullptr;
        prov_.AfterCommit = nullptr;
        prov_.Written = nullptr;
        prov_.WholeBlobs = false;
    }

    SyncResult Go();

private:
    void NoCompare(const std::string& list, const std::string& table);
    void Keyed(const std::string& list, const std::string& table);
    void Refuse(int rowNo, const std::string& text);
    bool CopyAndPost(int rowNo);
    /// Applies the posted row; true when written. `undo` records it first.
    bool Apply(int rowNo, bool& transient, bool wasInsert);
    void Commit(bool force);
    void Finish();
    void DryRunCompare(const std::vector<std::string>& keys);
    /// Finds the destination rows of the current snapshot row's key and
    /// loads them into the destination table; false when the row is refused.
    /// `alone`: by a lookup of its own, made now.
    bool FindRows(int rowNo, bool alone);
    /// Reads and writes (or, in a dry run, compares) the current snapshot
    /// row, trying it again when another writer refused it for the moment.
    /// In batches its write waits for the rows after it (FlushWrites) unless `alone`.
    void WriteRow(int rowNo, bool alone);
    /// Applies the posted insert of a run without keys on its own; refuses it when refused.
    void InsertAlone(int rowNo);
    /// Writes the rows waiting in one statement; rows it could not write are
    /// read and written again on their own.
    void FlushWrites();
    /// Looks up the keys of the snapshot rows from the current one on, together.
    void LookAhead();
    /// Loads the destination rows that snapshot row `i` (from ahead_.first)
    /// found in the rows looked up together. Its own read replaced no text
    /// (else the lookup would have left it to be read alone). A key that
    /// found one row gives its identity to the row's update.
    void TakeAhead(size_t i) {
        dest_.SetData(destDefs_, ahead_.rowsOf(i));
        if (!o_.UndoFile.empty() && !o_.DryRun) replacedBefore_ = c_.SQLConnection1.Session().ReplacedTexts();
        const Ahead::Found f = ahead_.of[i];
        rowIdentity_ = f.count == 1 && f.at < ahead_.ids.size() ? ahead_.ids[f.at] : RowIdentity();
    }
    /// An error that ends the run: after refusals its message carries them.
    [[noreturn]] void Stop(const std::exception_ptr& e);
    /// The journal could not be made durable: the open transaction is rolled
    /// back and the message says what stays written and what does not.
    [[noreturn]] void JournalFailed(const JournalWriteError& e);
    /// Refuses a row whose destination values were not read as stored (a
    /// text the locale's set cannot hold): its journal could not put them back.
    bool ReadAsStored(int rowNo);
    void SaveRejects();
    /// Refuses, before anything is written, an output file that is an input or the other output.
    void CheckOutputs();
    /// Opens the undo journal, which the provider then keeps up to date around each commit.
    void StartUndo(const std::vector<std::string>& keys);
    /// The stop flag, read between rows.
    bool StopAsked() const { return o_.StopFlag && o_.StopFlag->load(std::memory_order_relaxed); }

    TabwellComponents& c_;
    const SyncOptions& o_;
    SyncUi& ui_;
    RunPrompts& prompts_;
    TClientDataSet& snap_;
    TClientDataSet& dest_;
    TDataSetProvider& prov_;
    SyncResult r_;
    RowStore rejects_;
    std::unique_ptr<JournalWriter> undo_;
    int inBatch_ = 0;
    int committed_ = 0;  // rows written and committed
    int txFirstRow_ = 0; // the first row the open transaction wrote
    unsigned long long replacedBefore_ = 0;
    bool waitOnLocks_ = true;
    std::vector<std::string> keys_; // the key fields; in a run without keys the first fields name a row

    // A keyed run's lookups. The keys of the snapshot rows ahead are looked
    // up in one statement (one round trip, not one per row); the rows found
    // for each snapshot row wait here until the run reaches it.
    std::string query_;                // one row's lookup: its command text names the table for the applies
    std::vector<std::string> keyCols_; // the key columns as the statement writes them
    std::string table_;                // the table as the statement writes it
    std::string aliasList_;            // the select list, each field of the table's alias
    std::vector<std::string> selectNames_; // the column each snapshot field is written to, in field order
    std::vector<FieldDef> columns_;  // the destination's columns when values are checked by them, else none
    std::vector<FieldDef> destDefs_; // the destination's fields as the lookup reads them
    size_t aheadRows_ = 0;           // snapshot rows per lookup statement (0: one row at a time)
    // How each key column compares its values, when it is known here (else
    // empty): a lookup whose keys all differ by it needs no server comparison
    // of its rows' keys with one another.
    enum class KeyCompare : uint8_t { Integer, Bytes };
    std::vector<KeyCompare> keyCompare_;
    // Whether the lookups read each row's identity (RowIdentity) for its
    // update: a table's rows have one (a view's or an external file's not).
    bool identities_ = false;
    /// Learns keyCompare_ and identities_ from the system tables (when
    /// `identify` asks for identities, or a key is a text).
    void LearnTable(const std::string& table, bool identify);
    RowIdentity rowIdentity_; // of the one destination row the current row found, if known
    /// Whether the server could take two of the lookup's keys for one: false
    /// only when the keys' comparison here tells them all apart.
    bool KeysMayRepeat(const std::vector<TParam>& params, size_t rows);
    std::map<std::pair<bool, size_t>, std::string> lookupTexts_; // by (keys may repeat, slots)
    size_t writeRows_ = 0; // rows written per statement in batches (0: each on its own)
    struct PendingWrite {
        int rowNo;
        size_t recNo;
        ChangeLogEntry change;
        RowIdentity identity; // of the row an update read, if known
    };
    std::vector<PendingWrite> pending_;
    struct Ahead {
        size_t first = 0, end = 0; // the snapshot rows [first, end) looked up
        // The destination rows found, in snapshot row order, in one store
        // for the statement (replaced by the next): a row costs its bytes.
        RowStore found;
        struct Found {
            uint32_t at = 0, count = 0; // the rows of `found` that a snapshot row's key found
        };
        std::vector<Found> of;        // per snapshot row
        std::vector<char> alone;      // per row: to be looked up on its own when reached
        std::vector<RowIdentity> ids; // per row of `found`, when the lookup read them
        std::vector<char> converts;   // per row: its values were found to convert to the columns
        bool Converts(size_t recNo) const {
            return recNo >= first && recNo < end && converts.size() == end - first && converts[recNo - first];
        }
        /// The destination rows of snapshot row `i` (from `first`), as a table's rows.
        RowStore rowsOf(size_t i) const {
            const Found f = of[i];
            return found.share([f](size_t k) { return k >= f.at && k < f.at + f.count; });
        }
    } ahead_;
};

void Run::Refuse(int rowNo, const std::string& text) {
    ++r_.Refused;
    SyncRefusal f{rowNo, text, RowKeyText(snap_, keys_), {}, {}};
    if (snap_.FirstFileRow() > 0) f.FileRow = static_cast<int>(snap_.FirstFileRow()) + rowNo - 1;
    ExplainRefusal(f, snap_, dest_, keys_);
    // In row order: a row of a write block is refused after the rows behind it were read.
    auto at = std::upper_bound(r_.Refusals.begin(), r_.Refusals.end(), rowNo,
                               [](int row, const SyncRefusal& x) { return row < x.Row; });
    const size_t index = static_cast<size_t>(at - r_.Refusals.begin());
    r_.Refusals.insert(at, std::move(f));
    if (!o_.RejectsFile.empty()) rejects_.insert(index, snap_.Rows().row(snap_.RecNo()));
}

void Run::SaveRejects() {
    if (o_.DryRun || o_.RejectsFile.empty() || rejects_.size() == 0) return;
    SaveSnapshot(o_.RejectsFile, snap_.FieldDefs(), rejects_);
    r_.RejectsFile = FullPath(o_.RejectsFile);
}

bool Run::Apply(int rowNo, bool& transient, bool wasInsert) {
    transient = false;
    // A row written on its own after its block may come before the block's rows.
    if (inBatch_ == 0 || rowNo < txFirstRow_) txFirstRow_ = rowNo;
    // The provider notes the row as stored once written; on record only
    // when its transaction commits.
    const size_t mark = undo_ ? undo_->Mark() : 0;
    int refused = dest_.ApplyUpdates(0);
    if (refused == 0) {
        ++r_.Written;
        ++inBatch_;
        if (!prov_.InBatch()) {
            committed_ = r_.Written;
            inBatch_ = 0;
        }
        return true;
    }
    if (undo_) undo_->Drop(mark);
    transient = waitOnLocks_ && Transient(prov_.LastRefusal(), wasInsert);
    // Taken out of the log so that it cannot hold back the rows after it.
    while (dest_.ChangeCount() > 0)
        dest_.DropChange(static_cast<size_t>(dest_.ChangeCount() - 1));
    return false;
}

void Run::Commit(bool force) {
    const size_t waiting = pending_.size();
    if (waiting > 0 && (force || waiting >= writeRows_ ||
                        (prov_.InBatch() && inBatch_ + static_cast<int>(waiting) >= o_.CommitEvery)))
        FlushWrites();
    if (!prov_.InBatch()) return;
    if (!force && inBatch_ < o_.CommitEvery) return;
    prov_.CommitBatch();
    inBatch_ = 0;
    committed_ = r_.Written;
}

void Run::Finish() {
    Commit(true);
    if (undo_) undo_->Close();
    SaveRejects();
    r_.Reached = !r_.Stopped;
    if (o_.DryRun) return;
    prompts_.ShowMessage(r_.Stopped        ? StoppedMessage(r_)
                         : r_.Refused == 0 ? std::string("update success..!")
                                           : RefusalMessage(r_));
}

void Run::JournalFailed(const JournalWriteError& e) {
    try {
        if (prov_.InBatch()) prov_.EndBatch(false);
    } catch (const std::exception&) {
        // The transaction goes with its attachment.
    }
    const int lost = r_.Written - committed_;
    std::string m = std::string(e.what()) +
                    "\r\nThe undo file could not be put on disk, so the update stopped at row " +
                    std::to_string(r_.LastRow) + " and wrote nothing more: ";
    if (lost > 0)
        m += "the " + Count(lost, "written") + " since row " + std::to_string(txFirstRow_) +
             " were rolled back and are not in the table";
    else
        m += "row " + std::to_string(r_.LastRow) + " was rolled back and is not in the table";
    m += "; " + Count(committed_, "written") + " before " + (committed_ == 1 ? "it is" : "them are") +
         " committed and on record in the undo file, which revert puts back.";
    r_.Written = committed_;
    if (r_.Refused > 0) m += "\r\n" + RefusalMessage(r_);
    throw TabwellError(m);
}

void Run::Stop(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const JournalWriteError& x) {
        JournalFailed(x);
    } catch (...) {
    }
    // What the batch wrote before the failure stays, as rows applied before a
    // failure always have.
    try {
        FlushWrites(); // the rows gone through before the failure, as they were written row by row
        if (prov_.InBatch()) Commit(true);
    } catch (const std::exception&) {
    }
    if (r_.Refused == 0) std::rethrow_exception(e);
    try {
        SaveRejects();
    } catch (const std::exception&) {
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        throw TabwellError(std::string(x.what()) + "\r\n" + RefusalMessage(r_));
    }
}

void Run::CheckOutputs() {
    if (o_.DryRun) return;
    CheckRunOutput(c_, o_.UndoFile, "undo", snap_.LoadedFile(), o_.RejectsFile);
    CheckRunOutput(c_, o_.RejectsFile, "rejects", snap_.LoadedFile(), o_.UndoFile);
}

void Run::StartUndo(const std::vector<std::string>& keys) {
    JournalHeader h;
    h.Database = c_.SQLConnection1.Params.Values("Database");
    h.Identity = CurrentDatabaseIdentity(c_);
    h.Started = static_cast<long long>(std::time(nullptr));
    h.Table = o_.Table;
    h.Keys = keys;
    h.Columns = dest_.FieldDefs();
    undo_ = std::make_unique<JournalWriter>(o_.UndoFile, h);
    prov_.BeforeCommit = [this](long long transaction) { undo_->BeforeCommit(transaction); };
    prov_.AfterCommit = [this] { undo_->AfterCommit(); };
    // The row as the table holds it after the write, triggers and defaults
    // included: what revert will find there.
    prov_.Written = [this](const ChangeLogEntry& ch, const std::string& stored) {
        undo_->Note(ch.kind == ChangeLogEntry::Kind::Insert, stored, ch.oldRow);
    };
}

bool Run::ReadAsStored(int rowNo) {
    if (o_.UndoFile.empty()) return true;
    const unsigned long long now = c_.SQLConnection1.Session().ReplacedTexts();
    if (now == replacedBefore_) return true;
    replacedBefore_ = now;
    dest_.Close();
    Refuse(rowNo, "a text of the row in the table holds characters the locale's character set cannot "
                  "hold, which the undo file could not put back; the row is not written");
    return false;
}

SyncResult Run::Go() {
    CheckOutputs();
    // A journal keeps the values it replaces as stored: BLOBs whole.
    prov_.WholeBlobs = !o_.UndoFile.empty() && !o_.DryRun;
    // The select list: every snapshot field once, in field order. Without a
    // snapshot there are no fields and the list's first item does not exist.
    std::string list;
    int fieldCount = snap_.FieldCount();
    snap_.Fields(0);
    const std::string table = QuoteIdentifier(o_.Table);
    // A spreadsheet's headers are typed by hand: matched to the table's columns first.
    if (snap_.FirstFileRow() > 0 && !o_.Table.empty() && (o_.NoCompare || !o_.Key1.empty()))
        selectNames_ = ColumnsForHeaders(snap_, dest_, o_.Table);
    if (selectNames_.empty())
        for (int i = 0; i < fieldCount; ++i)
            selectNames_.push_back(snap_.Fields(i).FieldName());
    for (int i = 0; i < fieldCount; ++i) {
        if (i) list += ",";
        // Field names are the server's own names: written exactly, not folded.
        list += QuoteExactName(selectNames_[static_cast<size_t>(i)]);
    }
    list += " ";
    if (o_.NoCompare)
        NoCompare(list, table);
    else
        Keyed(list, table);
    return r_;
}

// Copies the snapshot row into the row being inserted or edited and posts
// it; a value the row cannot take refuses that row alone.
bool Run::CopyAndPost(int rowNo) {
    try {
        CopyRow(dest_, snap_);
        dest_.Post();
        return true;
    } catch (const ValueError& e) {
        dest_.Cancel();
        Refuse(rowNo, e.what());
        return false;
    }
}

void Run::NoCompare(const std::string& list, const std::string& table) {
    dest_.Close();
    auto run = ProviderRun(prov_);
    // Whether the destination has rows needs one row, not the whole table.
    dest_.SetCommandText("SELECT FIRST 1 " + list + "FROM " + table);
    dest_.Open();
    auto resume = SuspendControls(dest_);
    ui_.AppendMemoLine("不比對");
    snap_.First();
    if (o_.DryRun) {
        // Every row is one to insert, but for the values the run would refuse
        // before or when writing them: a text its column type cannot read, a
        // text longer than its column.
        const std::vector<FieldDef> defs = dest_.FieldDefs();
        keys_ = FirstFieldNames(snap_);
        for (int rowNo = 1; !snap_.Eof(); ++rowNo, snap_.Next()) {
            std::string refusal = ColumnRefusal(defs, snap_);
            if (refusal.empty()) refusal = TextBeyondColumn(snap_, defs);
            if (refusal.empty())
                ++r_.ToInsert;
            else
                Refuse(rowNo, refusal);
        }
        r_.Reached = true;
        return;
    }
    if (dest_.RecordCount() > 0 && !prompts_.Confirm("目的檔非空白. 是否繼續 ?")) return;
    int max = snap_.RecordCount();
    ui_.SetProgressMax(max);
    ui_.SetMemoText(std::to_string(ui_.ProgressPosition()));
    waitOnLocks_ = false; // an insert refused here is refused again
    if (o_.CommitEvery > 1) prov_.BeginBatch();
    if (!o_.UndoFile.empty()) StartUndo({});
    destDefs_ = dest_.FieldDefs();
    // A journal notes each row as stored after its write, before the
    // transaction holding it commits: in a batch the block returns the rows
    // as stored. A row committed by itself goes alone, journal or not (see
    // the keyed run below).
    if (o_.CommitEvery > 1 && (o_.UndoFile.empty() || prov_.InBatch()))
        writeRows_ = WriteRowsPerStatement(destDefs_, table);
    keys_ = FirstFieldNames(snap_);
    int rowNo = 0;
    try {
        while (!snap_.Eof()) {
            if (StopAsked()) {
                r_.Stopped = true;
                break;
            }
            ++rowNo;
            r_.LastRow = rowNo;
            Advance(ui_, max);
            if (std::string bad = ColumnRefusal(dest_.FieldDefs(), snap_); !bad.empty()) {
                Refuse(rowNo, bad);
                snap_.Next();
                continue;
            }
            dest_.Insert();
            if (!CopyAndPost(rowNo)) {
                snap_.Next();
                continue;
            }
            if (writeRows_ > 0) {
                pending_.push_back({rowNo, snap_.RecNo(), dest_.ChangeLog().back(), {}});
                dest_.DropChange(static_cast<size_t>(dest_.ChangeCount() - 1));
            } else {
                InsertAlone(rowNo);
            }
            Commit(false);
            snap_.Next();
        }
        Finish();
    } catch (const std::exception&) {
        Stop(std::current_exception());
    }
}

void Run::Keyed(const std::string& list, const std::string& table) {
    if (o_.Table.empty() || o_.Key1.empty()) return;
    std::vector<std::string> keys{o_.Key1};
    const char* mode = "單一";
    if (o_.ThreeKey) {
        keys = {o_.Key1, o_.Key2, o_.Key3};
        mode = "三";
    } else if (o_.DoubleKey) {
        keys = {o_.Key1, o_.Key2};
        mode = "二";
    }
    std::vector<KeyTerm> terms;
    for (size_t k = 0; k < keys.size(); ++k) {
        keyCols_.push_back(QuoteIdentifier(keys[k]));
        terms.push_back({keyCols_.back(), ":KEY" + std::to_string(k + 1)});
    }
    query_ = "SELECT " + list + "FROM " + table + " WHERE " + KeyWhere(terms);
    table_ = table;
    for (size_t i = 0; i < selectNames_.size(); ++i)
        aliasList_ += (i ? ",TW_T." : "TW_T.") + QuoteExactName(selectNames_[i]);
    // The statement takes the names as typed; the snapshot's fields are found
    // by the names they mean (a delimited "MixT" is the field MixT).
    for (auto& k : keys)
        k = IdentifierName(k);
    keys_ = keys;

    int max = snap_.RecordCount();
    ui_.SetProgressMax(max);
    snap_.First();
    auto resume = SuspendControls(snap_);
    auto run = ProviderRun(prov_);
    // Texts (a CSV file's fields) are read by the destination's column types
    // before a key or value of theirs reaches the server, and numbers with
    // decimals checked against them: learn the types first.
    // The destination's fields are learnt once, for the lookups of many rows.
    // FIRST 0: the engine reads no row for it, where a false WHERE (1 = 0)
    // still reads the whole table to test each row against it.
    std::vector<FieldDef>& columns = columns_;
    if (!snap_.Eof()) {
        dest_.Close();
        dest_.SetCommandText("SELECT FIRST 0 " + list + "FROM " + table);
        dest_.Open();
        destDefs_ = dest_.FieldDefs();
        if (AnyFieldToCheck(snap_.FieldDefs())) columns = destDefs_;
        // Keys are looked up many rows at a time, journal or not: an update
        // writes only where the row still holds every value the lookup
        // read (in a batch: while it is still the version read), which the
        // journal notes as what it replaced.
        const bool batched = o_.CommitEvery > 1;
        aheadRows_ = LookupRowsPerStatement(destDefs_, keys);
        // Batches write many rows a statement. A run that commits each row
        // writes them one at a time, each committed by its own statement:
        // rows committed one by one inside a statement that the connection
        // loses half-way are in the table without the run knowing which, so
        // it could neither count them nor stop at the row where the link broke.
        if (!o_.DryRun && batched) writeRows_ = WriteRowsPerStatement(destDefs_, table);
        if (aheadRows_ > 0) LearnTable(o_.Table, writeRows_ > 0);
    }
    if (!o_.DryRun) {
        waitOnLocks_ = c_.SQLConnection1.Session().settings().WaitOnLocks;
        if (o_.CommitEvery > 1) prov_.BeginBatch();
    }
    int rowNo = 0;
    try {
        while (!snap_.Eof()) {
            if (StopAsked()) {
                r_.Stopped = true;
                break;
            }
            ++rowNo;
            r_.LastRow = rowNo;
            Advance(ui_, max);
            ui_.SetMemoText(std::to_string(ui_.ProgressPosition()));
            if (keys.size() > 1) ui_.AppendMemoLine(mode);
            // A row the lookup ahead checked is not checked again.
            std::string unconvertible = columns.empty() || ahead_.Converts(snap_.RecNo())
                                            ? std::string()
                                            : ColumnRefusal(columns, snap_);
            if (!unconvertible.empty()) {
                Refuse(rowNo, unconvertible);
            } else {
                if (keys.size() == 1) ui_.AppendMemoLine(mode);
                WriteRow(rowNo, false);
            }
            Commit(false);
            snap_.Next();
        }
        Finish();
    } catch (const std::exception&) {
        Stop(std::current_exception());
    }
}

void Run::WriteRow(int rowNo, bool alone) {
    for (int attempt = 1;; ++attempt) {
        if (!FindRows(rowNo, alone || attempt > 1)) return;
        if (o_.DryRun) {
            // The server refuses a text longer than its column when the row
            // is written: the dry run counts that row as the run will.
            if (std::string beyond = TextBeyondColumn(snap_, destDefs_); !beyond.empty())
                Refuse(rowNo, beyond);
            else
                DryRunCompare(keys_);
            return;
        }
        if (!undo_ && !o_.UndoFile.empty()) StartUndo(keys_);
        if (!ReadAsStored(rowNo)) return;
        bool insert = dest_.RecordCount() == 0;
        if (insert)
            dest_.Insert();
        else
            dest_.Edit();
        if (!CopyAndPost(rowNo)) return;
        if (dest_.ChangeCount() == 0) {
            ++r_.Written; // nothing altered: written as it is
            return;
        }
        if (!alone && writeRows_ > 0) {
            // Written with the rows around it (FlushWrites), or again on its own.
            pending_.push_back(
                {rowNo, snap_.RecNo(), dest_.ChangeLog().back(), insert ? RowIdentity() : rowIdentity_});
            dest_.DropChange(0);
            return;
        }
        bool transient;
        if (Apply(rowNo, transient, insert)) {
            if (attempt > 1) ++r_.Retried;
            return;
        }
        if (!transient || attempt >= o_.TransientTries) {
            Refuse(rowNo, dest_.LastApplyError());
            return;
        }
        // Give the other writer a moment to finish before reading again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt * attempt));
    }
}

void Run::InsertAlone(int rowNo) {
    bool transient;
    if (!Apply(rowNo, transient, true)) Refuse(rowNo, dest_.LastApplyError());
}

void Run::FlushWrites() {
    if (pending_.empty()) return;
    std::vector<PendingWrite> rows = std::move(pending_);
    pending_.clear();
    std::vector<ChangeLogEntry> changes;
    std::vector<RowIdentity> identities;
    for (const auto& p : rows) {
        changes.push_back(p.change);
        identities.push_back(p.identity);
    }
    std::vector<int> results;
    try {
        results = prov_.ApplyBlock(destDefs_, changes, identities);
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const TabwellError&) {
        // The statement as a whole was refused and left nothing: each row goes on its own.
        results.assign(rows.size(), -1);
    }
    // A journalled run's written rows were noted by the block as stored.
    for (size_t i = 0; i < rows.size(); ++i) {
        if (results[i] != 1) continue;
        if (prov_.InBatch() && (inBatch_ == 0 || rows[i].rowNo < txFirstRow_)) txFirstRow_ = rows[i].rowNo;
        ++r_.Written;
        if (prov_.InBatch()) ++inBatch_;
    }
    // A row the block refused, or whose row to update was gone, is read and
    // written again on its own: written, or refused with the server's reason.
    const size_t at = snap_.RecNo();
    const bool eof = snap_.Eof();
    for (size_t i = 0; i < rows.size(); ++i) {
        if (results[i] == 1) continue;
        snap_.MoveTo(rows[i].recNo);
        if (o_.NoCompare) {
            dest_.Insert();
            if (CopyAndPost(rows[i].rowNo)) InsertAlone(rows[i].rowNo);
        } else {
            WriteRow(rows[i].rowNo, true);
        }
    }
    snap_.MoveTo(at);
    if (eof) snap_.Next();
}

bool Run::FindRows(int rowNo, bool alone) {
    const size_t at = snap_.RecNo();
    // A row tried again reads its key again: another writer changed the table.
    if (!alone && aheadRows_ > 0) {
        if (at >= ahead_.first && at < ahead_.end && !ahead_.alone[at - ahead_.first]) {
            TakeAhead(at - ahead_.first);
            return true;
        }
        if (at < ahead_.first || at >= ahead_.end) {
            // Reads see the rows written before them.
            FlushWrites();
            LookAhead();
            if (at >= ahead_.first && at < ahead_.end && !ahead_.alone[at - ahead_.first]) {
                TakeAhead(at - ahead_.first);
                return true;
            }
        }
    }
    FlushWrites();
    rowIdentity_ = RowIdentity();
    if (!o_.UndoFile.empty() && !o_.DryRun) replacedBefore_ = c_.SQLConnection1.Session().ReplacedTexts();
    dest_.Close();
    dest_.SetCommandText(query_);
    for (size_t k = 0; k < keys_.size(); ++k)
        SetKeyParam(dest_.Params().ParamByName("KEY" + std::to_string(k + 1)),
                    ColumnValue(columns_, snap_.FieldByName(keys_[k])));
    try {
        dest_.Open();
    } catch (const DatabaseError& e) {
        // A key the column cannot hold refuses this row only.
        if (Classify(e) != FailureKind::ValueRefused) throw;
        Refuse(rowNo, e.serverText());
        return false;
    }
    return true;
}

// Integers compare as numbers. A text column in its character set's own
// order (collation 0: bytes, trailing blanks ignored) compares the bytes the
// connection sends when the server stores them as they come (the column's
// set is the connection's, or NONE). Other columns (collations of a
// language, sets the server converts to, decimals, floats, dates) are left
// to the server's comparison.
void Run::LearnTable(const std::string& table, bool identify) {
    std::vector<KeyCompare> out;
    bool texts = false;
    for (const auto& key : keys_) {
        auto d = std::find_if(destDefs_.begin(), destDefs_.end(),
                              [&](const FieldDef& f) { return f.Name == key; });
        const bool text = d != destDefs_.end() && d->DataType == FieldType::String && !d->Octets;
        if (!text && (d == destDefs_.end() || !IsIntegerType(d->DataType))) {
            out.clear();
            break;
        }
        out.push_back(text ? KeyCompare::Bytes : KeyCompare::Integer);
        texts = texts || text;
    }
    // Integer keys need nothing from the server; text keys their collations.
    if (!texts) keyCompare_ = out;
    if (!texts && !identify) return;
    TParam name;
    name.Name = "TABLE";
    name.SetValue(Variant::FromString(IdentifierName(table)));
    std::vector<FieldDef> defs;
    RowStore rows;
    try {
        prov_.FetchInRun(
            "SELECT TRIM(RF.RDB$FIELD_NAME), CAST(COALESCE(RF.RDB$COLLATION_ID, F.RDB$COLLATION_ID, 0) "
            "AS INTEGER), CAST(COALESCE(F.RDB$CHARACTER_SET_ID, 0) AS INTEGER), "
            "IIF(R.RDB$VIEW_BLR IS NULL AND R.RDB$EXTERNAL_FILE IS NULL, 1, 0) FROM RDB$RELATIONS R "
            "JOIN RDB$RELATION_FIELDS RF ON RF.RDB$RELATION_NAME = R.RDB$RELATION_NAME "
            "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE WHERE R.RDB$RELATION_NAME = ?",
            {&name}, defs, rows);
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const TabwellError&) {
        return;
    }
    if (rows.size() > 0) identities_ = identify && RowDecoder(defs, rows.row(0)).value(3).i64() == 1;
    if (!texts) return;
    const unsigned connection = c_.SQLConnection1.Session().CharSet() & 0xFF;
    for (size_t k = 0; k < keys_.size(); ++k) {
        if (out[k] != KeyCompare::Bytes) continue;
        bool plain = false;
        for (size_t r = 0; r < rows.size(); ++r) {
            RowDecoder dec(defs, rows.row(r));
            if (dec.value(0).str() != keys_[k]) continue;
            const int64_t collation = dec.value(1).i64(), set = dec.value(2).i64();
            plain = collation == 0 && set != kCsOctets && (set == kCsNone || set == connection);
        }
        if (!plain) return;
    }
    keyCompare_ = out;
}

bool Run::KeysMayRepeat(const std::vector<TParam>& params, size_t rows) {
    if (keyCompare_.empty()) return true;
    const size_t nk = keys_.size();
    const TextConverter* conv = c_.SQLConnection1.Session().TextFor(c_.SQLConnection1.Session().CharSet());
    std::unordered_set<std::string> seen;
    seen.reserve(rows);
    std::string key, sent;
    for (size_t slot = 0; slot < rows; ++slot) {
        key.clear();
        for (size_t k = 0; k < nk; ++k) {
            const Variant& v = params[slot * nk + k].Value;
            if (v.isNull()) {
                key += 'N';
            } else if (keyCompare_[k] == KeyCompare::Integer) {
                int64_t i = 0;
                if (v.kind() == Variant::Kind::Integer || v.kind() == Variant::Kind::LargeInt)
                    i = v.i64();
                else if (v.kind() == Variant::Kind::Float && std::abs(v.f64()) <= 9007199254740992.0 &&
                         v.f64() == std::trunc(v.f64()))
                    i = static_cast<int64_t>(v.f64());
                else
                    return true;
                key += 'I';
                key.append(reinterpret_cast<const char*>(&i), sizeof i);
            } else {
                if (v.kind() != Variant::Kind::String) return true;
                // The bytes as sent; the server pads the shorter with blanks.
                if (conv) {
                    if (!conv->ToServer(v.str(), sent)) return true;
                } else {
                    sent = v.str();
                }
                while (!sent.empty() && sent.back() == ' ')
                    sent.pop_back();
                const uint32_t n = static_cast<uint32_t>(sent.size());
                key += 'T';
                key.append(reinterpret_cast<const char*>(&n), sizeof n);
                key += sent;
            }
        }
        if (!seen.insert(key).second) return true;
    }
    return false;
}

// The statement: one derived row per snapshot row, its key cast to the key
// columns' own types (so compared as the column compares: its collation,
// CHAR padding, a null matching a null), joined to the table through the
// keys' index. The slot numbers the snapshot row; the smallest slot of an
// equal key (the partition compares as the join does) tells a key met
// earlier in the same statement, whose row the run may write before it
// reaches this one: such a row is looked up again on its own when reached.
// RDB$DB_KEY tells a slot that found no row from a row of nulls.
void Run::LookAhead() {
    const size_t start = snap_.RecNo();
    const size_t count = static_cast<size_t>(snap_.RecordCount());
    const size_t n = std::min(aheadRows_, count - start);
    ahead_.first = start;
    ahead_.end = start + n;
    ahead_.found.clear();
    ahead_.ids.clear();
    ahead_.of.assign(n, {});
    ahead_.alone.assign(n, 1);
    ahead_.converts.assign(n, 0);
    std::vector<TParam> params;
    params.reserve(n * keys_.size());
    std::vector<size_t> slotRow; // the snapshot row (from start) of each slot
    for (size_t i = 0; i < n; ++i) {
        snap_.MoveTo(start + i);
        // A text that does not convert is refused when its row is reached.
        if (!columns_.empty() && !ColumnRefusal(columns_, snap_).empty()) continue;
        ahead_.converts[i] = 1;
        try {
            for (const auto& key : keys_) {
                params.emplace_back();
                SetKeyParam(params.back(), ColumnValue(columns_, snap_.FieldByName(key)));
            }
        } catch (const ValueError&) {
            params.resize(slotRow.size() * keys_.size());
            continue;
        }
        slotRow.push_back(i);
    }
    snap_.MoveTo(start);
    if (slotRow.size() < 2) return; // one row: its own lookup is as quick
    // Keys that may repeat in the statement are told apart by the server:
    // the smallest slot of an equal key (a window over the keys, compared
    // as the join compares them) marks the later slots. Keys told apart
    // here take the cheaper statement: a select of the table a slot, its
    // own slot as its first.
    const bool mayRepeat = KeysMayRepeat(params, slotRow.size());
    std::string& sql = lookupTexts_[{mayRepeat, slotRow.size()}];
    const std::string version = identities_ ? ", TW_T.RDB$RECORD_VERSION" : "";
    if (sql.empty() && mayRepeat) {
        std::string derived, partition, join;
        for (size_t k = 0; k < keys_.size(); ++k) {
            const std::string d = "D.TW_K" + std::to_string(k + 1);
            partition += (k ? ", " : "") + d;
            join += (k ? " AND TW_T." : "TW_T.") + keyCols_[k] + " IS NOT DISTINCT FROM " + d;
        }
        for (size_t slot = 1; slot <= slotRow.size(); ++slot) {
            derived += slot > 1 ? " UNION ALL SELECT " : "SELECT ";
            derived += std::to_string(slot) + " AS TW_SLOT";
            for (size_t k = 0; k < keys_.size(); ++k)
                derived += ", CAST(? AS TYPE OF COLUMN " + table_ + "." + keyCols_[k] + ") AS TW_K" +
                           std::to_string(k + 1);
            derived += " FROM RDB$DATABASE";
        }
        sql = "SELECT " + aliasList_ + ", D.TW_SLOT, MIN(D.TW_SLOT) OVER (PARTITION BY " + partition +
              "), TW_T.RDB$DB_KEY" + version + " FROM (" + derived + ") D LEFT JOIN " + table_ + " TW_T ON " +
              join + " ORDER BY D.TW_SLOT";
    } else if (sql.empty()) {
        std::string where;
        for (size_t k = 0; k < keys_.size(); ++k)
            where += (k ? " AND TW_T." : " WHERE TW_T.") + keyCols_[k] +
                     " IS NOT DISTINCT FROM CAST(? AS TYPE OF COLUMN " + table_ + "." + keyCols_[k] + ")";
        for (size_t slot = 1; slot <= slotRow.size(); ++slot) {
            const std::string n = std::to_string(slot);
            sql += (slot > 1 ? " UNION ALL SELECT " : "SELECT ") + aliasList_ + ", " + n + ", " + n +
                   ", TW_T.RDB$DB_KEY" + version + " FROM " + table_ + " TW_T" + where;
        }
    }
    std::vector<const TParam*> ptrs;
    for (const auto& p : params)
        ptrs.push_back(&p);
    std::vector<FieldDef> defs;
    RowStore rows;
    const bool journalled = !o_.UndoFile.empty() && !o_.DryRun;
    const unsigned long long replaced = journalled ? c_.SQLConnection1.Session().ReplacedTexts() : 0;
    try {
        prov_.FetchInRun(sql, ptrs, defs, rows);
    } catch (const ConnectionLostError&) {
        throw;
    } catch (const TabwellError&) {
        // A key a column cannot hold, a text the connection cannot carry, a
        // key the statement cannot cast: each row is looked up on its own,
        // and refused or failed alone, as its own statement says.
        return;
    }
    // A text read here that the locale cannot hold belongs to a row this
    // statement cannot tell: each row is read again on its own, and the one
    // whose read replaced it refused alone (ReadAsStored).
    if (journalled && c_.SQLConnection1.Session().ReplacedTexts() != replaced) return;
    const size_t nf = destDefs_.size();
    const size_t extra = identities_ ? 4 : 3; // slot, first slot, DB_KEY, version
    if (defs.size() != nf + extra || defs[nf].DataType != FieldType::Integer ||
        defs[nf + 1].DataType != FieldType::Integer)
        return;
    for (size_t f = 0; f < nf; ++f)
        if (defs[f].DataType != destDefs_[f].DataType) return;
    // A row of the table's fields is the first fields of the statement's
    // row: the same bytes under a null map of its own.
    // A slot that finds no row has no row in the cheaper statement's answer.
    if (!mayRepeat)
        for (size_t i : slotRow)
            ahead_.alone[i] = 0;
    const size_t mapBytes = (nf + 7) / 8, wideMapBytes = (nf + extra + 7) / 8;
    std::string row;
    RowDecoder dec(defs, {});
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string_view wide = rows.row(r);
        dec.reset(wide);
        const size_t slot = static_cast<size_t>(dec.fixed<int32_t>(nf));
        const size_t first = static_cast<size_t>(dec.fixed<int32_t>(nf + 1));
        if (slot < 1 || slot > slotRow.size()) {
            ahead_.alone.assign(n, 1);
            return;
        }
        const size_t i = slotRow[slot - 1];
        ahead_.alone[i] = first != slot;
        if (dec.isNull(nf + 2)) continue;
        row.assign(wide.substr(0, mapBytes));
        if (nf % 8) row.back() = static_cast<char>(row.back() & ((1u << (nf % 8)) - 1));
        const size_t fieldsEnd = static_cast<size_t>(dec.raw(nf).data() - wide.data());
        row.append(wide.substr(wideMapBytes, fieldsEnd - wideMapBytes));
        // In slot order a row's rows follow one another; if not, each row is looked up alone.
        Ahead::Found& f = ahead_.of[i];
        if (f.count > 0 && f.at + f.count != ahead_.found.size()) {
            ahead_.alone.assign(n, 1);
            return;
        }
        if (f.count++ == 0) f.at = static_cast<uint32_t>(ahead_.found.size());
        ahead_.found.append(row);
        if (identities_) {
            RowIdentity& id = ahead_.ids.emplace_back();
            if (!dec.isNull(nf + 3)) {
                id.dbKey = dec.raw(nf + 2);
                id.version = dec.fixed<int64_t>(nf + 3);
            }
        }
    }
}

void Run::DryRunCompare(const std::vector<std::string>& keys) {
    if (dest_.RecordCount() == 0) {
        ++r_.ToInsert;
        return;
    }
    std::string key;
    for (size_t k = 0; k < keys.size(); ++k)
        key += (k ? ", " : "") + snap_.FieldByName(keys[k]).AsString();
    bool same = true;
    for (int i = 0; i < dest_.FieldCount(); ++i) {
        TField& d = dest_.Fields(i);
        TField& s = snap_.FieldByName(d.FieldName());
        Variant now = d.AsVariant();
        Variant want;
        try {
            want = ConvertToField(d.Def(), s.AsVariant());
            if (d.Def().DataType == FieldType::Fixed && d.Def().Scale < 4 && !want.isNull()) {
                // Held with four decimals here; the server rounds to the column's.
                FieldDef exact = d.Def();
                exact.DataType = FieldType::Decimal;
                want = ConvertToField(d.Def(), ConvertToField(exact, want));
            }
        } catch (const ValueError&) {
            want = s.AsVariant();
        }
        bool nullNow = d.IsNull(), nullWant = s.IsNull();
        if (nullNow == nullWant && (nullNow || now == want)) continue;
        same = false;
        const std::string was = nullNow ? "(null)" : d.AsString();
        // The value as the column will hold it (a text read as a number, a
        // decimal rounded to the column's scale), not as the file gives it.
        std::string will;
        if (nullWant)
            will = "(null)";
        else
            AppendValueText(will, d.Def(), want, CurrentFormatSettings());
        if (r_.Differences.size() < kDifferencesShown)
            r_.Differences.push_back(key + ": " + d.FieldName() + " " + was + " → " + will);
        if (r_.DifferenceRows.size() < o_.DifferencesKept)
            r_.DifferenceRows.push_back({key, d.FieldName(), was, will});
    }
    if (same)
        ++r_.Unchanged;
    else
        ++r_.ToUpdate;
}

} // namespace

void CheckRunOutput(TabwellComponents& c, const std::string& file, const char* what, const std::string& input,
                    const std::string& other) {
    if (file.empty()) return;
    c.SQLConnection1.Open(); // the settings name the database file
    const std::string database = c.SQLConnection1.DatabaseFile();
    // An input is protected while it is there (a snapshot deleted after its
    // load may take its own rejects); the outputs are compared also before
    // either exists.
    auto isInput = [&](const std::string& in) {
        return !in.empty() && ::access(in.c_str(), F_OK) == 0 && SameFile(file, in);
    };
    const char* why = isInput(database)                         ? "is the connection's database file"
                      : isInput(input)                          ? "is the snapshot being written to the table"
                      : !other.empty() && SameFile(file, other) ? "is also the other output file"
                                                                : nullptr;
    if (why)
        throw TabwellError(std::string("The ") + what + " file \"" + FullPath(file) + "\" " + why +
                           "; nothing was written");
}

std::string RefusalMessage(const SyncResult& r) {
    std::string m =
        "update finished: " + Count(r.Written, "written") + ", " + Count(r.Refused, "refused") + ".";
    if (!r.RejectsFile.empty()) m += "\r\nrefused rows saved to " + r.RejectsFile;
    const size_t listed = std::min(r.Refusals.size(), kRefusalsShown);
    for (size_t i = 0; i < listed; ++i)
        m += "\r\n" + RefusalLine(r.Refusals[i]);
    if (static_cast<size_t>(r.Refused) > listed)
        m +=
            "\r\n(" + std::to_string(r.Refused - static_cast<int>(listed)) + " more refused rows not listed)";
    return m;
}

std::string StoppedMessage(const SyncResult& r) {
    std::string m =
        "update stopped after row " + std::to_string(r.LastRow) + ": " + Count(r.Written, "written");
    if (r.Refused > 0) m += ", " + Count(r.Refused, "refused");
    return m + ".";
}

std::string DryRunReport(const SyncResult& r, bool noCompare) {
    std::string m = std::to_string(r.ToInsert) + " to insert";
    if (!noCompare)
        m += ", " + std::to_string(r.ToUpdate) + " to update, " + std::to_string(r.Unchanged) + " unchanged";
    m += "\n";
    for (const auto& d : r.Differences)
        m += d + "\n";
    if (r.Refused > 0) {
        m += Count(r.Refused, "refused") + "\n";
        for (size_t i = 0; i < std::min(r.Refusals.size(), kRefusalsShown); ++i)
            m += RefusalLine(r.Refusals[i]) + "\n";
    }
    return m;
}

SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, SyncUi& ui, RunPrompts& prompts) {
    return Run(c, o, ui, prompts).Go();
}

} // namespace tabwell
