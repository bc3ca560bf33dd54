/*
 * Turns a refused row into something an operator can act on: its key, the field at fault, a short
 * reason and a file of such rows. Run::Refuse takes the key text first, then ExplainRefusal looks
 * for a field name in the refusal's text and, for truncations and overflows, measures the row's
 * values instead. RefusalLine prints the outcome. Key text, explanation and TextBeyondColumn read
 * the snapshot's current row, so its cursor must stand on the row concerned before they are
 * called.
 */
#include "sync/core/SyncRefusals.h"

#include <QList>
#include <QString>
#include <algorithm>
#include <cstdlib>

#include "base/Strings.h"
#include "snapshot/Snapshot.h"
#include "sync/core/ColumnValues.h"

namespace tabwell {

namespace {

// Enough to tell rows apart in most tables without a key, short enough for one line.
constexpr int kNamingFields = 2;

size_t Characters(const std::string& bytes) {
    // Characters, as the server counts a column's length, not bytes.
    const QString text = QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Counted as UCS-4 because a character outside the basic plane takes two QChars and would
    // count twice in QString's own size.
    return static_cast<size_t>(text.toUcs4().size());
}

// The text between the quotes that follow `after` in `text`: `Field 'X'`, `column "X"`.
std::string QuotedAfter(const std::string& text, const std::string& after) {
    // Only the first occurrence of the marker is tried. A missing marker, no quote directly behind
    // it or no closing quote gives "", which ExplainRefusal takes as "not this form of message"
    // and goes on to the next.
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

// The message forms are tried in turn and the first that yields a name ends the search. The match
// is case-sensitive, so "Field " does not catch "for field ". Only Field and Reason are written:
// Text stays whole, and RefusalLine falls back on it while Reason is empty.
void ExplainRefusal(SyncRefusal& f, TClientDataSet& snap, const TClientDataSet& dest,
                    const std::vector<std::string>& keys) {
    const std::string& text = f.Text;
    auto column = [&](const std::string& name) -> const FieldDef* {
        for (const FieldDef& d : dest.FieldDefs())
            if (SameText(d.Name, name)) return &d;
        return nullptr;
    };
    auto value = [&](const std::string& name) {
        TField* s = snap.FindField(name);
        return !s || s->IsNull() ? Variant::Null() : s->AsVariant();
    };
    // Our own checks name the field: "Field 'X' must have a value", "Invalid value for field 'X'".
    if (std::string name = QuotedAfter(text, "Field "); !name.empty()) {
        f.Field = name;
        if (text.find("must have a value") != std::string::npos) f.Reason = "must have a value";
        return;
    }
    if (std::string name = QuotedAfter(text, "for field "); !name.empty()) {
        f.Field = name;
        const std::string said = "for field '" + name + "': ";
        // A text made by TextBeyondColumn arrives here: "Invalid value for field 'X': 74
        // characters, at most 60 (...)" leaves "74 characters, at most 60 (...)".
        if (size_t at = text.find(said); at != std::string::npos) {
            f.Reason = text.substr(at + said.size()); // the reason is already in words
        } else if (text.starts_with("Invalid value")) {
            const FieldDef* d = column(name);
            f.Reason = d ? RefusedValueReason(*d, value(name)) : ShownValue(value(name)) + " is invalid";
        } else {
            f.Reason = text.substr(0, text.find(" for field "));
        }
        return;
    }
    // The server's: "validation error for column "T"."X", value "*** null ***"".
    if (std::string name = QuotedAfter(text, "column "); !name.empty()) {
        // In column "T"."X" the first quoted name is the table T. A dot right behind it means the
        // column follows, so the search is repeated with column "T". as its marker and gives X.
        const std::string after = "column \"" + name + "\".";
        if (text.find(after) != std::string::npos) name = QuotedAfter(text, after);
        f.Field = name;
        if (text.find("validation error") != std::string::npos)
            f.Reason = value(name).isNull() ? std::string("must have a value")
                                            : ShownValue(value(name)) + " is not allowed in this column";
        return;
    }
    // A key already in the table: "Problematic key value is ("X" = 'v')".
    if (std::string name = QuotedAfter(text, "key value is ("); !name.empty()) {
        // With a key of several columns this names the first one listed; the value shown is the
        // snapshot's, not the one quoted by the server.
        f.Field = name;
        f.Reason = ShownValue(value(name)) + " is already in another row of the table (a unique key)";
        return;
    }
    // A truncation or an overflow names no column: the value beyond its column is the one.
    const bool truncation = text.find("string right truncation") != std::string::npos;
    const bool overflow = text.find("numeric value is out of range") != std::string::npos ||
                          text.find("numeric overflow") != std::string::npos;
    // For other errors Field and Reason stay empty, and the operator reads the server's text as it
    // came.
    if (!truncation && !overflow) return;
    // The first column in field order whose value does not fit is named, even if later ones are
    // too long as well.
    for (const FieldDef& d : dest.FieldDefs()) {
        const Variant v = value(d.Name);
        if (v.isNull()) continue;
        if (d.DataType == FieldType::String && d.Size > 0) {
            // A value of another kind bound for a text column is measured in its text form.
            const size_t length = Characters(
                v.kind() == Variant::Kind::String ? v.str() : VariantToText(v, CurrentFormatSettings()));
            if (length > static_cast<size_t>(d.Size)) {
                f.Field = d.Name;
                f.Reason = std::to_string(length) + " characters, at most " + std::to_string(d.Size) + " (" +
                           ShownValue(v) + ")";
                return;
            }
        } else if (BeyondColumn(d, v) != 0) {
            f.Field = d.Name;
            f.Reason = RefusedValueReason(d, v);
            return;
        }
    }
    // A lookup by key refused before the row's columns were read: a key
    // longer than the length the server expected.
    const std::string expected = "expected length ";
    const size_t at = text.find(expected);
    if (!truncation || at == std::string::npos) return;
    // strtoul stops at the first character that is no digit: "expected length 10, actual 12" gives
    // 10.
    const size_t most = std::strtoul(text.c_str() + at + expected.size(), nullptr, 10);
    // Without keys, as by default, this loop finds nothing and the refusal keeps the server's text
    // alone.
    for (const std::string& k : keys) {
        TField* s = snap.FindField(k);
        if (!s || s->IsNull()) continue;
        const size_t length = Characters(s->AsString());
        if (length > most) {
            f.Field = s->FieldName();
            f.Reason = std::to_string(length) + " characters, at most " + std::to_string(most) + " (" +
                       ShownValue(s->AsVariant()) + ")";
            return;
        }
    }
}

std::string TextBeyondColumn(TClientDataSet& snap, const std::vector<FieldDef>& dest) {
    for (const FieldDef& d : dest) {
        if (d.DataType != FieldType::String || d.Size <= 0) continue;
        TField* s = snap.FindField(d.Name);
        if (!s || s->IsNull()) continue;
        const Variant v = s->AsVariant();
        std::string text =
            v.kind() == Variant::Kind::String ? v.str() : VariantToText(v, CurrentFormatSettings());
        const size_t length = Characters(text);
        if (length <= static_cast<size_t>(d.Size)) continue;
        // An all-blank text becomes empty here, since npos + 1 is 0, and so fits. For a column of
        // 5, "abcde" with two blanks behind it passes, while "abcdef" with one is reported as 7
        // characters: the length was taken before the blanks were cut.
        text.erase(text.find_last_not_of(' ') + 1);
        if (Characters(text) <= static_cast<size_t>(d.Size)) continue;
        // ExplainRefusal cuts the reason out behind "for field 'X': ", so this wording and that
        // search must change together.
        return "Invalid value for field '" + d.Name + "': " + std::to_string(length) +
               " characters, at most " + std::to_string(d.Size) + " (" + ShownValue(v) + ")";
    }
    return {};
}

std::string RefusalLine(const SyncRefusal& f) {
    std::string line = "row " + std::to_string(f.FileRow > 0 ? f.FileRow : f.Row);
    if (!f.Key.empty()) line += " (" + f.Key + ")";
    line += ": ";
    if (!f.Field.empty()) line += f.Field + ": ";
    // One line each: the server's lines (each after the first led by "-") joined.
    std::string reason = f.Reason.empty() ? f.Text : f.Reason;
    // Each run of line breaks, with one "-" behind it, becomes "; ": "a", a break and "-b" give
    // "a; b". Breaks at the very end are cut off, so that no separator is left hanging.
    for (size_t at = 0; (at = reason.find_first_of("\r\n", at)) != std::string::npos;) {
        size_t end = reason.find_first_not_of("\r\n", at);
        if (end != std::string::npos && reason[end] == '-') ++end;
        if (end == std::string::npos || end == reason.size()) {
            reason.erase(at);
            break;
        }
        reason.replace(at, end - at, "; ");
        at += 2;
    }
    return line + reason;
}

void SaveRefusedRows(const TClientDataSet& snap, const std::vector<SyncRefusal>& refusals,
                     const std::string& file) {
    RowStore rows;
    for (const SyncRefusal& f : refusals) {
        // Row counts from 1, the store from 0. A Row of 0 would wrap to a huge index, hence the
        // test of Row itself; a number outside the snapshot is skipped.
        const size_t at = static_cast<size_t>(f.Row - 1);
        if (f.Row >= 1 && at < snap.Rows().size()) rows.append(snap.Rows().row(at));
    }
    SaveSnapshot(file, snap.FieldDefs(), rows);
}

} // namespace tabwell
