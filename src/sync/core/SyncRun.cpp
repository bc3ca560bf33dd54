#include "sync/core/SyncRun.h"

#include <algorithm>
#include <functional>

#include "db/Errors.h"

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

void Advance(SyncUi& ui, int max) { ui.SetProgressPosition(std::min(ui.ProgressPosition() + 1, max)); }

// Each field of the destination row takes the snapshot field of the same name.
void CopyRow(TClientDataSet& dest, TClientDataSet& snap) {
    for (int i = 0; i < dest.FieldCount(); ++i) {
        TField& f = dest.Fields(i);
        f.SetAsVariant(snap.FieldByName(f.FieldName()).AsVariant());
    }
}

// Writes the posted row; a refusal is counted and its change taken out of the
// log so that it cannot hold back the rows after it.
void ApplyRow(TClientDataSet& dest, int rowNo, SyncResult& r) {
    int refused = dest.ApplyUpdates(0);
    if (refused == 0) {
        ++r.Written;
        return;
    }
    ++r.Refused;
    if (r.Refusals.size() < kRefusalsShown) r.Refusals.push_back({rowNo, dest.LastApplyError()});
    while (dest.ChangeCount() > 0) dest.DropChange(static_cast<size_t>(dest.ChangeCount() - 1));
}

void Finish(const SyncResult& r, SyncUi& ui) {
    ui.ShowMessage(r.Refused == 0 ? std::string("update success..!") : RefusalMessage(r));
    ui.CloseDialog();
}

} // namespace

std::string RefusalMessage(const SyncResult& r) {
    std::string m = "update finished: " + std::to_string(r.Written) + " rows written, " + std::to_string(r.Refused) +
                    " rows refused.";
    for (const auto& f : r.Refusals) m += "\r\nrow " + std::to_string(f.Row) + ": " + f.Text;
    if (static_cast<size_t>(r.Refused) > r.Refusals.size())
        m += "\r\n(" + std::to_string(r.Refused - static_cast<int>(r.Refusals.size())) + " more refused rows not listed)";
    return m;
}

SyncResult RunSync(TabwellComponents& c, const SyncOptions& o, SyncUi& ui) {
    TClientDataSet& snap = c.ClientDataSet2;
    TClientDataSet& dest = c.ClientDataSet1;
    SyncResult r;

    // The select list: every snapshot field once, in field order. Without a
    // snapshot there are no fields and the list's first item does not exist.
    std::string list;
    int fieldCount = snap.FieldCount();
    snap.Fields(0);
    for (int i = 0; i < fieldCount; ++i) {
        if (i) list += ",";
        // Field names are the server's own names: written exactly, not folded.
        list += QuoteExactName(snap.Fields(i).FieldName());
    }
    list += " ";
    const std::string table = QuoteIdentifier(o.Table);

    if (o.NoCompare) {
        dest.Close();
        dest.SetCommandText("SELECT " + list + "FROM " + table);
        auto run = ProviderRun(*c.ClientDataSet1.Provider);
        dest.Open();
        auto resume = SuspendControls(dest);
        ui.AppendMemoLine("不比對");
        snap.First();
        if (dest.RecordCount() > 0 && !ui.Confirm("目的檔非空白. 是否繼續 ?")) return r;
        int max = snap.RecordCount();
        ui.SetProgressMax(max);
        ui.SetMemoText(std::to_string(ui.ProgressPosition()));
        int rowNo = 0;
        while (!snap.Eof()) {
            ++rowNo;
            Advance(ui, max);
            dest.Insert();
            CopyRow(dest, snap);
            dest.Post();
            ApplyRow(dest, rowNo, r);
            snap.Next();
        }
        r.Reached = true;
        Finish(r, ui);
        return r;
    }

    if (o.Table.empty() || o.Key1.empty()) return r;
    std::vector<std::string> keys{o.Key1};
    const char* mode = "單一";
    if (o.ThreeKey) {
        keys = {o.Key1, o.Key2, o.Key3};
        mode = "三";
    } else if (o.DoubleKey) {
        keys = {o.Key1, o.Key2};
        mode = "二";
    }
    std::string query = "SELECT " + list + "FROM " + table + " WHERE ";
    for (size_t k = 0; k < keys.size(); ++k) {
        if (k) query += " AND ";
        query += QuoteIdentifier(keys[k]) + " = :KEY" + std::to_string(k + 1);
    }

    int max = snap.RecordCount();
    ui.SetProgressMax(max);
    snap.First();
    auto resume = SuspendControls(snap);
    auto run = ProviderRun(*c.ClientDataSet1.Provider);
    int rowNo = 0;
    while (!snap.Eof()) {
        ++rowNo;
        Advance(ui, max);
        ui.SetMemoText(std::to_string(ui.ProgressPosition()));
        dest.Close();
        if (keys.size() > 1) ui.AppendMemoLine(mode);
        dest.SetCommandText(query);
        for (size_t k = 0; k < keys.size(); ++k)
            dest.Params().ParamByName("KEY" + std::to_string(k + 1)).SetAsString(snap.FieldByName(keys[k]).AsString());
        if (keys.size() == 1) ui.AppendMemoLine(mode);
        dest.Open();
        if (dest.RecordCount() > 0) dest.Edit();
        else dest.Insert();
        CopyRow(dest, snap);
        dest.Post();
        ApplyRow(dest, rowNo, r);
        snap.Next();
    }
    r.Reached = true;
    Finish(r, ui);
    return r;
}

} // namespace tabwell
