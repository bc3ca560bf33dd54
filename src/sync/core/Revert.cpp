#include "sync/core/Revert.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/Strings.h"
#include "firebird/FbSession.h"
#include "firebird/KeyWhere.h"
#include "firebird/SQLConnection.h"
#include "firebird/SqlNames.h"
#include "sync/core/Journal.h"

namespace tabwell {

namespace {

constexpr size_t kRevertShown = 10;

std::string RevertCount(int n, const char* what) {
    return std::to_string(n) + (n == 1 ? " row " : " rows ") + what;
}

// How a row of the journal is found in the table again.
enum class Identity {
    Unique, // a primary key or unique constraint: one row at most, unless a value is null
    Keys,   // the run's keys: usually one row, checked
    All,    // every column, BLOB contents included: several rows may hold the same
};

// What the table holds where a change of the run was written.
enum class Found {
    New,     // exactly what the run wrote, in the one row found
    Old,     // what the run replaced (an update never committed, or already undone)
    Absent,  // no row (an insert never committed, or deleted since)
    Several, // more than one row matches
    Changed, // a row, but not as the run left it
};

class Reverter {
public:
    Reverter(FbSession& s, FbTransaction& tra, const JournalHeader& h) : s_(s), tra_(tra), cols_(h.Columns) {
        table_ = QuoteIdentifier(h.Table);
        chooseIdentity(h);
        // A null is a value to match too (KeyWhere's IS NOT DISTINCT FROM), and
        // the statement's text stays the same for every row, so it is prepared once.
        std::vector<KeyTerm> allTerms, idTerms;
        std::string sets;
        for (size_t f = 0; f < cols_.size(); ++f) {
            KeyTerm term{QuoteExactName(cols_[f].Name)};
            allTerms.push_back(term);
            if (isId_[f]) idTerms.push_back(term);
            if (!cols_[f].ReadOnly)
                sets += (sets.empty() ? "" : ", ") + QuoteExactName(cols_[f].Name) + " = ?";
        }
        const std::string all = KeyWhere(allTerms), id = KeyWhere(idTerms);
        countAll_ = "SELECT COUNT(*) FROM " + table_ + " WHERE " + all;
        writtenBy_ = countAll_ + " AND RDB$RECORD_VERSION = ?";
        countId_ = "SELECT COUNT(*) FROM " + table_ + " WHERE " + id;
        delete_ = "DELETE FROM " + table_ + " WHERE " + all;
        update_ = "UPDATE " + table_ + " SET " + sets + " WHERE " + all;
        // Changes a block undoes: one context each of the 256 a statement
        // may have, an update's old and new values kept under 1 MB of input
        // (the engine takes requests of about 10 MB, the message included).
        size_t bytes = 0;
        bool blob = false;
        for (const auto& d : cols_) {
            blob = blob || IsBlobType(d.DataType);
            bytes += 2 * (d.DataType == FieldType::String ? 4 * static_cast<size_t>(d.Size) + 4 : 16);
        }
        blockRows_ = blob ? 0 : std::min<size_t>(80, 1024 * 1024 / std::max<size_t>(bytes, 1));
    }

    /// Whether a change may go in a block with others: its row is found by
    /// a unique identity (so a write that changes one row tells that it
    /// held what the run wrote), and no BLOB is compared.
    bool Blockable(const JournalChange& ch) const { return blockRows_ > 1 && Unique(ch); }
    size_t BlockRows() const { return blockRows_; }

