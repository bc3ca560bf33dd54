#include "sync/core/SyncRun.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include <firebird/Interface.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "firebird/FbSession.h"
#include "firebird/SQLConnection.h"
#include "firebird/SQLDataSet.h"
#include "snapshot/Snapshot.h"
#include "sync/core/ColumnValues.h"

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
// A null key is compared as the empty text, as it always was.
Variant KeyValue(Variant v) {
    return v.isNull() ? Variant::FromString(std::string()) : v;
}

void Advance(SyncUi& ui, int max) {
    ui.SetProgressPosition(std::min(ui.ProgressPosition() + 1, max));
}

// Each field of the destination row takes the snapshot field of the same name.
void CopyRow(TClientDataSet& dest, TClientDataSet& snap) {
    for (int i = 0; i < dest.FieldCount(); ++i) {
        TField& f = dest.Fields(i);
        f.SetAsVariant(snap.FieldByName(f.FieldName()).AsVariant());
    }
}

std::string Count(int n, const char* what) {
    return std::to_string(n) + (n == 1 ? " row " : " rows ") + what;
}

// Server refusals that depend on the row's values rather than on the
// statement: a key of the wrong kind or length, a number out of range.
bool ValueRefusal(const DatabaseError& e) {
    for (long code : {isc_arith_except, isc_string_truncation, isc_convert_error, isc_transliteration_failed,
                      isc_date_range_exceeded})
        if (e.hasCode(code)) return true;
    return false;
}

// Refusals that another writer's work causes for the moment: read and
// write the row again and it goes in.
bool Transient(long code, bool wasInsert) {
    switch (code) {
    case isc_deadlock:
    case isc_update_conflict:
    case isc_lock_conflict:
    case isc_lock_timeout:
        return true;
    case isc_unique_key_violation:
    case isc_no_dup:
        return wasInsert; // another run inserted the key after this one read
    case TDataSetProvider::kRecordNotFound:
        return !wasInsert; // the row changed between this run's read and write
    default:
        return false;
    }
}

// ------------------------------------------------------------------ undo file
//
// One snapshot: TW_ACTION ("T" for the header row, "I" for an inserted row,
// "U" for an updated one), TW_INFO (the header row's table name and key names,
// one per line), then the destination fields twice: the values the run wrote,
// and (prefixed TW_OLD_) the values it replaced.

const char* const kAction = "TW_ACTION";
const char* const kInfo = "TW_INFO";
const char* const kOldPrefix = "TW_OLD_";
constexpr size_t kFixedUndoFields = 2;

std::vector<FieldDef> UndoDefs(const std::vector<FieldDef>& dest) {
    std::vector<FieldDef> defs;
    FieldDef a;
    a.Name = kAction;
    a.DataType = FieldType::String;
    a.Size = 1;
    defs.push_back(a);
    FieldDef info;
    info.Name = kInfo;
    info.DataType = FieldType::Memo;
    defs.push_back(info);
    for (int pass = 0; pass < 2; ++pass)
        for (FieldDef d : dest) {
            if (pass) d.Name = kOldPrefix + d.Name;
            d.Required = false;
            d.ReadOnly = false;
            defs.push_back(d);
        }
    return defs;
}

class UndoLog {
public:
    UndoLog(std::string file, const std::vector<FieldDef>& dest, const std::string& table,
            const std::vector<std::string>& keys)
        : file_(std::move(file)), destDefs_(dest), defs_(UndoDefs(dest)), enc_(&defs_) {
        std::string info = table;
        for (const auto& k : keys)
            info += "\n" + k;
        enc_.begin();
        enc_.putVariant(0, Variant::FromString("T"));
        enc_.putVariant(1, Variant::FromString(info));
        for (size_t f = kFixedUndoFields; f < defs_.size(); ++f)
            enc_.setNull(f);
        rows_.append(enc_.finish());
        Save();
    }
    /// Records the change about to be applied (the last one posted).
    void Record(const ChangeLogEntry& ch) {
        const size_t n = destDefs_.size();
        enc_.begin();
        bool insert = ch.kind == ChangeLogEntry::Kind::Insert;
        enc_.putVariant(0, Variant::FromString(insert ? "I" : "U"));
        enc_.setNull(1);
        RowDecoder now(destDefs_, ch.newRow);
        for (size_t f = 0; f < n; ++f)
            enc_.putVariant(kFixedUndoFields + f, now.value(f));
        if (insert) {
            for (size_t f = 0; f < n; ++f)
                enc_.setNull(kFixedUndoFields + n + f);
        } else {
            RowDecoder old(destDefs_, ch.oldRow);
            for (size_t f = 0; f < n; ++f)
                enc_.putVariant(kFixedUndoFields + n + f, old.value(f));
        }
        rows_.append(enc_.finish());
        ++pending_;
    }
    /// The last recorded change was refused: nothing of it is in the table.
    void Forget() {
        if (rows_.size() > 1) rows_.erase(rows_.size() - 1);
    }
    /// On disk before the changes recorded so far are committed.
    void Save() {
        SaveSnapshot(file_, defs_, rows_);
        pending_ = 0;
    }
    bool Pending() const { return pending_ > 0; }

private:
    std::string file_;
    std::vector<FieldDef> destDefs_;
    std::vector<FieldDef> defs_;
    RowEncoder enc_;
    RowStore rows_;
    int pending_ = 0;
};

