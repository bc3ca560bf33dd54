#pragma once
// The Firebird client underneath the connection: one attachment, its
// settings, transactions and statements. Every interface is owned by a
// holder that releases it exactly once.
#include <firebird/Interface.h>

#include <memory>
#include <string>
#include <vector>

#include "db/Params.h"
#include "db/RowStore.h"

namespace tabwell {

/// Owns one Firebird interface pointer and releases it unless a closing call already did.
template <typename T> class FbRef {
public:
    FbRef() = default;
    explicit FbRef(T* p) : p_(p) {}
    ~FbRef() { reset(); }
    FbRef(FbRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    FbRef& operator=(FbRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    FbRef(const FbRef&) = delete;
    FbRef& operator=(const FbRef&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    /// Forgets the pointer after a successful close/free/commit/detach released it.
    void released() { p_ = nullptr; }
    void reset(T* p = nullptr) {
        if (p_) p_->release();
        p_ = p;
    }

private:
    T* p_ = nullptr;
};

/// Settings of the attachment that statements and transactions use.
struct SessionSettings {
    unsigned Dialect = 3;
    bool WaitOnLocks = true;
    enum class Isolation { ReadCommitted, RepeatableRead, DirtyRead } Isolation = Isolation::ReadCommitted;
    bool TrimChar = false;
    long long BlobSize = -1;
};

/// A transaction that rolls back unless committed.
class FbTransaction {
public:
    FbTransaction() = default;
    FbTransaction(Firebird::IMaster* master, Firebird::ITransaction* t) : master_(master), t_(t) {}
    FbTransaction(FbTransaction&&) noexcept = default;
    FbTransaction& operator=(FbTransaction&&) noexcept;
    ~FbTransaction();
    Firebird::ITransaction* get() const { return t_.get(); }
    void commit();
    void rollback();
    explicit operator bool() const { return static_cast<bool>(t_); }

private:
    Firebird::IMaster* master_ = nullptr;
    FbRef<Firebird::ITransaction> t_;
};

/// A prepared statement with its input and output layouts.
class FbStatement {
public:
    FbStatement(class FbSession& session, Firebird::ITransaction* tra, const std::string& sql);
    ~FbStatement();
    FbStatement(const FbStatement&) = delete;
    FbStatement& operator=(const FbStatement&) = delete;

    unsigned InputCount() const;
    bool HasCursor() const;
    unsigned OutputCount() const;

    /// Binds values in order; an untyped null fails with "No value for parameter '%s'".
    /// Text for a BLOB input is written as a BLOB in `tra`.
    void Bind(const std::vector<const TParam*>& params, Firebird::ITransaction* tra);
    /// Executes a statement without a cursor; returns the rows it affected.
    unsigned Execute(Firebird::ITransaction* tra);
    /// Field definitions of the result (names made unique as the client table needs them).
    std::vector<FieldDef> ResultFields() const;
    /// Runs the query and appends every row to `rows`.
    void FetchAll(Firebird::ITransaction* tra, const std::vector<FieldDef>& defs, RowStore& rows);

private:
    void decodeRow(Firebird::ITransaction* tra, const std::vector<FieldDef>& defs, RowEncoder& enc,
                   const unsigned char* buf);
    FbSession& session_;
    // Kept apart from the session: a statement may outlive a lost attachment's session.
    Firebird::IMaster* master_;
    FbRef<Firebird::IStatement> stmt_;
    FbRef<Firebird::IMessageMetadata> declaredIn_; // the inputs as the server describes them
    FbRef<Firebird::IMessageMetadata> inMeta_;
    FbRef<Firebird::IMessageMetadata> outMeta_;
    std::vector<unsigned char> inBuf_;
    std::vector<unsigned char> outBuf_;
    struct OutCol {
        unsigned type, subType, length, charSet, offset, nullOffset;
        int scale;
        unsigned bytesPerChar;
    };
    std::vector<OutCol> outCols_;
    // The input message as last built: rows bound one after another mostly
    // have the same types (texts are given room in steps), so the metadata
    // and its offsets are built again only when that shape changes.
    struct InCol {
        unsigned type = 0, length = 0;
        int scale = 0;
        bool operator==(const InCol&) const = default;
    };
    std::vector<InCol> inShape_, nextShape_; // nextShape_: scratch of the next Bind
    std::vector<unsigned> inOffsets_, inNullOffsets_;
    std::vector<unsigned> declaredTypes_; // of each input, as the server describes it
};

/// The attachment and the client it came from.
class FbSession {
public:
    FbSession(Firebird::IMaster* master, Firebird::IAttachment* att, SessionSettings settings);
    ~FbSession();
    Firebird::IMaster* master() const { return master_; }
    Firebird::IUtil* util() const { return util_; }
    Firebird::IAttachment* attachment() const { return att_.get(); }
    const SessionSettings& settings() const { return settings_; }

    /// Starts a transaction with the configured isolation and lock waiting
    /// (read committed whatever the setting when `readCommitted`).
    FbTransaction StartTransaction(bool readOnly = false, bool readCommitted = false);

    /// Converts a client failure to the operator's error text.
    [[noreturn]] void Raise(const Firebird::FbException& e) const;
    /// Whether a failure has shown that the attachment is gone.
    bool Lost() const { return lost_; }
    /// A number no other session of this process has, to tell a reconnect apart.
    unsigned long long Id() const { return id_; }

private:
    Firebird::IMaster* master_;
    Firebird::IUtil* util_;
    FbRef<Firebird::IAttachment> att_;
    SessionSettings settings_;
    mutable bool lost_ = false;
    unsigned long long id_;
};

/// Whether an error code says the attachment is gone (the server stopped, the
/// network failed, the database was shut down): no later call on it can work.
bool IsConnectionLost(long gdsCode);

/// Formats a client status as the database error text ("SQL Server Error: ...").
[[noreturn]] void RaiseDatabaseError(Firebird::IUtil* util, Firebird::IStatus* status);

} // namespace tabwell
