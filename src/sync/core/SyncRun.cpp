#include "sync/core/SyncRun.h"
#include "sync/core/SyncRefusals.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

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
};

void Run::Refuse(int rowNo, const std::string& text) {
    ++r_.Refused;
    SyncRefusal f{rowNo, text, RowKeyText(snap_, keys_), {}, {}};
    ExplainRefusal(f, snap_, dest_);
    r_.Refusals.push_back(std::move(f));
    if (!o_.RejectsFile.empty()) rejects_.append(snap_.Rows().row(snap_.RecNo()));
}

void Run::SaveRejects() {
    if (o_.DryRun || o_.RejectsFile.empty() || rejects_.size() == 0) return;
    SaveSnapshot(o_.RejectsFile, snap_.FieldDefs(), rejects_);
    r_.RejectsFile = FullPath(o_.RejectsFile);
}

bool Run::Apply(int rowNo, bool& transient, bool wasInsert) {
    transient = false;
    if (inBatch_ == 0) txFirstRow_ = rowNo;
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
    for (int i = 0; i < fieldCount; ++i) {
        if (i) list += ",";
        // Field names are the server's own names: written exactly, not folded.
        list += QuoteExactName(snap_.Fields(i).FieldName());
    }
    list += " ";
    const std::string table = QuoteIdentifier(o_.Table);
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
        r_.ToInsert = snap_.RecordCount();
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
            bool transient;
            if (!Apply(rowNo, transient, true)) Refuse(rowNo, dest_.LastApplyError());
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
    for (size_t k = 0; k < keys.size(); ++k)
        terms.push_back({QuoteIdentifier(keys[k]), ":KEY" + std::to_string(k + 1)});
    std::string query = "SELECT " + list + "FROM " + table + " WHERE " + KeyWhere(terms);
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
    std::vector<FieldDef> columns;
    if (AnyFieldToCheck(snap_.FieldDefs()) && !snap_.Eof()) {
        dest_.Close();
        dest_.SetCommandText("SELECT " + list + "FROM " + table + " WHERE 1 = 0");
        dest_.Open();
        columns = dest_.FieldDefs();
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
            bool modeShown = keys.size() > 1;
            std::string unconvertible = columns.empty() ? std::string() : ColumnRefusal(columns, snap_);
            if (!unconvertible.empty()) Refuse(rowNo, unconvertible);
            for (int attempt = 1; unconvertible.empty(); ++attempt) {
                dest_.Close();
                dest_.SetCommandText(query);
                for (size_t k = 0; k < keys.size(); ++k)
                    SetKeyParam(dest_.Params().ParamByName("KEY" + std::to_string(k + 1)),
                                ColumnValue(columns, snap_.FieldByName(keys[k])));
                if (!modeShown) {
                    ui_.AppendMemoLine(mode);
                    modeShown = true;
                }
                if (!o_.UndoFile.empty() && !o_.DryRun)
                    replacedBefore_ = c_.SQLConnection1.Session().ReplacedTexts();
                try {
                    dest_.Open();
                } catch (const DatabaseError& e) {
                    // A key the column cannot hold refuses this row only.
                    if (Classify(e) != FailureKind::ValueRefused) throw;
                    Refuse(rowNo, e.serverText());
                    break;
                }
                if (o_.DryRun) {
                    DryRunCompare(keys);
                    break;
                }
                if (!undo_ && !o_.UndoFile.empty()) StartUndo(keys);
                if (!ReadAsStored(rowNo)) break;
                bool insert = dest_.RecordCount() == 0;
                if (insert)
                    dest_.Insert();
                else
                    dest_.Edit();
                if (!CopyAndPost(rowNo)) break;
                if (dest_.ChangeCount() == 0) {
                    ++r_.Written; // nothing altered: written as it is
                    break;
                }
                bool transient;
                if (Apply(rowNo, transient, insert)) {
                    if (attempt > 1) ++r_.Retried;
                    break;
                }
                if (!transient || attempt >= o_.TransientTries) {
                    Refuse(rowNo, dest_.LastApplyError());
                    break;
                }
                // Give the other writer a moment to finish before reading again.
                std::this_thread::sleep_for(std::chrono::milliseconds(5 * attempt * attempt));
            }
            Commit(false);
            snap_.Next();
        }
        Finish();
    } catch (const std::exception&) {
        Stop(std::current_exception());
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
        m += "\r\nrow " + std::to_string(r.Refusals[i].Row) + ": " + r.Refusals[i].Text;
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
            m += "row " + std::to_string(r.Refusals[i].Row) + ": " + r.Refusals[i].Text + "\n";
    }
    return m;
}

SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, SyncUi& ui, RunPrompts& prompts) {
    return Run(c, o, ui, prompts).Go();
}

} // namespace tabwell
