/*
 * Implements an in-memory table whose rows stay encoded in a row store and are decoded when read.
 * Opening hands the command text and parameters to the provider, and SetData installs fields and
 * rows with the cursor on the first row. Edits go into a buffer of variants, where ConvertToField
 * brings each written value to its field's type; Post encodes the buffer into the store and
 * records the change in a log that ApplyUpdates passes to the provider. The state decides where
 * reads come from: the buffer while editing or inserting, the stored row otherwise. Once built,
 * the per-row log references must stay in step with the rows, so each insert or erase touches
 * both.
 */
#include "table/ClientDataSet.h"
#include "values/TextForm.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/Errors.h"
#include "base/Strings.h"

namespace tabwell {

// ------------------------------------------------------------------ TField

const std::string& TField::FieldName() const {
    return ds_->FieldDefs()[index_].Name;
}
const FieldDef& TField::Def() const {
    return ds_->FieldDefs()[index_];
}
bool TField::IsNull() const {
    return ds_->fieldIsNull(index_);
}
std::string TField::AsString() const {
    return ds_->fieldText(index_);
}
void TField::AppendText(std::string& out) const {
    ds_->fieldAppendText(index_, out);
}
Variant TField::AsVariant() const {
    return ds_->fieldValue(index_);
}
void TField::SetAsVariant(const Variant& v) {
    ds_->setFieldValue(index_, v);
}
void TField::SetAsString(const std::string& s) {
    // An OCTETS field shows its bytes in hexadecimal, and takes them so.
    if (Def().Octets) {
        std::string bytes;
        if (!ParseHex(s, bytes))
            throw ValueError("'" + s + "' is not a valid hexadecimal value for field '" + Def().Name + "'");
        ds_->setFieldValue(index_, Variant::FromString(std::move(bytes)));
        return;
    }
    ds_->setFieldValue(index_, Variant::FromString(s));
}

// ------------------------------------------------------------------ table

TClientDataSet::~TClientDataSet() = default;

// Name is a public member that can change at any time, so the parameters are given it again here
// and in Open before they are used.
void TClientDataSet::SetCommandText(const std::string& text) {
    commandText_ = text;
    params_.SetOwnerName(Name);
    params_.ParseFrom(text);
}

void TClientDataSet::checkActive() const {
    if (state_ == DataSetState::Inactive)
        throw ComponentError(Name, "Cannot perform this operation on a closed dataset");
}

// Does nothing on an open table, so new command text or parameters take effect only after a Close.
// The state is not set here: it turns to Browse in SetData, through which a provider can fill the
// table.
void TClientDataSet::Open() {
    if (Active()) return;
    if (!Provider) throw ComponentError(Name, "Missing data provider or data packet");
    params_.SetOwnerName(Name);
    Provider->GetRecords(*this, commandText_, params_);
}

// Can be called on an open table: an edit in progress and all logged changes are then discarded
// without being posted or applied. Observers and the disable count are kept.
void TClientDataSet::SetData(std::vector<FieldDef> defs, RowStore rows) {
    loadedFile_.clear();
    firstFileRow_ = 0;
    // The decoder was built over the old definitions, and its reset takes only a row, so it is
    // destroyed here and built anew by current() on the next read.
    current_.reset();
    invalidateCurrent();
    defs_ = std::move(defs);
    // The TField objects belong to this vector, so a reference or pointer obtained from Fields,
    // FieldByName or FindField ends with SetData or Close and must be fetched again.
    fields_.clear();
    for (size_t i = 0; i < defs_.size(); ++i)
        fields_.push_back(std::make_unique<TField>(this, i));
    rows_ = std::move(rows);
    cur_ = 0;
    eof_ = rows_.size() == 0;
    bof_ = true;
    state_ = DataSetState::Browse;
    editBuf_.clear();
    editModified_.clear();
    editAny_ = false;
    // The log and its row references are emptied together: the generation does not change here, so
    // references left behind would still look current and point into an empty log.
    log_.clear();
    logRef_.clear();
    lastApplyError_.clear();
    notifyActive();
}

// Discards rather than posts: an edit in progress and changes not yet applied are lost, so a
// caller who wants them must post and apply first.
void TClientDataSet::Close() {
    if (!Active()) return;
    state_ = DataSetState::Inactive;
    current_.reset();
    invalidateCurrent();
    defs_.clear();
    fields_.clear();
    rows_.clear();
    cur_ = 0;
    eof_ = bof_ = true;
    editBuf_.clear();
    editModified_.clear();
    editAny_ = false;
    log_.clear();
    logRef_.clear();
    notifyActive();
}

// Settles a pending edit before the cursor moves or changes are applied. A buffer with at least
// one written field is posted, an untouched one is cancelled, so an Insert left blank adds no row.
// Post can throw, for instance on a missing required value; the move is then not made and the edit
// stays open.
void TClientDataSet::checkBrowseMove() {
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        if (editAny_)
            Post();
        else
            Cancel();
    }
}

