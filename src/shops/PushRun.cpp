#include "shops/PushRun.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Files.h"
#include "base/SettingsFiles.h"
#include "base/Strings.h"
#include "firebird/Components.h"
#include "firebird/FbErrors.h"
#include "firebird/SqlNames.h"
#include "sync/core/Journal.h"
#include "sync/core/Revert.h"
#include "sync/core/SyncRun.h"

namespace tabwell {

namespace {

/// A shop's run shows no progress: its line comes when it ends.
class ShopUi : public SyncUi {
public:
    void SetProgressMax(int) override {}
    int ProgressPosition() const override { return pos_; }
    void SetProgressPosition(int pos) override { pos_ = pos; }
    void SetMemoText(const std::string&) override {}
    void AppendMemoLine(const std::string&) override {}

private:
    int pos_ = 0;
};

/// The run's question answered by --yes; its closing message is said by the
/// shop's outcome instead.
class ShopPrompts : public RunPrompts {
public:
    explicit ShopPrompts(bool yes) : yes_(yes) {}
    bool Confirm(const std::string&) override { return yes_; }
    void ShowMessage(const std::string&) override {}

private:
    bool yes_;
};

/// The shop's table and keys as the snapshot needs them; a text saying what
/// is wrong, "" when all is there.
std::string CheckTable(TSQLConnection& conn, const PushOptions& o, const std::vector<FieldDef>& defs) {
    std::vector<std::string> columns;
    conn.GetFieldNames(IdentifierName(o.Table), columns);
    if (columns.empty()) return "table " + o.Table + " not found";
    auto has = [&](const std::string& name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end();
    };
    std::string missing;
    // The run names the snapshot's fields exactly as they are written.
    for (const FieldDef& d : defs)
        if (!has(d.Name)) missing += (missing.empty() ? "" : ", ") + d.Name;
    if (!missing.empty()) return "table " + o.Table + " has no column " + missing;
    for (const std::string& k : o.Keys)
        if (!has(IdentifierName(k))) return "key " + k + " is not a column of table " + o.Table;
    return {};
}

/// A shop's name as part of a file name: letters, digits, '-' and '_' kept.
std::string FileSafe(const std::string& name) {
    std::string out;
    for (char ch : name) {
        auto u = static_cast<unsigned char>(ch);
        out += (std::isalnum(u) && u < 0x80) || ch == '-' || ch == '_' ? ch : '_';
    }
    return out.empty() ? std::string("shop") : out;
}

void MakeFolders(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw TabwellError(FileErrorText("Cannot create folder", folder, ec.message()));
    // Journals hold the shops' rows: the user's own, as the data folder is.
    ::chmod(folder.c_str(), 0700);
}

std::string UtcNow(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char b[40];
    std::strftime(b, sizeof b, format, &tm);
    return b;
}

/// A shop's line as one line of the log: its message's lines joined by "; ".
std::string OneLine(std::string s) {
    for (size_t at = s.find("\n  "); at != std::string::npos; at = s.find("\n  ", at))
        s.replace(at, 3, "; ");
    for (char& ch : s)
        if (ch == '\r' || ch == '\n') ch = ' ';
    return s;
}

/// Counts what the shop's journal holds as written: rows inserted, rows
/// updated, and rows written again as they were (a keyed run writes a row it
/// found even when no value differs).
void CountJournal(const std::string& journal, ShopOutcome& out) {
    // A journal is read whole, a few times its rows' bytes: shops that end
    // together read theirs one after another, so a push's peak holds one.
    static std::mutex reading;
    std::lock_guard lock(reading);
    JournalContents j = ReadJournal(journal);
    for (const JournalBatch& b : j.Batches) {
        if (b.State != JournalBatch::State::Committed) continue;
        for (const JournalChange& ch : b.Changes)
            ++(ch.Insert ? out.Inserted : ch.NewRow == ch.OldRow ? out.Unchanged : out.Updated);
    }
}

struct ShopPaths {
    std::string Journal, Rejects;
    /// The journals' folder and this push's name: the shop's last push is
    /// found among the other pushes' journals there.
    std::string Folder, Run;
    /// The journals of the shop's earlier runs in this push, oldest first.
    std::vector<std::string> Earlier;
};

/// Whether the changes of a batch whose commit mark is missing were committed:
/// the rows a transaction wrote carry its number as their record version.
bool BatchCommitted(TabwellComponents& c, const std::string& table, const JournalBatch& b) {
    if (b.State == JournalBatch::State::Committed) return true;
    if (b.Transaction <= 0 || b.Changes.empty()) return false;
    TClientDataSet& probe = c.ClientDataSet1;
    probe.Close();
    probe.SetCommandText("SELECT COUNT(*) FROM " + QuoteIdentifier(table) +
                         " WHERE RDB$RECORD_VERSION = " + std::to_string(b.Transaction));
    probe.Open();
    const bool committed = probe.Fields(0).AsVariant() != Variant::FromInteger(0) &&
                           probe.Fields(0).AsVariant() != Variant::FromLargeInt(0);
    probe.Close();
    return committed;
}

/// The newest journal in `folder` of a keyed push to this shop's table,
/// other than this push's own; "" when there is none.
std::string LastJournalFor(const std::string& folder, const std::string& run, const std::string& database,
                           const std::string& table, JournalContents& contents) {
    // Only the header tells the journals apart: a folder of many pushes'
    // journals costs a read of each one's first record, not of every row.
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != ".journal" || name.rfind(run + "-", 0) == 0) continue;
        auto when = e.last_write_time(ec);
        if (ec) continue;
        try {
            JournalHeader h = ReadJournalHeaderOf(e.path().string());
            if (h.Database != database || !SameText(h.Table, table) || h.Keys.empty()) continue;
        } catch (const std::exception&) {
            continue; // not a journal, or one this version does not read
        }
        found.emplace_back(when, e.path().string());
    }
    // The newest first; one whose records cannot be read gives way to the one before it.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& f : found) {
        try {
            contents = ReadJournal(f.second);
            return f.second;
        } catch (const std::exception&) {
        }
    }
    return {};
}