// ------------------------------------------------------------------ the run

class Run {
public:
    Run(TabwellComponents& c, const SyncOptions& o, SyncUi& ui)
        : c_(c), o_(o), ui_(ui), snap_(c.ClientDataSet2), dest_(c.ClientDataSet1), prov_(c.DataSetProvider1) {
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
    void SaveRejects();

    TabwellComponents& c_;
    const SyncOptions& o_;
    SyncUi& ui_;
    TClientDataSet& snap_;
    TClientDataSet& dest_;
    TDataSetProvider& prov_;
    SyncResult r_;
    RowStore rejects_;
    std::optional<UndoLog> undo_;
    int inBatch_ = 0;
    bool waitOnLocks_ = true;
};

void Run::Refuse(int rowNo, const std::string& text) {
    ++r_.Refused;
    if (r_.Refusals.size() < kRefusalsShown) r_.Refusals.push_back({rowNo, text});
    if (!o_.RejectsFile.empty()) rejects_.append(snap_.Rows().row(snap_.RecNo()));
}

void Run::SaveRejects() {
    if (o_.DryRun || o_.RejectsFile.empty() || rejects_.size() == 0) return;
    SaveSnapshot(o_.RejectsFile, snap_.FieldDefs(), rejects_);
    r_.RejectsFile = FullPath(o_.RejectsFile);
}

bool Run::Apply(int rowNo, bool& transient, bool wasInsert) {
    (void)rowNo;
    transient = false;
    if (undo_) {
        undo_->Record(dest_.ChangeLog().back());
        // A row committed by its own transaction must be on record before it.
        if (!prov_.InBatch()) undo_->Save();
    }
    int refused = dest_.ApplyUpdates(0);
    if (refused == 0) {
        ++r_.Written;
        ++inBatch_;
        return true;
    }
    if (undo_) undo_->Forget();
    transient = waitOnLocks_ && Transient(prov_.LastRefusalCode(), wasInsert);
    // Taken out of the log so that it cannot hold back the rows after it.
    while (dest_.ChangeCount() > 0)
        dest_.DropChange(static_cast<size_t>(dest_.ChangeCount() - 1));
    return false;
}

void Run::Commit(bool force) {
    if (!prov_.InBatch()) return;
    if (!force && inBatch_ < o_.CommitEvery) return;
    if (undo_ && undo_->Pending()) undo_->Save();
    prov_.CommitBatch();
    inBatch_ = 0;
}

void Run::Finish() {
    Commit(true);
    SaveRejects();
    r_.Reached = true;
    if (o_.DryRun) return;
    ui_.ShowMessage(r_.Refused == 0 ? std::string("update success..!") : RefusalMessage(r_));
    ui_.CloseDialog();
}

void Run::Stop(const std::exception_ptr& e) {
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

SyncResult Run::Go() {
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
    if (dest_.RecordCount() > 0 && !ui_.Confirm("目的檔非空白. 是否繼續 ?")) return;
    int max = snap_.RecordCount();
    ui_.SetProgressMax(max);
    ui_.SetMemoText(std::to_string(ui_.ProgressPosition()));
    waitOnLocks_ = false; // an insert refused here is refused again
    if (o_.CommitEvery > 1) prov_.BeginBatch();
    if (!o_.UndoFile.empty())
        undo_.emplace(o_.UndoFile, dest_.FieldDefs(), o_.Table, std::vector<std::string>{});
    int rowNo = 0;
    try {
        while (!snap_.Eof()) {
            ++rowNo;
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
    std::string query = "SELECT " + list + "FROM " + table + " WHERE ";
    for (size_t k = 0; k < keys.size(); ++k) {
        if (k) query += " AND ";
        query += QuoteIdentifier(keys[k]) + " = :KEY" + std::to_string(k + 1);
    }
    // The statement takes the names as typed; the snapshot's fields are found
    // by the names they mean (a delimited "MixT" is the field MixT).
    for (auto& k : keys)
        k = IdentifierName(k);

    int max = snap_.RecordCount();
    ui_.SetProgressMax(max);
    snap_.First();
    auto resume = SuspendControls(snap_);
    auto run = ProviderRun(prov_);
    // Texts (a CSV file's fields) are read by the destination's column types
    // before a key or value of theirs reaches the server: learn the types first.
    std::vector<FieldDef> columns;
    if (AnyTextField(snap_.FieldDefs()) && !snap_.Eof()) {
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
            ++rowNo;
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
                    dest_.Params()
                        .ParamByName("KEY" + std::to_string(k + 1))
                        .SetValue(KeyValue(ColumnValue(columns, snap_.FieldByName(keys[k]))));
                if (!modeShown) {
                    ui_.AppendMemoLine(mode);
                    modeShown = true;
                }
                try {
                    dest_.Open();
                } catch (const DatabaseError& e) {
                    // A key the column cannot hold refuses this row only.
                    if (!ValueRefusal(e)) throw;
                    Refuse(rowNo, e.serverText());
                    break;
                }
                if (o_.DryRun) {
                    DryRunCompare(keys);
                    break;
                }
                if (undo_ == std::nullopt && !o_.UndoFile.empty())
                    undo_.emplace(o_.UndoFile, dest_.FieldDefs(), o_.Table, keys);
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
        } catch (const ValueError&) {
            want = s.AsVariant();
        }
        bool nullNow = d.IsNull(), nullWant = s.IsNull();
        if (nullNow == nullWant && (nullNow || now == want)) continue;
        same = false;
        if (r_.Differences.size() < kDifferencesShown)
            r_.Differences.push_back(key + ": " + d.FieldName() + " " + (nullNow ? "(null)" : d.AsString()) +
                                     " → " + (nullWant ? "(null)" : s.AsString()));
    }
    if (same)
        ++r_.Unchanged;
    else
        ++r_.ToUpdate;
}

} // namespace

std::string RefusalMessage(const SyncResult& r) {
    std::string m =
        "update finished: " + Count(r.Written, "written") + ", " + Count(r.Refused, "refused") + ".";
    if (!r.RejectsFile.empty()) m += "\r\nrefused rows saved to " + r.RejectsFile;
    for (const auto& f : r.Refusals)
        m += "\r\nrow " + std::to_string(f.Row) + ": " + f.Text;
    if (static_cast<size_t>(r.Refused) > r.Refusals.size())
        m += "\r\n(" + std::to_string(r.Refused - static_cast<int>(r.Refusals.size())) +
             " more refused rows not listed)";
    return m;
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
        for (const auto& f : r.Refusals)
            m += "row " + std::to_string(f.Row) + ": " + f.Text + "\n";
    }
    return m;
}

SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, SyncUi& ui) {
    return Run(c, o, ui).Go();
}

