#pragma once
// Client tables: in-memory tables with typed fields, a current-row cursor,
// a state and a change log.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "values/Params.h"
#include "values/RowStore.h"
#include "values/Variant.h"

namespace tabwell {

class TClientDataSet;

/// Where a client table's rows come from and where its changes go: the
/// table knows only this, so it builds and tests without the database layer
/// that implements it.
class TCustomProvider {
public:
    virtual ~TCustomProvider() = default;
    /// Runs `commandText` with `params` and fills `target` with every row.
    virtual void GetRecords(TClientDataSet& target, const std::string& commandText,
                            const TParams& params) = 0;
    /// Writes the change log of `source`; returns the number of refused changes.
    virtual int ApplyUpdates(TClientDataSet& source, int maxErrors, std::string& refusalText) = 0;
};

enum class DataSetState { Inactive, Browse, Edit, Insert };

/// A field of a client table; reads and writes the current row.
class TField {
public:
    TField(TClientDataSet* ds, size_t index) : ds_(ds), index_(index) {}
    const std::string& FieldName() const;
    const FieldDef& Def() const;
    FieldType DataType() const { return Def().DataType; }
    size_t Index() const { return index_; }
    bool IsNull() const;
    /// Text form of the value in the current row ("" for null).
    std::string AsString() const;
    /// Appends the text form to `out` (no temporary string for the common types).
    void AppendText(std::string& out) const;
    /// Value in the current row; memo and binary give a string, "" for null.
    Variant AsVariant() const;
    /// Sets the value in the current row (edit or insert state only).
    void SetAsVariant(const Variant& v);
    void SetAsString(const std::string& s);
    void Clear() { SetAsVariant(Variant::Null()); }

private:
    TClientDataSet* ds_;
    size_t index_;
};

/// Told of what a bound display must show. Only active changes reach it while
/// the table's controls are disabled.
class DataSetObserver {
public:
    virtual ~DataSetObserver() = default;
    /// The table opened or closed (fields and rows may all be new).
    virtual void ActiveChanged() {}
    /// Rows were added, removed or changed, or the state changed.
    virtual void DataSetChanged() {}
    /// The cursor moved.
    virtual void Scrolled() {}
};

/// One posted change not yet written to the database.
struct ChangeLogEntry {
    enum class Kind { Insert, Modify, Delete };
    Kind kind;
    std::string oldRow; // the row as read at the open (Modify, Delete)
    std::string newRow; // the row as posted (Insert, Modify)
};

/// The client-table engine's in-memory table.
class TClientDataSet {
public:
    explicit TClientDataSet(std::string name) : Name(std::move(name)) {}
    TClientDataSet(const TClientDataSet&) = delete;
    TClientDataSet& operator=(const TClientDataSet&) = delete;
    ~TClientDataSet();

    std::string Name;
    /// Set for a table filled through a provider (ClientDataSet1).
    TCustomProvider* Provider = nullptr;

    // -- command text and parameters (provider tables)
    const std::string& CommandText() const { return commandText_; }
    void SetCommandText(const std::string& text);
    TParams& Params() { return params_; }

    // -- opening and closing
    void Open();
    void Close();
    bool Active() const { return state_ != DataSetState::Inactive; }
    DataSetState State() const { return state_; }

    // -- cursor
    void First();
    void Next();
    void Prior();
    void Last();
    /// Moves to row i (0-based) of the table, posting an edit in progress as First does.
    void MoveTo(size_t i);
    bool Eof() const;
    bool Bof() const;
    /// 0-based index of the current row (the insert position in insert state).
    size_t RecNo() const { return cur_; }
    int RecordCount() const;

    // -- fields
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField& Fields(int index);
    TField& FieldByName(const std::string& name);
    TField* FindField(const std::string& name);
    const std::vector<FieldDef>& FieldDefs() const { return defs_; }

    // -- editing
    void Insert();
    void Append();
    void Edit();
    void Post();
    void Cancel();
    void Delete();

    // -- displays
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }
    int DisableCount() const { return disableCount_; }
    void AddObserver(DataSetObserver* o);
    void RemoveObserver(DataSetObserver* o);

    // -- change log
    const std::vector<ChangeLogEntry>& ChangeLog() const { return log_; }
    int ChangeCount() const { return static_cast<int>(log_.size()); }
    /// Writes the change log through the provider; returns the number of refused changes.
    int ApplyUpdates(int maxErrors);
    /// The server's text of the last refusal of ApplyUpdates, "" when none.
    const std::string& LastApplyError() const { return lastApplyError_; }
    /// Takes the change at `index` out of the log, leaving the row as posted.
    void DropChange(size_t index);