void TClientDataSet::First() {
    checkActive();
    checkBrowseMove();
    cur_ = 0;
    eof_ = rows_.size() == 0;
    bof_ = true;
    notifyScrolled();
}

// The cursor never passes the last row; the end shows only in eof_. With 3 rows, two calls from
// the first row reach index 2 with Eof still false, and the third leaves the cursor at 2 and sets
// Eof, which ends a loop that reads until Eof.
void TClientDataSet::Next() {
    checkActive();
    checkBrowseMove();
    if (cur_ + 1 < rows_.size()) {
        ++cur_;
        eof_ = false;
    } else {
        eof_ = true;
    }
    bof_ = false;
    notifyScrolled();
}

void TClientDataSet::Prior() {
    checkActive();
    checkBrowseMove();
    if (cur_ > 0) {
        --cur_;
        bof_ = false;
    } else {
        bof_ = true;
    }
    eof_ = rows_.size() == 0;
    notifyScrolled();
}

// Sets Eof at once although the cursor stands on a real row, unlike MoveTo, which leaves it false
// even on the last row.
void TClientDataSet::Last() {
    checkActive();
    checkBrowseMove();
    cur_ = rows_.size() ? rows_.size() - 1 : 0;
    eof_ = true;
    bof_ = rows_.size() == 0;
    notifyScrolled();
}

void TClientDataSet::MoveTo(size_t i) {
    checkActive();
    checkBrowseMove();
    if (rows_.size() == 0) {
        cur_ = 0;
        eof_ = bof_ = true;
    } else {
        // An index past the end is brought back to the last row instead of failing: MoveTo(10) in
        // a table of 4 rows goes to row 3.
        cur_ = std::min(i, rows_.size() - 1);
        eof_ = false;
        bof_ = cur_ == 0;
    }
    notifyScrolled();
}

bool TClientDataSet::Eof() const {
    return !Active() || eof_;
}
bool TClientDataSet::Bof() const {
    return !Active() || bof_;
}

// Counts stored rows only, so a row being inserted is not included until it is posted.
int TClientDataSet::RecordCount() const {
    checkActive();
    return static_cast<int>(rows_.size());
}

TField& TClientDataSet::Fields(int index) {
    if (index < 0 || static_cast<size_t>(index) >= fields_.size())
        throw TabwellError(Fmt("List index out of bounds (%d)", index));
    return *fields_[static_cast<size_t>(index)];
}

// Depends on fields_ and defs_ having the same order. When two fields match the name, the first
// one is returned.
TField* TClientDataSet::FindField(const std::string& name) {
    for (size_t i = 0; i < defs_.size(); ++i)
        if (SameText(defs_[i].Name, name)) return fields_[i].get();
    return nullptr;
}

TField& TClientDataSet::FieldByName(const std::string& name) {
    if (auto* f = FindField(name)) return *f;
    // A spreadsheet's header is typed by hand: show what it holds, blanks too.
    if (firstFileRow_ > 0)
        throw ComponentError(Name, Fmt("Field '%s' not found", name) + "; the file's headers are " +
                                       QuotedFieldNames(defs_));
    throw ComponentError(Name, Fmt("Field '%s' not found", name));
}

// A name made of one blank has that blank as both its first and last character, so it is reported
// as blank at both ends. An empty name gets no note.
std::string BlankNote(const std::string& name) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool start = !name.empty() && blank(name.front());
    const bool end = !name.empty() && blank(name.back());
    if (start && end) return " (blanks at both ends)";
    if (start) return " (a blank at its start)";
    if (end) return " (a blank at its end)";
    return {};
}