// ------------------------------------------------------------------ revert

namespace {

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Compared to find a row again: what the apply compares (no BLOBs, no long texts).
bool Comparable(const FieldDef& d) {
    if (IsBlobType(d.DataType)) return false;
    if (d.DataType == FieldType::String && d.Size >= 8191) return false;
    return true;
}

struct Sql {
    std::string text;
    std::vector<TParam> params;
    void add(const Variant& v) {
        TParam p;
        p.Name = "P" + std::to_string(params.size());
        p.DataType = v.isNull() ? Variant::Kind::String : v.kind();
        p.Value = v;
        p.Bound = true;
        params.push_back(std::move(p));
    }
    // "a = ? AND b IS NULL ..." over the fields in `which` with values from `row` at `offset`.
    std::string where(const std::vector<FieldDef>& dest, const RowDecoder& row, size_t offset,
                      const std::function<bool(size_t)>& which) {
        std::string w;
        for (size_t f = 0; f < dest.size(); ++f) {
            if (!which(f)) continue;
            if (!w.empty()) w += " AND ";
            if (row.isNull(offset + f)) {
                w += QuoteExactName(dest[f].Name) + " IS NULL";
            } else {
                w += QuoteExactName(dest[f].Name) + " = ?";
                add(row.value(offset + f));
            }
        }
        return w.empty() ? "1 = 1" : w;
    }
    unsigned run(FbSession& s, FbTransaction& tra) {
        FbStatement st(s, tra.get(), text);
        std::vector<const TParam*> ptrs;
        for (const auto& p : params)
            ptrs.push_back(&p);
        st.Bind(ptrs, tra.get());
        if (!st.HasCursor()) return st.Execute(tra.get());
        std::vector<FieldDef> defs = st.ResultFields();
        RowStore rows;
        st.FetchAll(tra.get(), defs, rows);
        return static_cast<unsigned>(rows.size());
    }
};

} // namespace