    /// Undoes the changes `chs` (in revert order, each Blockable, of a
    /// committed batch) in one statement, in order, stopping before the
    /// first whose row does not hold exactly what the run wrote: gives how
    /// many were undone, the rest untouched. Nothing (the statement undone
    /// whole) when the server refused it: each goes on its own then.
    std::optional<size_t> UndoBlock(const std::vector<const JournalChange*>& chs) {
        std::string inputs, body;
        std::vector<TParam> ps;
        auto input = [&](const RowDecoder& d, size_t f) {
            const std::string name = "P" + std::to_string(ps.size() + 1);
            inputs += (inputs.empty() ? "" : ", ") + name + " TYPE OF COLUMN " + table_ + "." +
                      QuoteExactName(cols_[f].Name) + " = ?";
            add(ps, d.value(f), d.isNull(f));
            return ":" + name;
        };
        for (size_t i = 0; i < chs.size(); ++i) {
            const JournalChange& ch = *chs[i];
            RowDecoder now(cols_, ch.NewRow);
            std::string sql;
            if (ch.Insert) {
                sql = "DELETE FROM " + table_;
            } else {
                RowDecoder old(cols_, ch.OldRow);
                std::string sets;
                for (size_t f = 0; f < cols_.size(); ++f)
                    if (!cols_[f].ReadOnly)
                        sets += (sets.empty() ? "" : ", ") + QuoteExactName(cols_[f].Name) + " = " +
                                input(old, f);
                sql = "UPDATE " + table_ + " SET " + sets;
            }
            std::string where;
            for (size_t f = 0; f < cols_.size(); ++f)
                where += (where.empty() ? " WHERE " : " AND ") + QuoteExactName(cols_[f].Name) +
                         " IS NOT DISTINCT FROM " + input(now, f);
            // A change of several rows undoes the whole statement (the
            // rows then go one at a time, as they always did).
            body += sql + where +
                    "; TW_N = ROW_COUNT; IF (TW_N = 0) THEN BEGIN SUSPEND; EXIT; END IF (TW_N > 1) THEN "
                    "TW_DONE = 1 / 0; TW_DONE = " +
                    std::to_string(i + 1) + "; ";
        }
        const std::string sql = "EXECUTE BLOCK (" + inputs +
                                ") RETURNS (TW_DONE INTEGER) AS DECLARE TW_N INTEGER; BEGIN TW_DONE = 0; " +
                                body + "SUSPEND; END";
        try {
            return exec(sql, ps);
        } catch (const ConnectionLostError&) {
            throw;
        } catch (const DatabaseError&) {
            return std::nullopt;
        }
    }

    /// Where the change stands now.
    Found Find(const JournalChange& ch) {
        unsigned ids = count(countId_, ch.NewRow, [&](size_t f) { return isId_[f]; });
        if (ids > 1) return Found::Several;
        if (ids == 1 && count(countAll_, ch.NewRow) == 1) return Found::New;
        if (ch.Insert) return ids == 0 ? Found::Absent : Found::Changed;
        return count(countAll_, ch.OldRow) > 0 ? Found::Old : Found::Changed;
    }

    /// Whether a row holding what the change wrote was written by transaction
    /// `tx` (which is then committed: another transaction sees its rows).
    /// false also where the engine cannot tell (a view has no record versions).
    bool WrittenBy(const JournalChange& ch, long long tx) {
        std::vector<TParam> ps;
        addRow(ps, ch.NewRow, [](size_t) { return true; });
        add(ps, Variant::FromLargeInt(tx), false);
        try {
            return exec(writtenBy_, ps) > 0;
        } catch (const DatabaseError&) {
            return false;
        }
    }

    /// Whether finding the row by what the run wrote can match a row that was there before it.
    bool Unique(const JournalChange& ch) const {
        if (identity_ != Identity::Unique) return false;
        RowDecoder now(cols_, ch.NewRow);
        for (size_t f = 0; f < cols_.size(); ++f)
            if (isId_[f] && now.isNull(f)) return false;
        return true;
    }

    /// Deletes the inserted row or restores the updated one; true when done.
    bool Undo(const JournalChange& ch) {
        std::vector<TParam> ps;
        if (!ch.Insert) {
            RowDecoder old(cols_, ch.OldRow);
            for (size_t f = 0; f < cols_.size(); ++f)
                if (!cols_[f].ReadOnly) add(ps, old.value(f), old.isNull(f));
        }
        addRow(ps, ch.NewRow, [](size_t) { return true; });
        return exec(ch.Insert ? delete_ : update_, ps) == 1;
    }

