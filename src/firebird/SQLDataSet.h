#pragma once
// Query data set, provider and parameterised command.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "firebird/FbErrors.h"
#include "table/ClientDataSet.h"
#include "values/Params.h"

namespace tabwell {

class TSQLConnection;
class TClientDataSet;
class FbStatement;
class FbTransaction;

/// Runs the command text the provider gives it.
class TSQLDataSet {
public:
    explicit TSQLDataSet(std::string name = "SQLDataSet1") : Name(std::move(name)) {}
    std::string Name;
    TSQLConnection* SQLConnection = nullptr;
    std::string CommandText;
    TParams Params{"SQLDataSet1"};
};

/// A row as a lookup read it: where it lies (its RDB$DB_KEY) and the
/// transaction that wrote the version read (RDB$RECORD_VERSION).
struct RowIdentity {
    std::string dbKey; // 8 bytes; empty when not known
    int64_t version = 0;
    bool known() const { return dbKey.size() == 8; }
};

/// Carries rows from its data set to a client table and changes back.
class TDataSetProvider : public TCustomProvider {
public:
    explicit TDataSetProvider(std::string name = "DataSetProvider1");
    ~TDataSetProvider() override;
    std::string Name;
    TSQLDataSet* DataSet = nullptr;

    /// Runs `commandText` (or the previous one when empty) with `params` and
    /// fills `target` with every row. `target` stays closed on failure.
    void GetRecords(TClientDataSet& target, const std::string& commandText, const TParams& params) override;
    /// Writes the change log of `source` in one transaction; returns the
    /// number of refused changes and the server's reason in refusalText.
    /// In a run outside batches a change applied alone costs one round trip
    /// when no journal is kept: its statement commits it by itself (an
    /// autonomous transaction inside an EXECUTE BLOCK, whose outer
    /// transaction writes nothing). With a journal (Written set) it costs
    /// two: the write, which returns the row as stored and the number of its
    /// transaction, and the commit, retaining the transaction for the next
    /// row.
    int ApplyUpdates(TClientDataSet& source, int maxErrors, std::string& refusalText) override;

    /// A run of many opens and applies: statements are prepared once and
    /// reused, and reads share one read-only, read-committed transaction.
    void BeginRun();
    /// Ends a run: the reads' transaction is committed, statements are freed.
    void EndRun();
    /// A read of the run that is not the data set's command (its command text
    /// stays, for the applies): runs `sql` ("?" markers) with `params` in the
    /// run's reading transaction (the batch's in a batch), prepared once per
    /// text and kept, and gives every row.
    void FetchInRun(const std::string& sql, const std::vector<const TParam*>& params,
                    std::vector<FieldDef>& defs, RowStore& rows);

    /// Rows written in batches: from now on the run's reads and applies share
    /// one transaction, and each apply runs under a savepoint of its own, so a
    /// refused change is undone alone and the rest of the batch stays.
    void BeginBatch();
    /// Commits the batch's transaction (the next read or apply starts another).
    void CommitBatch();
    /// Ends batching; the batch's transaction is committed, or rolled back when `commit` is false.
    void EndBatch(bool commit);
    bool InBatch() const { return batch_; }

    /// Called just before a transaction that wrote rows commits (a row's own
    /// transaction, or a batch's), with its number, and just after; a failure
    /// of BeforeCommit leaves the transaction uncommitted. Set by a run that
    /// keeps a journal.
    std::function<void(long long transaction)> BeforeCommit;
    std::function<void()> AfterCommit;
    /// When set, each INSERT and UPDATE of ApplyUpdates returns the row as
    /// the table stores it (after triggers, defaults and computed columns),
    /// encoded over the source's fields, and Written gets it before the
    /// transaction commits. Set by a run that keeps a journal.
    std::function<void(const ChangeLogEntry& change, const std::string& stored)> Written;
    /// BLOBs read and returned whole whatever the connection's BlobSize.
    bool WholeBlobs = false;