    // -- snapshot files
    void SaveToFile(const std::string& fileName);
    void LoadFromFile(const std::string& fileName);
    /// The full name of the file the rows were last loaded from ("" when they came from elsewhere).
    const std::string& LoadedFile() const { return loadedFile_; }
    /// The rows came from a spreadsheet file whose first record is on file
    /// row `row` (its title row counted): refusals name rows so, and a field
    /// not found is told with the file's headers. SetData sets it back to 0.
    void SetFirstFileRow(size_t row) { firstFileRow_ = row; }
    /// The file row of the first record of a spreadsheet's rows; 0 for other rows.
    size_t FirstFileRow() const { return firstFileRow_; }
    /// Names the file rows set by SetData came from (a workbook, a CSV file).
    void SetLoadedFile(const std::string& full) { loadedFile_ = full; }

    // -- the engine's side: contents in bulk
    /// Replaces fields and rows and opens the table, cursor on the first row.
    void SetData(std::vector<FieldDef> defs, RowStore rows);
    const RowStore& Rows() const { return rows_; }
    /// Text form of field f in row r, the edit buffer for the row being edited.
    std::string CellText(size_t r, size_t f) const;
    bool CellIsNull(size_t r, size_t f) const;
    /// Whether a row is pending insertion at RecNo() (not yet in Rows()).
    bool InsertPending() const { return state_ == DataSetState::Insert; }

    // -- used by TField
    bool fieldIsNull(size_t f) const;
    Variant fieldValue(size_t f) const;
    std::string fieldText(size_t f) const;
    void fieldAppendText(size_t f, std::string& out) const;
    void setFieldValue(size_t f, const Variant& v);

private:
    std::string loadedFile_;
    size_t firstFileRow_ = 0;
    void checkActive() const;
    /// The decoded current row, kept while the cursor and the row stay put.
    const RowDecoder& current() const;
    void invalidateCurrent() const { currentValid_ = false; }
    void checkBrowseMove();
    void loadEditBuffer(bool fromRow);
    void notifyActive();
    void notifyChanged();
    void notifyScrolled();
    void ensureLogRefs();
    std::string encodeEditBuffer();

    mutable std::unique_ptr<RowDecoder> current_;
    mutable bool currentValid_ = false;
    mutable size_t currentRow_ = 0;
    std::string commandText_;
    TParams params_{"ClientDataSet"};
    std::vector<FieldDef> defs_;
    std::vector<std::unique_ptr<TField>> fields_;
    RowStore rows_;
    size_t cur_ = 0;
    bool eof_ = true;
    bool bof_ = true;
    DataSetState state_ = DataSetState::Inactive;
    std::vector<Variant> editBuf_;
    std::vector<bool> editModified_;
    bool editAny_ = false;
    std::vector<ChangeLogEntry> log_;
    // Per row: the log generation (high half) and log index + 1 (low half).
    // An entry of an older generation means "not in the log", so emptying the
    // log after an apply costs nothing per row of a large table.
    std::deque<uint64_t> logRef_;
    uint32_t logGen_ = 1;
    uint32_t refAt(size_t row) const {
        uint64_t r = logRef_[row];
        return static_cast<uint32_t>(r >> 32) == logGen_ ? static_cast<uint32_t>(r) : 0;
    }
    uint64_t makeRef(uint32_t indexPlusOne) const {
        return (static_cast<uint64_t>(logGen_) << 32) | indexPlusOne;
    }
    void clearLog() {
        log_.clear();
        ++logGen_;
    }
    std::string lastApplyError_;
    int disableCount_ = 0;
    std::vector<DataSetObserver*> observers_;
    // A table without a provider keeps its last contents aside when it closes.
    std::vector<FieldDef> keptDefs_;
    RowStore keptRows_;
    bool hasKept_ = false;
};

/// Converts a value to what a field of `def` holds; throws "Invalid value for field '%s'".
Variant ConvertToField(const FieldDef& def, const Variant& v);

/// " (a blank at its end)", " (a blank at its start)", " (blanks at both
/// ends)" for a name with blanks around it that a reader would not see; "" otherwise.
std::string BlankNote(const std::string& name);

/// The field names in double quotes, each with its BlankNote: "ID", "NAME " (a blank at its end).
std::string QuotedFieldNames(const std::vector<FieldDef>& defs);

} // namespace tabwell