    void Revert(const JournalChange& ch, int number, RevertResult& r) {
        // A unique identity finds one row at most: the write alone tells
        // whether it held what the run wrote.
        if (Unique(ch) && Undo(ch)) {
            ++(ch.Insert ? r.Deleted : r.Restored);
            return;
        }
        switch (Find(ch)) {
        case Found::New:
            if (Undo(ch)) {
                ++(ch.Insert ? r.Deleted : r.Restored);
                return;
            }
            Refuse(r, number, "changed since the run by another user; left as it is");
            return;
        case Found::Old:
        case Found::Absent:
            ++r.AlreadyBack;
            return;
        case Found::Several:
            Refuse(r, number, "several rows hold what the run wrote; none of them touched");
            return;
        case Found::Changed:
            Refuse(r, number, "changed since the run by another user; left as it is");
            return;
        }
    }

    /// A change of a batch whose commit nothing shows: where its row still
    /// holds what was there before, the write never happened; where it
    /// holds something else, another user changed it, and whether the run's
    /// write had committed before cannot be told.
    void NotCommitted(const JournalChange& ch, int number, RevertResult& r) {
        switch (Find(ch)) {
        case Found::Old:
        case Found::Absent:
        case Found::New:
            ++r.NotWritten;
            return;
        case Found::Several:
        case Found::Changed:
            Refuse(r, number,
                   "the run ended while committing it and the row was changed since by another user; "
                   "whether the run's write was committed cannot be told; left as it is");
            return;
        }
    }

    static void Refuse(RevertResult& r, int number, const std::string& text) {
        ++r.Refused;
        if (r.Refusals.size() >= kRevertShown) return;
        SyncRefusal f;
        f.Row = number;
        f.Text = text;
        r.Refusals.push_back(std::move(f));
    }

private:
    void chooseIdentity(const JournalHeader& h) {
        isId_.assign(cols_.size(), false);
        // The table's own keys first: a primary key, else the first unique
        // constraint whose columns the run wrote.
        FbStatement st(
            s_, tra_.get(),
            "SELECT TRIM(RC.RDB$CONSTRAINT_NAME), TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS RC "
            "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = RC.RDB$INDEX_NAME "
            "WHERE RC.RDB$RELATION_NAME = ? AND RC.RDB$CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE') "
            "ORDER BY RC.RDB$CONSTRAINT_TYPE, RC.RDB$CONSTRAINT_NAME, S.RDB$FIELD_POSITION");
        TParam p;
        p.Name = "P0";
        p.SetValue(Variant::FromString(IdentifierName(h.Table)));
        st.Bind({&p}, tra_.get());
        std::vector<FieldDef> defs = st.ResultFields();
        RowStore rows;
        st.FetchAll(tra_.get(), defs, rows);
        std::vector<std::pair<std::string, std::vector<std::string>>> constraints;
        for (size_t i = 0; i < rows.size(); ++i) {
            RowDecoder d(defs, rows.row(i));
            std::string name = d.value(0).str(), field = d.value(1).str();
            if (constraints.empty() || constraints.back().first != name) constraints.push_back({name, {}});
            constraints.back().second.push_back(field);
        }
        for (const auto& c : constraints) {
            std::vector<bool> in(cols_.size(), false);
            bool all = true;
            for (const auto& field : c.second) {
                auto it = std::find_if(cols_.begin(), cols_.end(),
                                       [&](const FieldDef& d) { return d.Name == field; });
                if (it == cols_.end()) {
                    all = false;
                    break;
                }
                in[static_cast<size_t>(it - cols_.begin())] = true;
            }
            if (all) {
                isId_ = in;
                identity_ = Identity::Unique;
                return;
            }
        }
        for (const auto& k : h.Keys)
            for (size_t f = 0; f < cols_.size(); ++f)
                if (SameText(cols_[f].Name, IdentifierName(k))) {
                    isId_[f] = true;
                    identity_ = Identity::Keys;
                }
        if (identity_ == Identity::Keys) return;
        isId_.assign(cols_.size(), true);
        identity_ = Identity::All;
    }

