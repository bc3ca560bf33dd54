#include "sync/core/SyncRefusals.h"

#include <QList>
#include <QString>
#include <algorithm>

#include "snapshot/Snapshot.h"

namespace tabwell {

namespace {

// Enough to tell rows apart in most tables without a key, short enough for one line.
constexpr int kNamingFields = 2;

size_t Characters(const std::string& bytes) {
    // Characters, as the server counts a column's length, not bytes.
    const QString text = QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return static_cast<size_t>(text.toUcs4().size());
}

// The text between the quotes that follow `after` in `text`: `Field 'X'`, `column "X"`.
std::string QuotedAfter(const std::string& text, const std::string& after) {
    size_t at = text.find(after);
    if (at == std::string::npos) return {};
    at += after.size();
    if (at >= text.size() || (text[at] != '\'' && text[at] != '"')) return {};
    const char quote = text[at];
    size_t end = text.find(quote, at + 1);
    return end == std::string::npos ? std::string() : text.substr(at + 1, end - at - 1);
}

} // namespace

std::vector<std::string> FirstFieldNames(TClientDataSet& snap) {
    std::vector<std::string> names;
    for (int i = 0; i < std::min(snap.FieldCount(), kNamingFields); ++i)
        names.push_back(snap.Fields(i).FieldName());
    return names;
}

std::string RowKeyText(TClientDataSet& snap, const std::vector<std::string>& names) {
    std::string key;
    for (const auto& name : names) {
        TField* f = snap.FindField(name);
        if (!f) continue;
        if (!key.empty()) key += ", ";
        key += f->FieldName() + " " + (f->IsNull() ? std::string("(null)") : f->AsString());
    }
    return key;
}

void ExplainRefusal(SyncRefusal& f, TClientDataSet& snap, const TClientDataSet& dest) {
    const std::string& text = f.Text;
    // Our own checks name the field: "Field 'X' must have a value", "Invalid value for field 'X'".
    if (std::string name = QuotedAfter(text, "Field "); !name.empty()) {
        f.Field = name;
        if (text.find("must have a value") != std::string::npos) f.Reason = "must have a value";
        return;
    }
    if (std::string name = QuotedAfter(text, "for field "); !name.empty()) {
        f.Field = name;
        f.Reason = "invalid value";
        return;
    }
    // The server's: "validation error for column "X"", "... of column "X" ...".
    if (std::string name = QuotedAfter(text, "column "); !name.empty()) {
        f.Field = name;
        return;
    }
    // A truncation names no column: the value longer than its column is the one.
    if (text.find("truncation") == std::string::npos) return;
    for (const FieldDef& d : dest.FieldDefs()) {
        if (d.DataType != FieldType::String || d.Size <= 0) continue;
        TField* s = snap.FindField(d.Name);
        if (!s || s->IsNull()) continue;
        const size_t length = Characters(s->AsString());
        if (length > static_cast<size_t>(d.Size)) {
            f.Field = d.Name;
            f.Reason = std::to_string(length) + " characters, at most " + std::to_string(d.Size);
            return;
        }
    }
}

std::string RefusalLine(const SyncRefusal& f) {
    std::string line = "row " + std::to_string(f.Row);
    if (!f.Key.empty()) line += " (" + f.Key + ")";
    line += ": ";
    if (!f.Field.empty()) line += f.Field + ": ";
    return line + (f.Reason.empty() ? f.Text : f.Reason);
}

void SaveRefusedRows(const TClientDataSet& snap, const std::vector<SyncRefusal>& refusals,
                     const std::string& file) {
    RowStore rows;
    for (const SyncRefusal& f : refusals) {
        const size_t at = static_cast<size_t>(f.Row - 1);
        if (f.Row >= 1 && at < snap.Rows().size()) rows.append(snap.Rows().row(at));
    }
    SaveSnapshot(file, snap.FieldDefs(), rows);
}

} // namespace tabwell