RevertResult RevertSync(TabwellComponents& c, const std::string& undoFile) {
    TClientDataSet u("Undo");
    u.LoadFromFile(undoFile);
    const std::vector<FieldDef>& defs = u.FieldDefs();
    const RowStore& rows = u.Rows();
    if (defs.size() < kFixedUndoFields + 2 || defs[0].Name != kAction || defs[1].Name != kInfo ||
        (defs.size() - kFixedUndoFields) % 2 != 0 || rows.size() == 0)
        throw TabwellError("\"" + undoFile + "\" is not an undo file of a synchronisation run");
    const size_t n = (defs.size() - kFixedUndoFields) / 2;
    std::vector<FieldDef> dest(defs.begin() + kFixedUndoFields,
                               defs.begin() + static_cast<std::ptrdiff_t>(kFixedUndoFields + n));
    std::string info = RowDecoder(defs, rows.row(0)).value(1).str();
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        size_t nl = info.find('\n', start);
        parts.push_back(info.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    const std::string table = QuoteIdentifier(parts[0]);
    std::vector<bool> isKey(n, false);
    bool keyed = false;
    for (size_t k = 1; k < parts.size(); ++k)
        for (size_t f = 0; f < n; ++f)
            if (SameName(dest[f].Name, parts[k])) isKey[f] = keyed = true;

    return c.SQLConnection1.WithSession([&](FbSession& s) {
        FbTransaction tra = s.StartTransaction();
        RevertResult r;
        const size_t newAt = kFixedUndoFields, oldAt = kFixedUndoFields + n;
        auto comparable = [&](size_t f) { return Comparable(dest[f]); };
        // Last change first: a row the run changed twice goes back through its
        // first old values last.
        for (size_t i = rows.size() - 1; i >= 1; --i) {
            RowDecoder row(defs, rows.row(i));
            const std::string action = row.value(0).str();
            const int entry = static_cast<int>(i);
            auto refuse = [&] {
                ++r.Refused;
                if (r.Refusals.size() < kRefusalsShown)
                    r.Refusals.push_back({entry, "changed since the run by another user; left as it is"});
            };
            if (action == "U") {
                Sql up;
                std::string sets;
                for (size_t f = 0; f < n; ++f) {
                    if (!sets.empty()) sets += ", ";
                    sets += QuoteExactName(dest[f].Name) + " = ?";
                    up.add(row.value(oldAt + f));
                }
                std::string w = up.where(dest, row, newAt, comparable);
                up.text = "UPDATE " + table + " SET " + sets + " WHERE " + w + " ROWS 1";
                if (up.run(s, tra) == 1) {
                    ++r.Restored;
                    continue;
                }
                // Not as the run left it: as it was before (the run stopped
                // before writing it), or changed by someone else.
                Sql before;
                before.text = "SELECT 1 FROM " + table + " WHERE " +
                              before.where(dest, row, oldAt, comparable) + " ROWS 1";
                if (before.run(s, tra) > 0)
                    ++r.Skipped;
                else
                    refuse();
            } else if (action == "I") {
                Sql del;
                del.text =
                    "DELETE FROM " + table + " WHERE " + del.where(dest, row, newAt, comparable) + " ROWS 1";
                if (del.run(s, tra) == 1) {
                    ++r.Deleted;
                    continue;
                }
                if (!keyed) {
                    refuse();
                    continue;
                }
                Sql there;
                there.text = "SELECT 1 FROM " + table + " WHERE " +
                             there.where(dest, row, newAt, [&](size_t f) { return isKey[f]; }) + " ROWS 1";
                if (there.run(s, tra) > 0)
                    refuse();
                else
                    ++r.Skipped;
            }
        }
        tra.commit();
        return r;
    });
}

std::string RevertMessage(const RevertResult& r) {
    std::string m = "revert finished: " + Count(r.Restored, "restored") + ", " + Count(r.Deleted, "deleted") +
                    ", " + Count(r.Refused, "left") + ".";
    if (r.Skipped) m += " " + Count(r.Skipped, "not reached by the run.");
    for (const auto& f : r.Refusals)
        m += "\r\nchange " + std::to_string(f.Row) + ": " + f.Text;
    if (static_cast<size_t>(r.Refused) > r.Refusals.size())
        m += "\r\n(" + std::to_string(r.Refused - static_cast<int>(r.Refusals.size())) + " more not listed)";
    return m;
}

} // namespace tabwell