std::string KeyText(const std::vector<Variant>& values) {
    FormatSettings iso;
    std::string key;
    for (size_t k = 0; k < values.size(); ++k)
        key += (k ? ", " : "") + (values[k].isNull() ? std::string("(null)") : VariantToText(values[k], iso));
    return key;
}

struct Conflicts {
    std::vector<bool> Rows; // per snapshot row: left as a conflict
    int Count = 0;
    std::vector<std::string> Keys;
    std::vector<std::string> Lines; // "key: FIELD pushed → now" for the first few
};

/// The snapshot rows whose key the shop's last push wrote and whose row the
/// shop has changed (or deleted) since, where this push would change it again.
Conflicts FindConflicts(TabwellComponents& c, const PushSnapshot& snap, const PushOptions& o,
                        const std::string& database, const ShopPaths& paths) {
    Conflicts out;
    out.Rows.assign(snap.Rows->size(), false);
    JournalContents last;
    if (LastJournalFor(paths.Folder, paths.Run, database, o.Table, last).empty()) return out;
    const std::vector<FieldDef>& cols = last.Header.Columns;
    const std::vector<FieldDef>& defs = *snap.Defs;
    auto colIndex = [&](const std::string& name) -> long {
        for (size_t i = 0; i < cols.size(); ++i)
            if (cols[i].Name == name) return static_cast<long>(i);
        return -1;
    };
    std::vector<size_t> keyCols;
    for (const std::string& k : last.Header.Keys) {
        long at = colIndex(k);
        if (at < 0) return out;
        keyCols.push_back(static_cast<size_t>(at));
    }
    // What the last push left in each row it wrote: the last change of a key counts.
    std::map<std::string, std::string> pushed;
    for (const JournalBatch& b : last.Batches) {
        if (b.State != JournalBatch::State::Committed) continue;
        for (const JournalChange& ch : b.Changes) {
            RowDecoder d(cols, ch.NewRow);
            std::vector<Variant> key;
            for (size_t k : keyCols)
                key.push_back(d.value(k));
            pushed[KeyText(key)] = ch.NewRow;
        }
    }
    if (pushed.empty()) return out;
    // The shop's rows now, over the same columns.
    std::string list;
    for (const FieldDef& f : cols)
        list += (list.empty() ? "" : ",") + QuoteExactName(f.Name);
    TClientDataSet& now = c.ClientDataSet1;
    now.Close();
    now.SetCommandText("SELECT " + list + " FROM " + QuoteIdentifier(o.Table));
    now.Open();
    const std::vector<FieldDef> nowDefs = now.FieldDefs();
    std::map<std::string, size_t> nowRows;
    for (size_t r = 0; r < now.Rows().size(); ++r) {
        RowDecoder d(nowDefs, now.Rows().row(r));
        std::vector<Variant> key;
        for (size_t k : keyCols)
            key.push_back(d.value(k));
        nowRows.emplace(KeyText(key), r);
    }
    for (size_t i = 0; i < snap.Rows->size(); ++i) {
        RowDecoder s(defs, snap.Rows->row(i));
        auto snapValue = [&](size_t col) -> std::optional<Variant> {
            for (size_t f = 0; f < defs.size(); ++f)
                if (defs[f].Name == cols[col].Name) {
                    if (s.isNull(f)) return Variant::Null();
                    try {
                        return ConvertToField(cols[col], s.value(f));
                    } catch (const std::exception&) {
                        return s.value(f);
                    }
                }
            return std::nullopt;
        };
        std::vector<Variant> key;
        for (size_t k : keyCols)
            key.push_back(snapValue(k).value_or(Variant::Null()));
        const std::string keyText = KeyText(key);
        auto was = pushed.find(keyText);
        if (was == pushed.end()) continue;
        RowDecoder wrote(cols, was->second);
        auto at = nowRows.find(keyText);
        std::string change;
        bool wouldChange = at == nowRows.end();
        if (at == nowRows.end()) {
            change = "deleted at the shop";
        } else {
            RowDecoder cur(nowDefs, now.Rows().row(at->second));
            for (size_t k = 0; k < cols.size(); ++k) {
                Variant w = wrote.isNull(k) ? Variant::Null() : wrote.value(k);
                Variant n = cur.isNull(k) ? Variant::Null() : cur.value(k);
                if (!(w == n) && change.empty())
                    change = cols[k].Name + " pushed " +
                             (w.isNull() ? "(null)" : VariantToText(w, FormatSettings{})) + ", now " +
                             (n.isNull() ? "(null)" : VariantToText(n, FormatSettings{}));
                std::optional<Variant> want = snapValue(k);
                if (want && !(*want == n)) wouldChange = true;
            }
        }
        if (change.empty() || !wouldChange) continue;
        out.Rows[i] = true;
        ++out.Count;
        out.Keys.push_back(keyText);
        if (out.Lines.size() < kDifferencesShown) out.Lines.push_back("conflict " + keyText + ": " + change);
    }
    now.Close();
    return out;
}