std::string QuotedFieldNames(const std::vector<FieldDef>& defs) {
    std::string list;
    for (const FieldDef& d : defs) {
        if (!list.empty()) list += ", ";
        list += "\"" + d.Name + "\"" + BlankNote(d.Name);
    }
    return list;
}

// ------------------------------------------------------------------ editing

void TClientDataSet::loadEditBuffer(bool fromRow) {
    size_t n = defs_.size();
    editBuf_.assign(n, Variant::Null());
    editModified_.assign(n, false);
    editAny_ = false;
    if (fromRow && cur_ < rows_.size()) {
        RowDecoder dec(defs_, rows_.row(cur_));
        for (size_t i = 0; i < n; ++i)
            editBuf_[i] = dec.value(i);
    }
}

// The new row takes the cursor's position, but nothing enters the store until Post. Until then
// cur_ is the insert position, and the row stored at that index counts as the one after it.
void TClientDataSet::Insert() {
    checkActive();
    checkBrowseMove();
    if (cur_ > rows_.size()) cur_ = rows_.size();
    loadEditBuffer(false);
    state_ = DataSetState::Insert;
    eof_ = false;
    notifyChanged();
}

void TClientDataSet::Append() {
    checkActive();
    checkBrowseMove();
    // One past the last stored row: the store has no row at cur_ until Post, so reads must go to
    // the buffer or check the range first.
    cur_ = rows_.size();
    loadEditBuffer(false);
    state_ = DataSetState::Insert;
    eof_ = false;
    notifyChanged();
}

// Calling it again during an edit or insert keeps the values already in the buffer. An empty table
// has no row to edit, so an insert is started instead.
void TClientDataSet::Edit() {
    checkActive();
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return;
    if (rows_.size() == 0) {
        Insert();
        return;
    }
    loadEditBuffer(true);
    state_ = DataSetState::Edit;
    notifyChanged();
}

std::string TClientDataSet::encodeEditBuffer() {
    RowEncoder enc(&defs_);
    enc.begin();
    for (size_t i = 0; i < defs_.size(); ++i)
        enc.putVariant(i, editBuf_[i]);
    return std::string(enc.finish());
}

// The references are built on the first post or delete, which spares tables that are only read. A
// zero carries generation 0, while logGen_ starts at 1, so it reads as "not in the log".
void TClientDataSet::ensureLogRefs() {
    if (logRef_.size() != rows_.size()) logRef_.assign(rows_.size(), 0);
}

// Writes the buffer to the store and keeps at most one log entry per stored row. Outside edit and
// insert state it does nothing.
void TClientDataSet::Post() {
    checkActive();
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    // Checked before anything changes, so a missing value leaves the state, the buffer and the log
    // as they were and the user can correct the field and post again.
    for (size_t i = 0; i < defs_.size(); ++i)
        if (defs_[i].Required && editBuf_[i].isNull())
            throw ValueError(Fmt("Field '%s' must have a value", defs_[i].Name));
    std::string enc = encodeEditBuffer();
    // Must come before the row is inserted: afterwards the sizes would differ and every existing
    // reference would be reset to zero.
    ensureLogRefs();
    // The cached decoder is recognised by cursor index alone, and a post leaves the index
    // unchanged while the row under it changes, so it has to be invalidated explicitly.
    invalidateCurrent();
    if (state_ == DataSetState::Insert) {
        rows_.insert(cur_, enc);
        log_.push_back({ChangeLogEntry::Kind::Insert, {}, enc});
        logRef_.insert(logRef_.begin() + static_cast<std::ptrdiff_t>(cur_),
                       makeRef(static_cast<uint32_t>(log_.size())));
    } else {
        uint32_t ref = refAt(cur_);
        // A first change logs the row as it was stored. Later posts replace only the new row: a
        // row read as A and posted as B, then C, stays one Modify from A to C, and a new row
        // edited again stays one Insert with its latest content.
        if (ref == 0) {
            log_.push_back({ChangeLogEntry::Kind::Modify, std::string(rows_.row(cur_)), enc});
            logRef_[cur_] = makeRef(static_cast<uint32_t>(log_.size()));
        } else {
            log_[ref - 1].newRow = enc;
        }
        rows_.replace(cur_, enc);
    }
    state_ = DataSetState::Browse;
    editBuf_.clear();
    editModified_.clear();
    editAny_ = false;
    eof_ = false;
    notifyChanged();
}

