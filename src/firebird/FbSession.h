#pragma once
// The Firebird client underneath the connection: one attachment, its
// settings, transactions and statements. Every interface, status and
// parameter block builder is owned by a holder that releases it exactly once.
#include <firebird/Interface.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/CharSets.h"
#include "base/Errors.h"
#include "values/Params.h"
#include "values/RowStore.h"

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

/// The status of a series of client calls: a ThrowStatusWrapper, which turns
/// a failed call into an FbException, over a status that is disposed of when
/// the guard goes, whether the calls end normally or by a failure.
class StatusGuard {
public:
    explicit StatusGuard(Firebird::IMaster* master) : st_(master->getStatus()) {}
    ~StatusGuard() { st_.dispose(); }
    StatusGuard(const StatusGuard&) = delete;
    StatusGuard& operator=(const StatusGuard&) = delete;
    /// The status argument of a client call.
    Firebird::ThrowStatusWrapper* get() { return &st_; }

private:
    Firebird::ThrowStatusWrapper st_;
};

/// Owns a parameter block builder (an attachment's DPB, say) and disposes of
/// it exactly once, also when a call on it fails.
class XpbBuilder {
public:
    /// An empty block of `kind` (IXpbBuilder::DPB, ::TPB, ...).
    XpbBuilder(Firebird::IUtil* util, StatusGuard& status, unsigned kind)
        : b_(util->getXpbBuilder(status.get(), kind, nullptr, 0)) {}
    ~XpbBuilder() { b_->dispose(); }
    XpbBuilder(const XpbBuilder&) = delete;
    XpbBuilder& operator=(const XpbBuilder&) = delete;
    Firebird::IXpbBuilder* operator->() const { return b_; }

private:
    Firebird::IXpbBuilder* b_; // never null: a failed getXpbBuilder throws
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
    /// Commits the work so far and goes on as a new transaction (a new
    /// number) on the same handle: no start of its own to wait for.
    void commitRetaining();
    void rollback();
    /// The server's number of the transaction (what RDB$RECORD_VERSION shows
    /// of the rows it wrote); 0 when it cannot be asked.
    long long Id() const;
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
    /// Executes a statement; returns the rows it affected. A statement with
    /// outputs gives its one row in the same call (a singleton): read it with
    /// OutputRow or OutputInteger. `countRows` false asks for no count (a
    /// call of its own over a link) and returns 0.
    unsigned Execute(Firebird::ITransaction* tra, bool countRows = true);
    /// Field definitions of the result (names made unique as the client table needs them).
    std::vector<FieldDef> ResultFields() const;
    /// Runs the query and appends every row to `rows`.
    void FetchAll(Firebird::ITransaction* tra, const std::vector<FieldDef>& defs, RowStore& rows);
    /// The row the last Execute returned (an INSERT or UPDATE ... RETURNING),
    /// encoded over `defs`: its first defs.size() outputs.
    std::string OutputRow(Firebird::ITransaction* tra, const std::vector<FieldDef>& defs);
    /// Output `i` of the last Execute, an integer; nothing when it is null.
    std::optional<long long> OutputInteger(unsigned i) const;

private:
    /// Converts a client failure of this statement to the operator's error text.
    [[noreturn]] void raise(const Firebird::FbException& e) const;
    /// A name or message of the server in the locale's set.
    std::string localeText(const std::string& serverText) const;
    void decodeRow(Firebird::ITransaction* tra, const std::vector<FieldDef>& defs, RowEncoder& enc,
                   const unsigned char* buf);
    FbSession& session_;
    // Kept apart from the session: a statement may outlive a lost attachment's session.
    Firebird::IMaster* master_;
    std::string sql_; // as the caller gave it, for the errors it raises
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
        const TextConverter* text; // server text to the locale's set; nullptr: bytes as they are
    };
    std::string textBuf_; // a read text in the locale's set
    /// Puts a text read from the server, in the locale's set, into the row.
    void putText(RowEncoder& enc, size_t i, const OutCol& c, std::string_view bytes);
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
    struct DeclaredText {
        int subType = 0;
        unsigned charSet = 0, length = 0;
    };
    std::vector<DeclaredText> declaredText_; // of each input, as the server describes it
    std::vector<std::string> sent_;          // text values in the connection's set, per input
    std::vector<const std::string*> texts_;  // scratch of Bind: each text as it is sent
    /// The text of input `i` as it goes to the server: in the connection's
    /// set, checked against the room the server gives it.
    const std::string& textToSend(unsigned i, const TParam& p);
    // Bind's steps (FbBind.cpp): every text as it is sent, into texts_;
    void prepareTexts(const std::vector<const TParam*>& params);
    // the message type each value needs, into nextShape_;
    void shapeMessage(const std::vector<const TParam*>& params, Firebird::ITransaction* tra);
    // the metadata, offsets and buffer of nextShape_, which becomes inShape_;
    void layOutMessage(StatusGuard& g);
    // the values written into the message.
    void encodeValues(const std::vector<const TParam*>& params, Firebird::ITransaction* tra, StatusGuard& g);
    /// Writes a text as a new BLOB in `tra`; returns its id.
    ISC_QUAD writeBlob(const std::string& data, Firebird::ITransaction* tra, StatusGuard& g);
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
    /// `neverWait`: a lock another user holds fails the statement at once,
    /// whatever WaitOnLocks says.
    FbTransaction StartTransaction(bool readOnly = false, bool readCommitted = false, bool neverWait = false);

    /// Converts a client failure to the operator's error text; `statement`
    /// is the text of the statement that failed, if any.
    [[noreturn]] void Raise(const Firebird::FbException& e, const std::string& statement = {}) const;
    /// A number no other session of this process has, to tell a reconnect apart.
    unsigned long long Id() const { return id_; }

    /// Sets up the text conversion for the connection's character set (asked
    /// of the server) and the locale's set; throws when the set has no converter.
    void SetUpText(const std::string& localeSet);
    /// The connection's character set id (NONE when none was given).
    unsigned CharSet() const { return charSet_; }
    /// The converter for text the server describes in character set `id`,
    /// or nullptr when its bytes pass as they are: OCTETS never converts, and
    /// NONE text is taken to be in the connection's set.
    const TextConverter* TextFor(unsigned id);
    /// The converter for text that comes in set `id` as it is stored, not
    /// converted to the connection's set by the server (the elements of an
    /// array): shown in the locale's set as the server's own conversion and
    /// TextFor would show a column of that set. nullptr when the bytes pass
    /// as they are (OCTETS; any set on a connection without one, as there
    /// the server converts nothing).
    const TextConverter* TextStoredIn(unsigned id);
    /// Notes that a text read could not be shown whole in the locale's set;
    /// the first time, the warning sink is told.
    void NoteReplacedText();
    /// Where the session's warnings go.
    void SetWarningSink(std::function<void(const std::string&)> sink) { warn_ = std::move(sink); }
    /// How many texts read could not be shown whole: a reader that must
    /// have every text as stored compares the count before and after.
    unsigned long long ReplacedTexts() const { return replaced_; }
    /// BLOBs read whole whatever BlobSize says (the grid's limit), while set.
    void SetWholeBlobs(bool whole) { wholeBlobs_ = whole; }
    bool WholeBlobs() const { return wholeBlobs_; }