/// How many leading snapshot rows a push without comparison already went
/// through at this shop: the rows up to the last one its earlier journals
/// hold as committed. Its rows are inserted in snapshot order, so the
/// journals' rows are found in order among the snapshot's; a snapshot row
/// between them that they lack was refused then, and is not tried again.
size_t RowsAlreadyPushed(TabwellComponents& c, const PushSnapshot& snap, const std::string& table,
                         const std::vector<std::string>& journals) {
    std::vector<std::pair<std::vector<FieldDef>, std::string>> written;
    for (const std::string& file : journals) {
        if (::access(file.c_str(), F_OK) != 0) continue; // a run that ended before it wrote
        JournalContents j = ReadJournal(file);
        for (const JournalBatch& b : j.Batches) {
            if (!BatchCommitted(c, table, b)) continue;
            for (const JournalChange& ch : b.Changes)
                written.emplace_back(j.Header.Columns, ch.NewRow);
        }
    }
    size_t next = 0, done = 0;
    const std::vector<FieldDef>& defs = *snap.Defs;
    for (size_t i = 0; i < snap.Rows->size() && next < written.size(); ++i) {
        const auto& [columns, row] = written[next];
        RowDecoder was(columns, row);
        RowDecoder now(defs, snap.Rows->row(i));
        bool same = true;
        for (size_t k = 0; k < columns.size() && same; ++k) {
            auto f = std::find_if(defs.begin(), defs.end(),
                                  [&](const FieldDef& d) { return d.Name == columns[k].Name; });
            if (f == defs.end()) {
                same = false;
                break;
            }
            const size_t at = static_cast<size_t>(f - defs.begin());
            if (now.isNull(at) || was.isNull(k)) {
                same = now.isNull(at) == was.isNull(k);
                continue;
            }
            try {
                same = ConvertToField(columns[k], now.value(at)) == was.value(k);
            } catch (const std::exception&) {
                same = false;
            }
        }
        if (same) {
            ++next;
            done = i + 1;
        }
    }
    if (next < written.size())
        throw TabwellError("the shop's journals hold rows the snapshot does not: the snapshot file changed "
                           "since the push began; nothing was written");
    return done;
}