// Drops the buffer and leaves the store and log alone. An appended row had its cursor one past the
// end, so the cursor is brought back to the last stored row, or to 0 when there is none.
void TClientDataSet::Cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert) return;
    bool wasInsert = state_ == DataSetState::Insert;
    state_ = DataSetState::Browse;
    editBuf_.clear();
    editModified_.clear();
    editAny_ = false;
    if (wasInsert && cur_ >= rows_.size()) cur_ = rows_.size() ? rows_.size() - 1 : 0;
    eof_ = rows_.size() == 0;
    notifyChanged();
}

// Removes one entry and renumbers the references behind it. With three entries, dropping index 1
// turns the row reference 2 into 0 and 3 into 2. An index past the end is ignored.
void TClientDataSet::DropChange(size_t index) {
    if (index >= log_.size()) return;
    // Dropping the only entry empties the log, and the new generation makes the old references
    // stale without walking the rows.
    if (log_.size() == 1) {
        clearLog();
        return;
    }
    uint32_t ref = static_cast<uint32_t>(index + 1);
    for (size_t i = 0; i < logRef_.size(); ++i) {
        uint32_t r = refAt(i);
        if (r == ref)
            logRef_[i] = 0;
        else if (r > ref)
            logRef_[i] = makeRef(r - 1);
    }
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(index));
}

// During an insert this only cancels the new row. During an edit the buffer is dropped and the
// stored row is deleted, so the log gets the row's stored values and not the unposted ones.
void TClientDataSet::Delete() {
    checkActive();
    if (state_ == DataSetState::Insert) {
        Cancel();
        return;
    }
    if (state_ == DataSetState::Edit) Cancel();
    if (rows_.size() == 0) throw ComponentError(Name, "Cannot perform this operation on an empty dataset");
    ensureLogRefs();
    uint32_t ref = refAt(cur_);
    if (ref == 0) {
        log_.push_back({ChangeLogEntry::Kind::Delete, std::string(rows_.row(cur_)), {}});
    } else if (log_[ref - 1].kind == ChangeLogEntry::Kind::Insert) {
        DropChange(ref - 1);
    } else {
        // A modified row becomes a Delete that keeps oldRow, the content from before the first
        // logged change.
        log_[ref - 1].kind = ChangeLogEntry::Kind::Delete;
        log_[ref - 1].newRow.clear();
    }
    invalidateCurrent();
    rows_.erase(cur_);
    logRef_.erase(logRef_.begin() + static_cast<std::ptrdiff_t>(cur_));
    // The cursor stays on the index, now held by the following row. After the last row is deleted
    // it steps back: deleting index 2 of 3 rows leaves it at 1.
    if (cur_ >= rows_.size() && cur_ > 0) --cur_;
    eof_ = rows_.size() == 0;
    notifyChanged();
}

// A pending edit is posted first so that it is part of the log. An empty log returns 0 before the
// provider is looked at, so a table without a provider fails only when it has changes to write.
int TClientDataSet::ApplyUpdates(int maxErrors) {
    checkActive();
    checkBrowseMove();
    lastApplyError_.clear();
    if (log_.empty()) return 0;
    if (!Provider) throw ComponentError(Name, "Missing data provider or data packet");
    int refused = Provider->ApplyUpdates(*this, maxErrors, lastApplyError_);
    // The log is emptied only when nothing was refused; otherwise it stays as the provider leaves
    // it, for a later attempt.
    if (refused == 0) clearLog();
    return refused;
}

// ------------------------------------------------------------------ field access

const RowDecoder& TClientDataSet::current() const {
    // Every change of rows (post, delete, new contents) invalidates the decoder.
    if (currentValid_ && currentRow_ == cur_) return *current_;
    std::string_view row = rows_.row(cur_);
    if (!current_)
        current_ = std::make_unique<RowDecoder>(defs_, row);
    else
        current_->reset(row);
    currentValid_ = true;
    currentRow_ = cur_;
    return *current_;
}