    /// Writes many rows' changes (inserts and updates of rows read with
    /// `defs`) in one statement of the batch's transaction, each under a
    /// savepoint of its own: a change the server refuses is undone alone and
    /// the others stay. Gives one result a change: 1 written, 0 the row to
    /// update was not found, -1 refused (or it would have changed several
    /// rows), to be applied again on its own for the server's reason.
    /// Throws when the statement as a whole fails (none of the changes stays).
    /// In a batch only. With Written set (a journalled run), each written
    /// change's row comes back from the block as stored and Written gets it,
    /// before the batch's commit puts the notes on disk.
    /// Statements prepared so far (the server compiles each): a run sends
    /// many rows through a few of them.
    long long Prepares() const { return prepares_; }
    /// `identities`, one per change (or none), name the rows the updates
    /// read as a lookup found them (RowIdentity): an update with one writes
    /// that row while it is still the version read, the others where the
    /// row still holds every old value.
    std::vector<int> ApplyBlock(const std::vector<FieldDef>& defs, const std::vector<ChangeLogEntry>& changes,
                                const std::vector<RowIdentity>& identities = {});

    /// The kind of the last refusal of ApplyUpdates (RowGone for an update
    /// that found no row, None for none).
    FailureKind LastRefusal() const { return lastRefusal_; }

private:
    /// ApplyUpdates on the open session, with a change log that is not empty.
    int applyChanges(class FbSession& s, TClientDataSet& source, int maxErrors, std::string& refusalText);
    /// The changes written in `tra`, which is committed (retaining when
    /// `retained`: the run's row transaction) or rolled back unless in a batch.
    int writeChanges(class FbSession& s, FbTransaction& tra, TClientDataSet& source, int maxErrors,
                     std::string& refusalText, bool retained);
    /// One change written and committed by one statement (an autonomous
    /// transaction inside a block run in the row transaction); the refusals
    /// (0 or 1), or nothing when the change goes the usual way instead.
    std::optional<int> applyAlone(class FbSession& s, const std::vector<FieldDef>& defs,
                                  const ChangeLogEntry& change, std::string& refusalText);
    /// The run's row transaction, started when there is none: the host of
    /// rows' autonomous transactions, or a journalled run's rows' own.
    FbTransaction& rowTransaction(class FbSession& s);
    FbTransaction& batchTransaction(class FbSession& s);
    /// Where a run's reads go: the batch's transaction in a batch (a row
    /// written earlier in it is seen), else a shared read-only, read-committed one.
    FbTransaction& runReadTransaction(class FbSession& s);
    void execute(class FbSession& s, FbTransaction& tra, const std::string& sql);
    bool batch_ = false;
    FailureKind lastRefusal_ = FailureKind::None;
    std::unique_ptr<FbTransaction> batchTx_;
    FbStatement& prepare(class FbSession& s, FbTransaction& tra, const std::string& sql);
    /// Drops statements and the reads' transaction of an earlier attachment.
    void forgetOtherSession(const class FbSession& s);
    unsigned long long cacheSession_ = 0;
    bool inRun_ = false;
    std::unique_ptr<FbTransaction> readTx_;
    std::unique_ptr<FbTransaction> rowTx_;
    int rowTxRows_ = 0;       // rows the row transaction served since its start
    bool aloneBlocks_ = true; // rows committed by themselves go as blocks (not refused by this table)
    std::map<std::string, std::unique_ptr<FbStatement>> cache_;
    /// Texts of changes' own shapes a batch prepared for its blocks; past
    /// kBlockShapesBeforeOne its blocks take the one shape for every change.
    int blockShapes_ = 0;
    long long prepares_ = 0;
    static constexpr int kBlockShapesBeforeOne = 3;
    /// Block texts by what they are made of (see BlockSignature in Apply.cpp).
    std::unordered_map<std::string, std::string> blockTexts_;
    static constexpr size_t kMaxBlockTexts = 64;
};

/// The parameterised command.
class TSQLQuery {
public:
    explicit TSQLQuery(std::string name = "SQLQuery1");
    std::string Name;
    TSQLConnection* SQLConnection = nullptr;

    void Close() {}
    /// The statement text as lines; each change rebuilds the parameters.
    void SQLClear();
    void SQLAdd(const std::string& line);
    std::string SQLText() const;
    TParams& Params() { return params_; }
    TParam& ParamByName(const std::string& name) { return params_.ParamByName(name); }
    /// Prepares and executes; returns the rows affected. Committed by itself.
    int ExecSQL(bool directExec = false);

private:
    std::vector<std::string> lines_;
    TParams params_;
};

} // namespace tabwell