ShopOutcome PushToShop(const Shop& shop, const PushSnapshot& snap, const PushOptions& o,
                       const ShopPaths& paths) {
    ShopOutcome out;
    out.Shop = shop.Name;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> warnings;
    int written = -1;
    try {
        TabwellComponents c;
        TSQLConnection& conn = c.SQLConnection1;
        conn.LoadParamsOnConnect = false;
        conn.ConnectionName = shop.Name;
        conn.Params.Clear();
        for (const std::string& l : shop.Settings)
            conn.Params.Add(l);
        conn.OnWarning = [&warnings](const std::string& w) { warnings.push_back(w); };
        try {
            conn.Open();
        } catch (const DatabaseError& e) {
            if (!ServerUnreachable(e)) throw;
            out.State = ShopState::Unreachable;
            out.Message = e.what();
        }
        if (out.State == ShopState::Pending) {
            if (std::string wrong = CheckTable(conn, o, *snap.Defs); !wrong.empty()) {
                out.State = ShopState::Failed;
                out.Message = wrong + "; nothing was written";
            }
        }
        if (out.State == ShopState::Pending) {
            // The client table's cursor and decoded row are its own: each run
            // reads a table of its own over the loaded rows' bytes (shared,
            // not copied: a shop costs an index entry a row).
            // A keyed run finds what an earlier run of this push wrote by its
            // keys and writes it again as it is; a run without comparison
            // would insert it twice, so it goes on after it.
            const size_t skip = o.NoCompare && !o.DryRun && !paths.Earlier.empty()
                                    ? RowsAlreadyPushed(c, snap, o.Table, paths.Earlier)
                                    : 0;
            // A row the shop changed since the last push to it is left, and said, unless forced.
            Conflicts conflicts;
            if (!o.NoCompare) {
                conflicts = FindConflicts(c, snap, o, shop.Database, paths);
                if (o.Force && conflicts.Count > 0) {
                    warnings.push_back(
                        std::to_string(conflicts.Count) +
                        " rows the shop changed since the last push were written over (--force)");
                    conflicts = Conflicts{};
                }
            }
            RowStore rows = snap.Rows->share(
                [&](size_t i) { return i >= skip && (conflicts.Rows.empty() || !conflicts.Rows[i]); });
            out.Conflicts = conflicts.Count;
            out.ConflictKeys = conflicts.Keys;
            c.ClientDataSet2.SetData(*snap.Defs, std::move(rows));
            SyncOptions so;
            so.Table = o.Table;
            so.Key1 = o.Keys.size() > 0 ? o.Keys[0] : "";
            so.Key2 = o.Keys.size() > 1 ? o.Keys[1] : "";
            so.Key3 = o.Keys.size() > 2 ? o.Keys[2] : "";
            so.DoubleKey = o.Keys.size() == 2;
            so.ThreeKey = o.Keys.size() == 3;
            so.NoCompare = o.NoCompare;
            so.DryRun = o.DryRun;
            so.CommitEvery = o.CommitEvery;
            so.StopFlag = o.StopFlag;
            if (!o.DryRun) {
                so.UndoFile = paths.Journal;
                so.RejectsFile = paths.Rejects;
            }
            ShopUi ui;
            ShopPrompts prompts(o.Yes);
            SyncResult r = RunSync(c, so, ui, prompts);
            out.Refused = r.Refused;
            out.Rejects = r.RejectsFile;
            if (o.DryRun) {
                out.Inserted = r.ToInsert;
                out.Updated = r.ToUpdate;
                out.Unchanged = r.Unchanged;
            }
            written = r.Written;
            if (r.Stopped) {
                out.State = ShopState::Stopped;
                out.Message = StoppedMessage(r);
            } else if (!r.Reached) {
                out.State = ShopState::Stopped;
                out.Message = "nothing written: table " + o.Table +
                              " has rows; add --yes to insert every snapshot row anyway";
            } else {
                out.State = ShopState::Done;
                if (r.Refused > 0) out.Message = RefusalMessage(r);
            }
            for (const std::string& l : conflicts.Lines)
                out.Message += (out.Message.empty() ? "" : "\n") + l;
            if (static_cast<size_t>(conflicts.Count) > conflicts.Lines.size())
                out.Message += "\n(" +
                               std::to_string(conflicts.Count - static_cast<int>(conflicts.Lines.size())) +
                               " more conflicts not listed)";
        }
    } catch (const std::exception& e) {
        out.State = ShopState::Failed;
        out.Message = e.what();
    }
    if (!o.DryRun) {
        // The journals there are: a run that ended before it wrote made none.
        std::vector<std::string> all = paths.Earlier;
        all.push_back(paths.Journal);
        for (const std::string& j : all) {
            if (::access(j.c_str(), F_OK) != 0) continue;
            out.Journals.push_back(j);
            out.Journal = j;
            try {
                CountJournal(j, out);
            } catch (const std::exception& e) {
                out.Message += (out.Message.empty() ? "" : "\n") + std::string(e.what());
            }
        }
        // Rows the run found as the snapshot has them and did not write; a
        // keyed run again after an earlier one of this push finds that
        // run's rows so, and they were counted there.
        if (written >= 0 && out.State == ShopState::Done && !o.NoCompare)
            out.Unchanged =
                std::max(0, static_cast<int>(snap.Rows->size()) - out.Refused - out.Inserted - out.Updated);
        else if (written >= 0 && paths.Earlier.empty())
            out.Unchanged = std::max(out.Unchanged, written - out.Inserted - out.Updated);
    }
    for (const std::string& w : warnings)
        out.Message += (out.Message.empty() ? "warning: " : "\nwarning: ") + w;
    out.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

/// Appends one line to the log file; a log that cannot be written is said on the line's behalf.
void AppendLog(const std::string& file, const std::string& line) {
    if (file.empty()) return;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw TabwellError(FileErrorText("Cannot write file", file, SystemText(errno)));
    std::string text = UtcNow("%Y-%m-%dT%H:%M:%SZ") + " " + line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        throw TabwellError(FileErrorText("Cannot write file", file, SystemText(n < 0 ? e : ENOSPC)));
}

} // namespace