bool TClientDataSet::fieldIsNull(size_t f) const {
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) return editBuf_[f].isNull();
    if (!Active() || cur_ >= rows_.size()) return true;
    return current().isNull(f);
}

// While editing, unposted values are returned. A closed table or a cursor outside the rows yields
// null, which then follows the same rule for memo and binary fields as a stored null.
Variant TClientDataSet::fieldValue(size_t f) const {
    Variant v;
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert)
        v = editBuf_[f];
    else if (Active() && cur_ < rows_.size())
        v = current().value(f);
    // Memo and binary values are always strings, empty for null.
    if (v.isNull() && IsBlobType(defs_[f].DataType)) return Variant::FromString({});
    return v;
}

std::string TClientDataSet::fieldText(size_t f) const {
    std::string out;
    fieldAppendText(f, out);
    return out;
}

void TClientDataSet::fieldAppendText(size_t f, std::string& out) const {
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert) {
        AppendValueText(out, defs_[f], editBuf_[f], CurrentFormatSettings());
        return;
    }
    if (!Active() || cur_ >= rows_.size()) return;
    const RowDecoder& d = current();
    if (d.isNull(f)) return;
    AppendStoredText(out, defs_[f], d.raw(f), CurrentFormatSettings());
}

// Changes the buffer only; the store follows at Post. A null is accepted here even for a required
// field, because that rule is checked at Post.
void TClientDataSet::setFieldValue(size_t f, const Variant& v) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        throw ComponentError(Name, "Dataset not in edit or insert mode");
    if (defs_[f].Array)
        throw TabwellError(
            Fmt("Field '%s' is an array: arrays are shown as text and cannot be modified", defs_[f].Name));
    if (defs_[f].ReadOnly) throw TabwellError(Fmt("Field '%s' cannot be modified", defs_[f].Name));
    // The conversion throws on a value the field cannot hold, before the buffer or the flags
    // change, so the previous value remains.
    editBuf_[f] = ConvertToField(defs_[f], v);
    editModified_[f] = true;
    // Set even when the new value equals the old one, so moving the cursor afterwards posts the
    // row and logs it.
    editAny_ = true;
    notifyChanged();
}

// Row numbers are those of a display, where a row being inserted takes a place of its own. With an
// insert at 2, row 1 reads stored row 1, row 2 reads the buffer, and row 3 reads stored row 2. A
// row past the end gives empty text.
std::string TClientDataSet::CellText(size_t r, size_t f) const {
    std::string out;
    if (state_ == DataSetState::Insert) {
        if (r == cur_) {
            AppendValueText(out, defs_[f], editBuf_[f], CurrentFormatSettings());
            return out;
        }
        if (r > cur_) --r;
    } else if (state_ == DataSetState::Edit && r == cur_) {
        AppendValueText(out, defs_[f], editBuf_[f], CurrentFormatSettings());
        return out;
    }
    if (r >= rows_.size()) return out;
    // A decoder of its own keeps the cached one on the current row, so reading other cells does
    // not disturb field access.
    RowDecoder d(defs_, rows_.row(r));
    if (!d.isNull(f)) AppendStoredText(out, defs_[f], d.raw(f), CurrentFormatSettings());
    return out;
}

bool TClientDataSet::CellIsNull(size_t r, size_t f) const {
    if (state_ == DataSetState::Insert) {
        if (r == cur_) return editBuf_[f].isNull();
        if (r > cur_) --r;
    } else if (state_ == DataSetState::Edit && r == cur_) {
        return editBuf_[f].isNull();
    }
    if (r >= rows_.size()) return true;
    return RowDecoder(defs_, rows_.row(r)).isNull(f);
}

// ------------------------------------------------------------------ displays

void TClientDataSet::DisableControls() {
    ++disableCount_;
}

// Calls nest, and only the one that brings the count to zero notifies. Observers then get both a
// data and a scroll notice, making up for whatever was held back meanwhile. A call without a
// matching DisableControls is ignored.
void TClientDataSet::EnableControls() {
    if (disableCount_ == 0) return;
    if (--disableCount_ == 0) {
        for (auto* o : observers_)
            o->DataSetChanged();
        for (auto* o : observers_)
            o->Scrolled();
    }
}