private:
    Firebird::IMaster* master_;
    Firebird::IUtil* util_;
    FbRef<Firebird::IAttachment> att_;
    SessionSettings settings_;
    unsigned long long id_;
    unsigned charSet_ = kCsNone;
    std::string localeSet_;
    std::unique_ptr<TextConverter> text_; // between the locale's set and the connection's
    std::vector<std::pair<unsigned, std::unique_ptr<TextConverter>>> otherText_;
    bool replacedNoted_ = false;
    unsigned long long replaced_ = 0;
    bool wholeBlobs_ = false;
    /// The converter between server set `id` and the locale's set, made once.
    const TextConverter* otherSet(unsigned id);
    std::function<void(const std::string&)> warn_;
};

/// BLOBs read whole on a session for as long as it lives, when asked.
class WholeBlobsScope {
public:
    WholeBlobsScope(FbSession& s, bool whole) : s_(s), was_(s.WholeBlobs()) {
        if (whole) s.SetWholeBlobs(true);
    }
    ~WholeBlobsScope() { s_.SetWholeBlobs(was_); }
    WholeBlobsScope(const WholeBlobsScope&) = delete;
    WholeBlobsScope& operator=(const WholeBlobsScope&) = delete;

private:
    FbSession& s_;
    bool was_;
};

/// A text that the connection's character set cannot carry: a refusal of
/// the value, naming its field.
class TextConversionError : public TabwellError {
public:
    using TabwellError::TabwellError;
};

/// Formats a client status as the database error text ("SQL Server Error: ...")
/// and throws it: a ConnectionLostError when its first code says the attachment
/// is gone, else a DatabaseError. `text` converts the server's words from the
/// connection's set, when it differs from the locale's; `statement` is the
/// text of the statement that failed, if any.
[[noreturn]] void RaiseDatabaseError(Firebird::IUtil* util, Firebird::IStatus* status,
                                     const TextConverter* text = nullptr, const std::string& statement = {});

} // namespace tabwell