PushReport NewPushReport(const std::vector<Shop>& shops, const PushSnapshot& snapshot, const PushOptions& o,
                         const std::string& shopsFile) {
    PushReport r;
    // Unique also for pushes one process starts within a second (the window's).
    static std::atomic<unsigned> pushes{0};
    r.Run = UtcNow("%Y%m%dT%H%M%SZ") + "-" + std::to_string(::getpid()) + "-" + std::to_string(++pushes);
    r.File = snapshot.File.empty() ? std::string() : FullPath(snapshot.File);
    r.Table = o.Table;
    r.Keys = o.Keys;
    r.NoCompare = o.NoCompare;
    r.DryRun = o.DryRun;
    r.Force = o.Force;
    r.CommitEvery = o.CommitEvery;
    r.ShopsFile = shopsFile.empty() ? std::string() : FullPath(shopsFile);
    for (const Shop& s : shops) {
        ShopOutcome out;
        out.Shop = s.Name;
        r.Shops.push_back(out);
    }
    return r;
}

PushReport RunPush(PushReport report, const std::vector<Shop>& shops, const PushSnapshot& snapshot,
                   const PushOptions& o, PushEvents& events) {
    const std::string folder = !o.JournalFolder.empty() ? o.JournalFolder
                               : DataFolder().empty()   ? ""
                                                        : DataFolder() + "/journal";
    if (folder.empty())
        throw TabwellError("no folder for the journals: neither XDG_DATA_HOME nor HOME is set");
    if (!o.DryRun) MakeFolders(folder);
    std::vector<size_t> queue;
    for (size_t i = 0; i < report.Shops.size(); ++i)
        if (report.Shops[i].State != ShopState::Done) queue.push_back(i);
    if (!o.ReportFile.empty()) WriteReport(o.ReportFile, report);

    std::mutex m; // the report, the events, the log, the first error
    std::atomic<size_t> next{0};
    std::string failure; // the first report or log that could not be written
    auto said = [&](const std::string& line) {
        try {
            AppendLog(o.LogFile, "run=" + report.Run + " " + line);
        } catch (const std::exception& e) {
            if (failure.empty()) failure = e.what();
        }
    };
    auto work = [&] {
        for (;;) {
            const size_t q = next.fetch_add(1);
            if (q >= queue.size()) return;
            const size_t idx = queue[q];
            const std::string name = report.Shops[idx].Shop;
            auto shop =
                std::find_if(shops.begin(), shops.end(), [&](const Shop& s) { return s.Name == name; });
            ShopOutcome out;
            out.Shop = name;
            if (shop == shops.end()) {
                out.State = ShopState::Failed;
                out.Message = "shop " + name + " is not in the shops file";
            } else if (o.StopFlag && o.StopFlag->load()) {
                out.State = ShopState::Stopped;
                out.Message = "not started: the push was stopped";
            } else {
                ShopPaths paths;
                const std::string base = folder + "/" + report.Run + "-" + FileSafe(name);
                paths.Folder = folder;
                paths.Run = report.Run;
                {
                    std::lock_guard lock(m);
                    ShopOutcome& entry = report.Shops[idx];
                    paths.Earlier = entry.Journals;
                    // A name no earlier run of this push used, on record in
                    // the report before the run writes anything: a crash
                    // leaves a report that names every journal to undo.
                    for (int attempt = 1;; ++attempt) {
                        const std::string b = attempt == 1 ? base : base + "-" + std::to_string(attempt);
                        paths.Journal = b + ".journal";
                        paths.Rejects = b + ".rejects.cds";
                        if (std::find(entry.Journals.begin(), entry.Journals.end(), paths.Journal) ==
                                entry.Journals.end() &&
                            ::access(paths.Journal.c_str(), F_OK) != 0)
                            break;
                    }
                    if (!o.DryRun) {
                        entry.Journals.push_back(paths.Journal);
                        entry.Journal = paths.Journal;
                        if (!o.ReportFile.empty()) {
                            try {
                                WriteReport(o.ReportFile, report);
                            } catch (const std::exception& e) {
                                if (failure.empty()) failure = e.what();
                            }
                        }
                    }
                    events.ShopStarted(name);
                    said("shop=" + name + " started");
                }
                out = PushToShop(*shop, snapshot, o, paths);
            }
            std::lock_guard lock(m);
            if (out.Journals.empty())
                for (const std::string& j : report.Shops[idx].Journals)
                    if (::access(j.c_str(), F_OK) == 0) out.Journals.push_back(j);
            if (out.Journal.empty() && !out.Journals.empty()) out.Journal = out.Journals.back();
            report.Shops[idx] = out;
            if (!o.ReportFile.empty()) {
                try {
                    WriteReport(o.ReportFile, report);
                } catch (const std::exception& e) {
                    if (failure.empty()) failure = e.what();
                }
            }
            events.ShopFinished(out);
            said("shop=" + name + " " + OneLine(ShopLine(out, o.DryRun)));
        }
    };
    const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(1, o.Jobs)), queue.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i)
        threads.emplace_back(work);
    for (auto& t : threads)
        t.join();
    if (!failure.empty()) throw TabwellError(failure);
    return report;
}