// Adding an observer twice has no effect, so it is told once per event. The pointers are not
// owned: an observer must be removed before it is destroyed.
void TClientDataSet::AddObserver(DataSetObserver* o) {
    if (std::find(observers_.begin(), observers_.end(), o) == observers_.end()) observers_.push_back(o);
}

void TClientDataSet::RemoveObserver(DataSetObserver* o) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

// Sent even while controls are disabled, because opening and closing replace the fields a display
// is bound to.
void TClientDataSet::notifyActive() {
    // A callback may add or remove observers, which would invalidate iterators into observers_, so
    // the loop runs over a copy.
    auto copy = observers_;
    for (auto* o : copy)
        o->ActiveChanged();
}

void TClientDataSet::notifyChanged() {
    if (disableCount_) return;
    auto copy = observers_;
    for (auto* o : copy)
        o->DataSetChanged();
}

void TClientDataSet::notifyScrolled() {
    if (disableCount_) return;
    auto copy = observers_;
    for (auto* o : copy)
        o->Scrolled();
}

// ------------------------------------------------------------------ conversion

namespace {

// Marked as never returning, so switch cases below can end with it and need neither a break nor a
// return value.
[[noreturn]] void Invalid(const FieldDef& def) {
    throw ValueError(Fmt("Invalid value for field '%s'", def.Name));
}

// Moves a scaled integer from one number of decimals to another: 125 with 1 decimal becomes 1250
// with 2. When ok comes back false the result does not fit 64 bits and must not be used.
int64_t Rescale(int64_t unscaled, int from, int to, bool& ok) {
    ok = true;
    // 128 bits leave room for the multiplication, so a result too large for 64 bits is found by
    // the range check at the end.
    __int128 v = unscaled;
    while (from < to) {
        v *= 10;
        ++from;
    }
    if (from > to) {
        // One division, one rounding (half away from zero): rounding digit by digit would round twice.
        __int128 div = 1;
        // Stops at 38 factors because 10^38 is the largest power of ten that fits a signed 128-bit
        // integer.
        for (int k = to; k < from && k < to + 38; ++k)
            div *= 10;
        // 12449 with 4 decimals brought to 2 gives quotient 124 and remainder 49, and 98 is below
        // 100, so it stays 124; going through 1245 would have given 125. The remainder has the
        // sign of the value, hence the second test: -150 from 2 decimals to 0 gives -1 and -50,
        // and rounds to -2.
        __int128 q = v / div, r = v % div;
        if (r * 2 >= div)
            ++q;
        else if (r * 2 <= -div)
            --q;
        v = q;
    }
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) ok = false;
    return static_cast<int64_t>(v);
}

} // namespace