    static void add(std::vector<TParam>& ps, const Variant& v, bool null) {
        TParam p;
        p.Name = "P" + std::to_string(ps.size());
        p.DataType = null ? Variant::Kind::String : v.kind();
        p.Value = v;
        p.Bound = true;
        ps.push_back(std::move(p));
    }

    template <typename Which> void addRow(std::vector<TParam>& ps, const std::string& row, Which which) {
        RowDecoder d(cols_, row);
        for (size_t f = 0; f < cols_.size(); ++f)
            if (which(f)) add(ps, d.value(f), d.isNull(f));
    }

    FbStatement& prepared(const std::string& sql) {
        auto& st = statements_[sql];
        if (!st) st = std::make_unique<FbStatement>(s_, tra_.get(), sql);
        return *st;
    }

    unsigned exec(const std::string& sql, const std::vector<TParam>& ps) {
        FbStatement& st = prepared(sql);
        std::vector<const TParam*> ptrs;
        for (const auto& p : ps)
            ptrs.push_back(&p);
        st.Bind(ptrs, tra_.get());
        if (!st.HasCursor()) return st.Execute(tra_.get());
        std::vector<FieldDef> defs = st.ResultFields();
        RowStore rows;
        st.FetchAll(tra_.get(), defs, rows);
        if (rows.size() != 1) return 0;
        return static_cast<unsigned>(RowDecoder(defs, rows.row(0)).value(0).i64());
    }

    unsigned count(const std::string& sql, const std::string& row) {
        return count(sql, row, [](size_t) { return true; });
    }
    template <typename Which> unsigned count(const std::string& sql, const std::string& row, Which which) {
        std::vector<TParam> ps;
        addRow(ps, row, which);
        return exec(sql, ps);
    }