ShopRevert RevertShop(const Shop& shop, const ShopOutcome& pushed) {
    ShopRevert out;
    out.Shop = shop.Name;
    try {
        TabwellComponents c;
        TSQLConnection& conn = c.SQLConnection1;
        conn.LoadParamsOnConnect = false;
        conn.ConnectionName = shop.Name;
        for (const std::string& l : shop.Settings)
            conn.Params.Add(l);
        std::vector<std::string> warnings;
        conn.OnWarning = [&warnings](const std::string& w) { warnings.push_back(w); };
        // The last run first: an earlier run's rows are as it left them only
        // once the later runs' changes over them are undone.
        for (auto j = pushed.Journals.rbegin(); j != pushed.Journals.rend(); ++j) {
            if (::access(j->c_str(), F_OK) != 0) continue;
            RevertResult r = RevertSync(c, *j);
            out.Restored += r.Restored;
            out.Deleted += r.Deleted;
            out.Left += r.Refused;
            out.Message += (out.Message.empty() ? "" : "\n") + RevertMessage(r);
        }
        if (out.Message.empty()) out.Message = "nothing to revert: the push wrote nothing there";
        out.Reverted = true;
    } catch (const std::exception& e) {
        out.Message = e.what();
    }
    return out;
}

std::string ShopLine(const ShopOutcome& s, bool dryRun) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", s.Seconds);
    std::string line = s.Shop + ": " + ShopStateName(s.State);
    if (s.State == ShopState::Done || s.Inserted + s.Updated + s.Unchanged + s.Refused > 0) {
        const char* verb = dryRun ? " to " : " ";
        line += ", " + std::to_string(s.Inserted) + verb + "insert" + (dryRun ? "" : "ed") + ", " +
                std::to_string(s.Updated) + verb + "update" + (dryRun ? "" : "d") + ", " +
                std::to_string(s.Unchanged) + " unchanged, " + std::to_string(s.Refused) + " refused, " +
                std::to_string(s.Conflicts) + (s.Conflicts == 1 ? " conflict" : " conflicts");
    }
    line += std::string(" (") + secs + " s)";
    // The message's own lines indented under the shop's.
    std::string message = s.Message;
    for (size_t at = message.find('\r'); at != std::string::npos; at = message.find('\r', at))
        message.erase(at, 1);
    size_t from = 0;
    while (!message.empty() && from <= message.size()) {
        size_t end = message.find('\n', from);
        if (end == std::string::npos) end = message.size();
        line += "\n  " + message.substr(from, end - from);
        from = end + 1;
    }
    return line;
}

std::string PushSummary(const PushReport& r) {
    size_t w = 4;
    for (const ShopOutcome& s : r.Shops)
        w = std::max(w, s.Shop.size());
    std::string out;
    char b[256];
    std::snprintf(b, sizeof b, "%-*s  %-11s %9s %9s %9s %9s %9s %8s\n", static_cast<int>(w), "shop", "state",
                  r.DryRun ? "insert" : "inserted", r.DryRun ? "update" : "updated", "unchanged", "refused",
                  "conflicts", "seconds");
    out += b;
    for (const ShopOutcome& s : r.Shops) {
        std::snprintf(b, sizeof b, "%-*s  %-11s %9d %9d %9d %9d %9d %8.1f\n", static_cast<int>(w),
                      s.Shop.c_str(), ShopStateName(s.State), s.Inserted, s.Updated, s.Unchanged, s.Refused,
                      s.Conflicts, s.Seconds);
        out += b;
    }
    return out;
}

} // namespace tabwell