Variant ConvertToField(const FieldDef& def, const Variant& v) {
    using K = Variant::Kind;
    // Null passes for every field type, before any conversion is tried.
    if (v.isNull()) return v;
    const auto& fs = CurrentFormatSettings();
    switch (def.DataType) {
    case FieldType::String:
    case FieldType::Memo:
    case FieldType::Binary:
        return v.kind() == K::String ? v : Variant::FromString(VariantToText(v, fs));
    case FieldType::Smallint:
    case FieldType::Integer:
    case FieldType::LargeInt: {
        int64_t x = 0;
        switch (v.kind()) {
        case K::Integer:
        case K::LargeInt:
            x = v.i64();
            break;
        case K::Boolean:
            x = v.boolean() ? 1 : 0;
            break;
        case K::Float:
            // The limit lies just under 2^63, about 9.223e18, so llround cannot overflow. It
            // rounds halves away from zero, as Rescale does for decimals.
            if (!std::isfinite(v.f64()) || std::fabs(v.f64()) > 9.2e18) Invalid(def);
            x = std::llround(v.f64());
            break;
        case K::Currency:
        case K::Decimal: {
            bool ok;
            x = Rescale(v.i64(), v.scale(), 0, ok);
            if (!ok) Invalid(def);
            break;
        }
        case K::String: {
            // Up to a NUL the text may hold, as the C library's strtoll read
            // it here before: the same texts are taken.
            std::string text = Trim(v.str());
            if (!ParseInt(std::string_view(text.c_str()), INT64_MIN, INT64_MAX, x)) Invalid(def);
            break;
        }
        default:
            Invalid(def);
        }
        // The value was worked out in 64 bits, so the narrower types are checked before the cast:
        // 40000 is refused for a Smallint instead of wrapping to a negative number.
        if (def.DataType == FieldType::Smallint && (x < -32768 || x > 32767)) Invalid(def);
        if (def.DataType == FieldType::Integer && (x < INT32_MIN || x > INT32_MAX)) Invalid(def);
        if (def.DataType == FieldType::LargeInt) return Variant::FromLargeInt(x);
        return Variant::FromInteger(static_cast<int32_t>(x));
    }
    case FieldType::Float: {
        double x = 0;
        switch (v.kind()) {
        case K::Integer:
        case K::LargeInt:
            x = static_cast<double>(v.i64());
            break;
        case K::Float:
            x = v.f64();
            break;
        case K::Currency:
        case K::Decimal:
            // The integer holds the value without its decimal point: 12345 with scale 2 becomes
            // 123.45.
            x = static_cast<double>(v.i64()) / std::pow(10.0, v.scale());
            break;
        case K::String:
            if (!ParseFloat(Trim(v.str()), fs.DecimalSeparator, x)) Invalid(def);
            break;
        default:
            Invalid(def);
        }
        // A FLOAT column holds a float: keep what it will hold, so the value
        // compares equal to what is read back.
        if (def.SinglePrecision && std::isfinite(x)) x = static_cast<double>(static_cast<float>(x));
        return Variant::FromFloat(x);
    }
    case FieldType::Fixed:
    case FieldType::Decimal: {
        // A Fixed field has 4 decimals whatever its definition's Scale says; only Decimal uses
        // that.
        int scale = def.DataType == FieldType::Fixed ? 4 : def.Scale;
        int64_t x = 0;
        bool ok = true;
        switch (v.kind()) {
        case K::Integer:
        case K::LargeInt:
            x = Rescale(v.i64(), 0, scale, ok);
            break;
        case K::Float: {
            // Scaled first and rounded once: 12.346 for a field with 2 decimals becomes 1234.6,
            // then 1235, which stands for 12.35.
            double d = v.f64() * std::pow(10.0, scale);
            if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
                ok = false;
            else
                x = std::llround(d);
            break;
        }
        case K::Currency:
        case K::Decimal:
            x = Rescale(v.i64(), v.scale(), scale, ok);
            break;
        case K::String:
            // A typed-in value rounds to the field's decimals.
            ok = ParseDecimal(Trim(v.str()), scale, ExcessDecimals::Round, fs.DecimalSeparator, x);
            break;
        default:
            ok = false;
        }
        if (!ok) Invalid(def);
        return def.DataType == FieldType::Fixed ? Variant::FromCurrency(x) : Variant::FromDecimal({x, scale});
    }
    case FieldType::Date:
    case FieldType::Time:
    case FieldType::TimeStamp: {
        // Starts zeroed, so a date put into a TimeStamp field gets a zero time part. A timestamp
        // put into a Date or Time field loses its other part below.
        TimeStampValue ts{};
        switch (v.kind()) {
        case K::Date:
            ts.date = v.date();
            break;
        case K::Time:
            ts.time = v.time();
            break;
        case K::TimeStamp:
            ts = v.timestamp();
            break;
        case K::String:
            if (!ParseDateTimeText(v.str(), def.DataType != FieldType::Time, ts, fs)) Invalid(def);
            break;
        default:
            Invalid(def);
        }
        if (def.DataType == FieldType::Date) return Variant::FromDate(ts.date);
        if (def.DataType == FieldType::Time) return Variant::FromTime(ts.time);
        return Variant::FromTimeStamp(ts);
    }
    case FieldType::Boolean:
        switch (v.kind()) {
        case K::Boolean:
            return v;
        case K::Integer:
        case K::LargeInt:
            return Variant::FromBoolean(v.i64() != 0);
        // Text must be one of the two words, blanks around it aside: the number 1 is taken as
        // true, but the text "1" is refused.
        case K::String:
            if (SameText(Trim(v.str()), "True")) return Variant::FromBoolean(true);
            if (SameText(Trim(v.str()), "False")) return Variant::FromBoolean(false);
            Invalid(def);
        default:
            Invalid(def);
        }
    default:
        Invalid(def);
    }
}

} // namespace tabwell
