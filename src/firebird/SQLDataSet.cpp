#include "firebird/SQLDataSet.h"

#include "base/Errors.h"
#include "firebird/FbSession.h"
#include "firebird/SQLConnection.h"
#include "table/ClientDataSet.h"

namespace tabwell {

namespace {

std::vector<const TParam*> ParamPointers(const TParams& params) {
    std::vector<const TParam*> out;
    for (size_t i = 0; i < params.Count(); ++i)
        out.push_back(&params[i]);
    return out;
}

// Statements kept by a run; beyond this many distinct texts the cache starts afresh.
constexpr size_t kMaxCachedStatements = 64;

} // namespace

TDataSetProvider::TDataSetProvider(std::string name) : Name(std::move(name)) {}

TDataSetProvider::~TDataSetProvider() {
    cache_.clear();
    rowTx_.reset();
    readTx_.reset();
}

void TDataSetProvider::BeginRun() {
    EndRun();
    inRun_ = true;
    aloneBlocks_ = true;
}

void TDataSetProvider::BeginBatch() {
    if (!inRun_) BeginRun();
    batch_ = true;
    blockShapes_ = 0;
}

FbTransaction& TDataSetProvider::batchTransaction(FbSession& s) {
    forgetOtherSession(s);
    if (!batchTx_) batchTx_ = std::make_unique<FbTransaction>(s.StartTransaction());
    return *batchTx_;
}

void TDataSetProvider::CommitBatch() {
    if (!batchTx_) return;
    if (BeforeCommit) BeforeCommit(batchTx_->Id());
    // Taken out first: a failed commit must not leave a dead transaction for the next batch.
    std::unique_ptr<FbTransaction> tx = std::move(batchTx_);
    tx->commit();
    if (AfterCommit) AfterCommit();
}

void TDataSetProvider::EndBatch(bool commit) {
    batch_ = false;
    if (!batchTx_) return;
    if (commit && BeforeCommit) BeforeCommit(batchTx_->Id());
    std::unique_ptr<FbTransaction> tx = std::move(batchTx_);
    if (commit) {
        tx->commit();
        if (AfterCommit) AfterCommit();
    } else
        tx->rollback();
}

void TDataSetProvider::execute(FbSession& s, FbTransaction& tra, const std::string& sql) {
    FbStatement& stmt = prepare(s, tra, sql);
    stmt.Bind({}, tra.get());
    stmt.Execute(tra.get());
}

void TDataSetProvider::EndRun() {
    if (batchTx_) {
        try {
            EndBatch(false);
        } catch (const std::exception&) {
            // The attachment is gone; its transaction went with it.
        }
    }
    batch_ = false;
    inRun_ = false;
    if (rowTx_) {
        // It holds nothing uncommitted: each row it wrote committed as it went.
        try {
            if (*rowTx_) rowTx_->commit();
        } catch (const std::exception&) {
        }
        rowTx_.reset();
    }
    cache_.clear();
    if (readTx_) {
        try {
            readTx_->commit();
        } catch (const std::exception&) {
            // A read-only transaction has nothing to lose; the server ends it.
        }
        readTx_.reset();
    }
}

void TDataSetProvider::forgetOtherSession(const FbSession& s) {
    if (cacheSession_ == s.Id()) return;
    // After a reconnect the kept statements and transaction belong to a gone attachment.
    cache_.clear();
    readTx_.reset();
    batchTx_.reset();
    rowTx_.reset();
    cacheSession_ = s.Id();
}

FbStatement& TDataSetProvider::prepare(FbSession& s, FbTransaction& tra, const std::string& sql) {
    forgetOtherSession(s);
    auto it = cache_.find(sql);
    if (it != cache_.end()) return *it->second;
    if (cache_.size() >= kMaxCachedStatements) cache_.clear();
    auto stmt = std::make_unique<FbStatement>(s, tra.get(), sql);
    ++prepares_;
    return *cache_.emplace(sql, std::move(stmt)).first->second;
}

void TDataSetProvider::GetRecords(TClientDataSet& target, const std::string& commandText,
                                  const TParams& params) {
    TSQLDataSet& ds = *DataSet;
    // An empty command text is not passed on: the previous statement runs again.
    if (!commandText.empty()) {
        ds.CommandText = commandText;
        ds.Params.SetOwnerName(ds.Name);
        ds.Params.ParseFrom(commandText);
    }
    if (ds.CommandText.empty()) throw TabwellError("Missing query, table name or procedure name");
    for (size_t i = 0; i < params.Count() && i < ds.Params.Count(); ++i)
        ds.Params[i] = params[i];
    ds.SQLConnection->WithSession([&](FbSession& s) {
        WholeBlobsScope whole(s, WholeBlobs);
        ParsedStatement parsed = ParseParamMarkers(ds.CommandText);

        if (inRun_) {
            forgetOtherSession(s);
            // Reads of a run share a read-only, read-committed transaction: they
            // see every committed row and need no commit of their own.
            // In a batch they read in the batch's own transaction, so a row
            // written earlier in the batch is seen by the rows after it.
            FbTransaction* tx = &runReadTransaction(s);
            FbStatement& stmt = prepare(s, *tx, parsed.Sql);
            stmt.Bind(ParamPointers(ds.Params), tx->get());
            if (stmt.HasCursor()) {
                std::vector<FieldDef> defs = stmt.ResultFields();
                RowStore rows;
                stmt.FetchAll(tx->get(), defs, rows);
                target.SetData(std::move(defs), std::move(rows));
                return;
            }
            // A statement that changes rows needs its own committed transaction, as outside a run.
        }

        FbTransaction tra = s.StartTransaction();
        FbStatement stmt(s, tra.get(), parsed.Sql);
        stmt.Bind(ParamPointers(ds.Params), tra.get());
        if (!stmt.HasCursor()) {
            // The statement runs and is committed before the open is refused.
            stmt.Execute(tra.get());
            tra.commit();
            throw ComponentError(ds.Name, "Cursor not returned from Query");
        }
        std::vector<FieldDef> defs = stmt.ResultFields();
        RowStore rows;
        stmt.FetchAll(tra.get(), defs, rows);
        tra.commit();
        target.SetData(std::move(defs), std::move(rows));
    });
}

FbTransaction& TDataSetProvider::runReadTransaction(FbSession& s) {
    if (batch_) return batchTransaction(s);
    if (!readTx_) readTx_ = std::make_unique<FbTransaction>(s.StartTransaction(true, true));
    return *readTx_;
}

void TDataSetProvider::FetchInRun(const std::string& sql, const std::vector<const TParam*>& params,
                                  std::vector<FieldDef>& defs, RowStore& rows) {
    if (!inRun_) BeginRun();
    DataSet->SQLConnection->WithSession([&](FbSession& s) {
        WholeBlobsScope whole(s, WholeBlobs);
        forgetOtherSession(s);
        FbTransaction* tx = &runReadTransaction(s);
        FbStatement& stmt = prepare(s, *tx, sql);
        stmt.Bind(params, tx->get());
        defs = stmt.ResultFields();
        rows.clear();
        stmt.FetchAll(tx->get(), defs, rows);
    });
}

// ------------------------------------------------------------------ SQLQuery1

TSQLQuery::TSQLQuery(std::string name) : Name(std::move(name)), params_(Name) {}

void TSQLQuery::SQLClear() {
    lines_.clear();
    params_.ParseFrom(std::string());
}

void TSQLQuery::SQLAdd(const std::string& line) {
    lines_.push_back(line);
    params_.ParseFrom(SQLText());
}

std::string TSQLQuery::SQLText() const {
    std::string s;
    for (const auto& l : lines_) {
        s += l;
        s += "\n";
    }
    return s;
}

int TSQLQuery::ExecSQL(bool /*directExec*/) {
    return SQLConnection->WithSession([&](FbSession& s) {
        ParsedStatement parsed = ParseParamMarkers(SQLText());
        std::vector<const TParam*> params;
        for (size_t i = 0; i < params_.Count(); ++i)
            params.push_back(&params_[i]);
        FbTransaction tra = s.StartTransaction();
        FbStatement stmt(s, tra.get(), parsed.Sql);
        stmt.Bind(params, tra.get());
        unsigned n = stmt.Execute(tra.get());
        tra.commit();
        return static_cast<int>(n);
    });
}

} // namespace tabwell