    FbSession& s_;
    FbTransaction& tra_;
    const std::vector<FieldDef>& cols_;
    std::string table_;
    Identity identity_ = Identity::All;
    std::vector<bool> isId_;
    size_t blockRows_ = 0; // changes a block undoes (0, 1: each on its own)
    std::string countAll_, countId_, delete_, update_, writtenBy_;
    std::map<std::string, std::unique_ptr<FbStatement>> statements_;
};

// A batch on disk whose commit mark is missing: the run ended between
// putting it on record and writing the mark, so its transaction may or may
// not have committed. A transaction commits whole, so one change that shows
// which is enough. The surest sign is a row that holds what the run wrote and
// carries the batch's transaction number as its record version: only a
// committed transaction's rows are seen by another. Where no row carries it
// (rows changed since, or the number unknown), the values speak: an update
// whose row holds what it wrote, or an insert found by a unique key, says
// committed; an update whose row holds what it replaced, or an insert with no
// row, says not. Where nothing tells (inserts into a table without a key, each
// matching one row that may have been there before), or the signs disagree,
// the batch is left as it is and reported: revert never deletes a row it
// cannot tell from one that was there before the run.
enum class Outcome { Committed, NotCommitted, Unknown };

Outcome PendingOutcome(Reverter& rv, const JournalBatch& b) {
    if (b.Transaction > 0)
        for (const auto& ch : b.Changes)
            if (rv.WrittenBy(ch, b.Transaction)) return Outcome::Committed;
    bool yes = false, no = false;
    for (const auto& ch : b.Changes) {
        switch (rv.Find(ch)) {
        case Found::New:
            if (!ch.Insert || rv.Unique(ch)) yes = true;
            break;
        case Found::Old:
            if (!ch.Insert) no = true;
            break;
        case Found::Absent:
            no = true;
            break;
        default:
            break;
        }
    }
    // With the transaction's number known, no row carrying it means it never committed.
    if (yes == no) return b.Transaction > 0 ? Outcome::NotCommitted : Outcome::Unknown;
    return yes ? Outcome::Committed : Outcome::NotCommitted;
}

std::string LocalTime(long long when) {
    std::time_t t = static_cast<std::time_t>(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

[[noreturn]] void AlreadyReverted(const std::string& file, const JournalContents& j) {
    throw TabwellError("\"" + file + "\" was already reverted on " + LocalTime(j.RevertedAt) +
                       "; nothing was changed");
}

std::string DatabaseNamed(const DatabaseIdentity& id, const std::string& settingsName) {
    std::string m = "\"" + (id.Path.empty() ? settingsName : id.Path) + "\"";
    if (!id.Created.empty()) m += " (created " + id.Created + ")";
    return m;
}

// A journal is bound to the database its run wrote into. The creation time
// stamp tells databases apart and survives a move of the file; a copy of the
// file keeps it too, so where the journal's file is still there under its
// own name and is not the file connected to, the connection is to a copy.
// A journal of form 2 names the database only as the settings named it.
void CheckDatabase(TabwellComponents& c, const std::string& file, const JournalContents& j,
                   const DatabaseIdentity& now, RevertResult& r) {
    const JournalHeader& h = j.Header;
    const std::string settingsNow = c.SQLConnection1.Params.Values("Database");
    bool same;
    if (h.Identity.Created.empty()) {
        r.CheckedByNameOnly = true;
        same = Trim(h.Database) == Trim(settingsNow) ||
               (!h.Database.empty() && ::access(h.Database.c_str(), F_OK) == 0 && !now.Path.empty() &&
                SameFile(h.Database, now.Path));
    } else {
        same = h.Identity.Created == now.Created &&
               (h.Identity.Path == now.Path || now.Path.empty() || h.Identity.Path.empty() ||
                ::access(h.Identity.Path.c_str(), F_OK) != 0 || SameFile(h.Identity.Path, now.Path));
    }
    if (!same)
        throw TabwellError("\"" + file + "\" records changes to the database " +
                           DatabaseNamed(h.Identity, h.Database) + ", but the connection is to " +
                           DatabaseNamed(h.Identity.Created.empty() ? DatabaseIdentity{} : now,
                                         now.Path.empty() ? settingsNow : now.Path) +
                           "; nothing was reverted");
}

} // namespace

DatabaseIdentity CurrentDatabaseIdentity(TabwellComponents& c) {
    return c.SQLConnection1.WithSession([&](FbSession& s) {
        FbTransaction tra = s.StartTransaction(true, true);
        FbStatement st(s, tra.get(),
                       "SELECT CAST(MON$CREATION_DATE AS VARCHAR(30)), RDB$GET_CONTEXT('SYSTEM', 'DB_NAME') "
                       "FROM MON$DATABASE");
        st.Bind({}, tra.get());
        std::vector<FieldDef> defs = st.ResultFields();
        RowStore rows;
        st.FetchAll(tra.get(), defs, rows);
        DatabaseIdentity id;
        if (rows.size() == 1) {
            RowDecoder d(defs, rows.row(0));
            id.Created = d.isNull(0) ? std::string() : d.value(0).str();
            id.Path = d.isNull(1) ? std::string() : d.value(1).str();
        }
        tra.commit();
        return id;
    });
}

std::string RevertQuestion(TabwellComponents& c, const std::string& undoFile) {
    JournalContents j = ReadJournal(undoFile);
    if (j.Reverted) AlreadyReverted(undoFile, j);
    RevertResult checked;
    CheckDatabase(c, undoFile, j, CurrentDatabaseIdentity(c), checked);
    const int n = j.ChangeCount();
    std::string q = "Revert the update of " + j.Header.Table;
    if (j.Header.Started) q += " begun " + LocalTime(j.Header.Started);
    q += " (" + RevertCount(n, "in its undo file)");
    if (!j.Header.Identity.Path.empty() || !j.Header.Database.empty())
        q += " in the database " + DatabaseNamed(j.Header.Identity, j.Header.Database);
    return q + "? Rows changed since by someone else are left as they are.";
}

RevertResult RevertSync(TabwellComponents& c, const std::string& undoFile) {
    JournalContents j = ReadJournal(undoFile);
    if (j.Reverted) AlreadyReverted(undoFile, j);
    const int total = j.ChangeCount();
    RevertResult checked;
    CheckDatabase(c, undoFile, j, CurrentDatabaseIdentity(c), checked);
    RevertResult result = c.SQLConnection1.WithSession([&](FbSession& s) {
        FbTransaction tra = s.StartTransaction();
        Reverter rv(s, tra, j.Header);
        RevertResult r = checked;
        r.TornTail = j.TornTail;
        // Last change first: a row the run changed twice goes back through its
        // first old values last.
        int number = total;
        for (auto b = j.Batches.rbegin(); b != j.Batches.rend(); ++b) {
            Outcome o =
                b->State == JournalBatch::State::Committed ? Outcome::Committed : PendingOutcome(rv, *b);
            if (o == Outcome::Committed) {
                // Many changes a statement, in the same order: the first
                // whose row is not as the run left it stops its block and
                // goes on its own (to be told already back, or changed).
                std::vector<const JournalChange*> order;
                for (auto ch = b->Changes.rbegin(); ch != b->Changes.rend(); ++ch)
                    order.push_back(&*ch);
                for (size_t i = 0; i < order.size();) {
                    size_t end = i;
                    while (end < order.size() && end - i < rv.BlockRows() && rv.Blockable(*order[end]))
                        ++end;
                    std::optional<size_t> done;
                    if (end - i > 1)
                        done = rv.UndoBlock(
                            {order.begin() + static_cast<long>(i), order.begin() + static_cast<long>(end)});
                    if (!done) {
                        // Refused as a whole, or a change that cannot go in a block.
                        for (const size_t last = std::max(end, i + 1); i < last; ++i, --number)
                            rv.Revert(*order[i], number, r);
                        continue;
                    }
                    for (size_t k = 0; k < *done; ++k, ++i, --number)
                        ++(order[i]->Insert ? r.Deleted : r.Restored);
                    if (i < end) {
                        rv.Revert(*order[i], number, r);
                        ++i;
                        --number;
                    }
                }
                continue;
            }
            for (auto ch = b->Changes.rbegin(); ch != b->Changes.rend(); ++ch, --number) {
                if (o == Outcome::Committed)
                    rv.Revert(*ch, number, r);
                else if (o == Outcome::NotCommitted)
                    rv.NotCommitted(*ch, number, r);
                else
                    Reverter::Refuse(
                        r, number,
                        "the run ended while committing it, and whether it was committed cannot be "
                        "told; left as it is");
            }
        }
        tra.commit();
        return r;
    });
    // Committed: the journal says so, and a second revert is refused rather
    // than counting every row as already back.
    try {
        MarkJournalReverted(undoFile, j, static_cast<long long>(std::time(nullptr)));
    } catch (const TabwellError& e) {
        result.MarkFailure = e.what();
    }
    return result;
}

std::string RevertMessage(const RevertResult& r) {
    std::string m = "revert finished: " + RevertCount(r.Restored, "restored") + ", " +
                    RevertCount(r.Deleted, "deleted") + ", " + RevertCount(r.Refused, "left") + ".";
    if (r.AlreadyBack) m += " " + RevertCount(r.AlreadyBack, "already as before the run.");
    if (r.NotWritten) m += " " + RevertCount(r.NotWritten, "never committed by the run.");
    if (r.CheckedByNameOnly)
        m += " The undo file is of form 2, which names its database only as the connection's settings "
             "did; the database was checked by that name.";
    if (!r.MarkFailure.empty()) m += " The undo file could not be marked reverted: " + r.MarkFailure;
    if (r.TornTail) m += " The undo file's last record was incomplete and was ignored.";
    for (const auto& f : r.Refusals)
        m += "\r\nchange " + std::to_string(f.Row) + ": " + f.Text;
    if (static_cast<size_t>(r.Refused) > r.Refusals.size())
        m += "\r\n(" + std::to_string(r.Refused - static_cast<int>(r.Refusals.size())) + " more not listed)";
    return m;
}

} // namespace tabwell
