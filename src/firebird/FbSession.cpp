/*
 * Carries the program's work to the Firebird client in three layers: a session owns the attachment
 * and its text converters, a transaction ends itself by rollback unless committed, and a statement
 * is prepared by its constructor. SetUpText must run before the first statement, because
 * statements keep plain pointers to the session's converters. Parameters are bound before Execute
 * or FetchAll, and both leave the server's row in one output buffer. decodeRow packs that buffer
 * by the field definitions from ResultFields. Client errors reach RaiseDatabaseError, which throws
 * the program's own types, while destructors swallow them.
 */
#include "firebird/FbSession.h"
#include "base/Strings.h"

#include <atomic>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "base/ByteOrder.h"
#include "base/Errors.h"
#include "firebird/FbColumns.h"
#include "firebird/FbMessage.h"
#include "firebird/SqlFieldTypes.h"

using namespace Firebird;

namespace tabwell {

using message::Load;

// ------------------------------------------------------------------ errors

namespace {

// Whether an error code says the attachment is gone (the server stopped, the
// network failed, the database was shut down): no later call on it can work.
bool IsConnectionLost(long gdsCode) {
    // A code left out here is thrown as a plain DatabaseError, and Classify would then not report
    // the connection as lost.
    switch (gdsCode) {
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_shutdown:
    case isc_att_shutdown:
        return true;
    default:
        return false;
    }
}

} // namespace

// Does not return: both ways out throw. It takes the client interfaces and not a session, because
// a transaction, which also reports errors through it, holds only its master.
void RaiseDatabaseError(IUtil* util, IStatus* status, const TextConverter* conv,
                        const std::string& statement) {
    char buf[4096];
    unsigned n = util->formatStatus(buf, sizeof buf, status);
    // The reported length is held to the buffer's size, so a longer message is cut and nothing
    // past the buffer is read.
    std::string text(buf, std::min<unsigned>(n, sizeof buf));
    // The server quotes names and values in the connection's set.
    if (conv) {
        std::string converted;
        conv->FromServer(text, converted);
        text = std::move(converted);
    }
    // Done before the test for an empty text below, so that a message of line ends alone counts as
    // no message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    long code = 0;
    const ISC_STATUS* v = status->getErrors();
    if (v && v[0] == isc_arg_gds) code = static_cast<long>(v[1]);
    // The codes after the first tell what lies under a general one ("Dynamic
    // SQL Error" over "string right truncation").
    std::vector<long> codes;
    // The status vector is a run of entries, each a tag and a value, but a counted string takes
    // three slots: tag, length and pointer. A step of two there would take the pointer for the
    // next tag.
    for (const ISC_STATUS* p = v; p && *p != isc_arg_end;) {
        ISC_STATUS kind = p[0];
        if (kind == isc_arg_gds) codes.push_back(static_cast<long>(p[1]));
        p += kind == isc_arg_cstring ? 3 : 2;
    }
    const std::string message = text.empty()
                                    ? Fmt("dbExpress Error: Unknown Error Code '%s'", std::to_string(code))
                                    : "SQL Server Error: " + text;
    // The type tells a gone attachment apart from a refusal: the callers that
    // end a command or connect again catch it rather than look at codes.
    if (IsConnectionLost(code)) throw ConnectionLostError(message, text, code, statement, std::move(codes));
    throw DatabaseError(message, text, code, statement, std::move(codes));
}

// ------------------------------------------------------------------ session

FbSession::FbSession(IMaster* master, IAttachment* att, SessionSettings settings)
    : master_(master), util_(master->getUtilInterface()), att_(att), settings_(settings) {
    // Sessions of several shops are made on threads of their own at once.
    static std::atomic<unsigned long long> next{0};
    // Ids start at 1 and are not given out twice, which the cache of column facts relies on for
    // its keys.
    id_ = ++next;
}

FbSession::~FbSession() {
    if (!att_) return;
    StatusGuard g(master_);
    try {
        // A successful detach releases the interface itself, so the holder has to let go of its
        // pointer. After a failure it still owns it.
        att_->detach(g.get());
        att_.released();
    } catch (const FbException&) {
        // A broken attachment cannot be detached; releasing it is all that is left.
    }
}

// The converter is not there yet when SetUpText fails on its first run. The message then keeps the
// server's bytes.
void FbSession::Raise(const FbException& e, const std::string& statement) const {
    RaiseDatabaseError(util_, e.getStatus(), text_.get(), statement);
}

void FbSession::SetUpText(const std::string& localeSet) {
    localeSet_ = localeSet;
    // The server names the connection's set by its id, whatever alias ServerCharSet used.
    const unsigned char items[] = {frb_info_att_charset, isc_info_end};
    unsigned char buf[32] = {};
    try {
        StatusGuard g(master_);
        att_->getInfo(g.get(), sizeof items, items, sizeof buf, buf);
    } catch (const FbException& e) {
        Raise(e);
    }
    // Holds when the reply does not start with the item asked for.
    charSet_ = kCsNone;
    if (buf[0] == frb_info_att_charset) {
        // An item's length and value are little-endian whatever the machine.
        const auto* item = reinterpret_cast<const char*>(buf);
        const unsigned len = GetLE<uint16_t>(item + 1);
        // The value follows one item byte and two length bytes, so it starts at offset 3. The mask
        // keeps the set's id and drops the collation in the byte above it.
        charSet_ = static_cast<unsigned>(GetLEBytes(item + 3, std::min(len, 4u))) & 0xFF;
    }
    text_ = TextConverter::Between(charSet_, localeSet_);
}

// For text as it travels on the connection. A null result means the bytes pass unchanged. Text
// marked NONE is taken to be in the connection's set, which is why callers pass kCsNone for
// statements and names. The session owns the converter.
const TextConverter* FbSession::TextFor(unsigned id) {
    id &= 0xFF;
    if (!text_ || id == kCsOctets) return nullptr;
    if (id == kCsNone || id == charSet_) return text_.get();
    return otherSet(id);
}

// For bytes that arrive in the set they are stored in, as array elements do. Unlike TextFor it
// goes on when text_ is null: the connection may need no conversion while the element's own set
// does.
const TextConverter* FbSession::TextStoredIn(unsigned id) {
    id &= 0xFF;
    if (id == kCsOctets || charSet_ == kCsNone) return nullptr;
    if (id == kCsNone || id == charSet_) return text_.get();
    return otherSet(id);
}

// Makes a converter at the first request for a set and keeps it. The pointers handed out stay good
// as the list grows, since only the owning pointers move.
const TextConverter* FbSession::otherSet(unsigned id) {
    // A text the server left in a set of its own (rare on a connection with a set).
    for (const auto& [k, conv] : otherText_)
        if (k == id) return conv.get();
    otherText_.emplace_back(id, TextConverter::Between(id, localeSet_));
    return otherText_.back().second.get();
}

void FbSession::NoteReplacedText() {
    ++replaced_;
    if (replacedNoted_) return;
    // Set before the callback runs, so a warning that leads to more reading cannot set off a
    // second one. The count above still grows with each text.
    replacedNoted_ = true;
    const CharSetInfo* cs = CharSetById(charSet_);
    if (warn_)
        warn_(std::string("Some texts read from the database have characters that ") + localeSet_ +
              " cannot show, or are not well-formed " + (cs ? cs->Name : "text") + "; they show " +
              (SameCharSetName(localeSet_, "UTF-8") ? "U+FFFD" : "\"?\"") + " in their place");
}

// readCommitted overrides the session's isolation, and neverWait its wish to wait on locks. The
// parameter block is a version byte followed by one byte per choice. Without readCommitted, a
// session set to repeatable read gets a snapshot as of the start.
FbTransaction FbSession::StartTransaction(bool readOnly, bool readCommitted, bool neverWait) {
    std::vector<unsigned char> tpb{isc_tpb_version3};
    tpb.push_back(readOnly ? isc_tpb_read : isc_tpb_write);
    switch (readCommitted ? SessionSettings::Isolation::ReadCommitted : settings_.Isolation) {
    case SessionSettings::Isolation::RepeatableRead:
        tpb.push_back(isc_tpb_concurrency);
        break;
    default:
        // The engine has no dirty reads; read committed is the nearest.
        tpb.push_back(isc_tpb_read_committed);
        // With record versions, a reader gets the last committed state of a row that another
        // transaction is changing, and does not stop at that change.
        tpb.push_back(isc_tpb_rec_version);
        break;
    }
    // Without waiting, a lock conflict fails at once. With it, the call blocks until the other
    // transaction ends.
    tpb.push_back(settings_.WaitOnLocks && !neverWait ? isc_tpb_wait : isc_tpb_nowait);
    try {
        StatusGuard g(master_);
        return FbTransaction(master_,
                             att_->startTransaction(g.get(), static_cast<unsigned>(tpb.size()), tpb.data()));
    } catch (const FbException& e) {
        Raise(e);
    }
}

// ------------------------------------------------------------------ transaction

FbTransaction& FbTransaction::operator=(FbTransaction&& o) noexcept {
    // Without this test, assigning a transaction to itself would roll it back.
    if (this != &o) {
        // The transaction held so far is ended while master_ is still its own, since rollback
        // takes its status from there.
        if (t_) rollback();
        master_ = o.master_;
        t_ = std::move(o.t_);
    }
    return *this;
}

// Work that was not committed is undone, also when an exception leaves the scope. After a commit
// t_ is empty and nothing happens here.
FbTransaction::~FbTransaction() {
    if (t_) rollback();
}

// Needs a live transaction, as t_ is not tested. When the commit fails t_ stays held, so the
// caller can still roll back, and otherwise the destructor does.
void FbTransaction::commit() {
    try {
        StatusGuard g(master_);
        t_->commit(g.get());
        t_.released();
    } catch (const FbException& e) {
        RaiseDatabaseError(master_->getUtilInterface(), e.getStatus());
    }
}

void FbTransaction::commitRetaining() {
    try {
        StatusGuard g(master_);
        // The changes become permanent but the transaction goes on, so t_ is not let go as it is
        // after commit.
        t_->commitRetaining(g.get());
    } catch (const FbException& e) {
        RaiseDatabaseError(master_->getUtilInterface(), e.getStatus());
    }
}

// Answers 0 whenever there is no number to give: no transaction, a failed call or an unexpected
// reply.
long long FbTransaction::Id() const {
    if (!t_) return 0;
    try {
        StatusGuard g(master_);
        const unsigned char items[] = {isc_info_tra_id};
        unsigned char buf[32] = {};
        t_->getInfo(g.get(), sizeof items, items, sizeof buf, buf);
        if (buf[0] != isc_info_tra_id) return 0;
        const auto* item = reinterpret_cast<const char*>(buf);
        const unsigned len = GetLE<uint16_t>(item + 1);
        // The value has to fit a long long, so a length of 0 or above 8 is not read.
        if (len == 0 || len > 8) return 0;
        return static_cast<long long>(GetLEBytes(item + 3, len));
    } catch (const FbException&) {
        return 0;
    }
}

void FbTransaction::rollback() {
    if (!t_) return;
    StatusGuard g(master_);
    // Called from the destructor and from a noexcept assignment, where an exception that got out
    // would end the program.
    try {
        t_->rollback(g.get());
        t_.released();
    } catch (const FbException&) {
        // The attachment is gone; the server rolls back on its own.
        t_.reset();
    }
}

// ------------------------------------------------------------------ statement

namespace {

// Bytes of the longest character of a set, from the one table of the
// server's sets; a set it does not know counts as single-byte.
unsigned BytesPerChar(unsigned charSet) {
    const CharSetInfo* cs = CharSetById(charSet);
    // For a set counted as single-byte, decodeRow does not shorten CHAR values by characters.
    return cs ? cs->MaxBytes : 1;
}

} // namespace

FbStatement::FbStatement(FbSession& session, ITransaction* tra, const std::string& sql)
    : session_(session), master_(session.master()), sql_(sql) {
    // The statement's text travels in the connection's set like any other text.
    std::string converted;
    // Points to the caller's text or to the converted copy, which is declared outside the test so
    // that it lives until prepare has read it.
    const std::string* text = &sql;
    if (const TextConverter* conv = session.TextFor(kCsNone)) {
        if (!conv->ToServer(sql, converted))
            throw TextConversionError(
                std::string("The statement has characters that the connection's character set ") +
                conv->Server().Name + " cannot hold");
        text = &converted;
    }
    StatusGuard g(session.master());
    try {
        // The prefetch flag brings the input and output descriptions along with the prepare, which
        // saves asking the server for them separately below.
        stmt_.reset(session.attachment()->prepare(g.get(), tra, static_cast<unsigned>(text->size()),
                                                  text->data(), session.settings().Dialect,
                                                  IStatement::PREPARE_PREFETCH_METADATA));
        declaredIn_.reset(stmt_->getInputMetadata(g.get()));
        declaredTypes_.resize(declaredIn_->getCount(g.get()));
        declaredText_.resize(declaredTypes_.size());
        // Each parameter has a converted text of its own, because Bind keeps pointers to these
        // strings until the values are encoded.
        sent_.resize(declaredTypes_.size());
        for (unsigned i = 0; i < declaredTypes_.size(); ++i) {
            // The low bit only marks the type as nullable. Clearing it lets the type be compared
            // with the plain constants: 497 becomes 496, which is SQL_LONG.
            declaredTypes_[i] = declaredIn_->getType(g.get(), i) & ~1u;
            declaredText_[i] = {declaredIn_->getSubType(g.get(), i),
                                declaredIn_->getCharSet(g.get(), i) & 0xFF,
                                declaredIn_->getLength(g.get(), i)};
        }
        // Fetched a second time because the two part ways: Bind replaces inMeta_ with a layout
        // fitted to the values, and builds each new layout from declaredIn_, which must stay as
        // the server described it.
        inMeta_.reset(stmt_->getInputMetadata(g.get()));
        outMeta_.reset(stmt_->getOutputMetadata(g.get()));
        unsigned n = outMeta_->getCount(g.get());
        outCols_.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            OutCol& c = outCols_[i];
            c.type = outMeta_->getType(g.get(), i) & ~1u;
            c.subType = static_cast<unsigned>(outMeta_->getSubType(g.get(), i));
            c.length = outMeta_->getLength(g.get(), i);
            c.scale = outMeta_->getScale(g.get(), i);
            c.charSet = outMeta_->getCharSet(g.get(), i);
            // The value and its null flag lie at separate places in the row, both counted from the
            // start of outBuf_.
            c.offset = outMeta_->getOffset(g.get(), i);
            c.nullOffset = outMeta_->getNullOffset(g.get(), i);
            c.bytesPerChar = BytesPerChar(c.charSet);
            // Text columns and text BLOBs come in the connection's set; binary BLOBs never convert.
            bool isText =
                c.type == SQL_TEXT || c.type == SQL_VARYING || (c.type == SQL_BLOB && c.subType == 1);
            // Chosen once per column so that rows need no lookup. Null means the bytes are stored
            // as they came.
            c.text = isText ? session.TextFor(c.charSet) : nullptr;
        }
        // A statement without result columns leaves the buffer empty, and Execute then passes null
        // pointers for the output.
        outBuf_.assign(n ? outMeta_->getMessageLength(g.get()) : 0, 0);
    } catch (const FbException& e) {
        raise(e);
    }
}

void FbStatement::raise(const FbException& e) const {
    // Reports the statement as the caller wrote it, not the text converted for the server.
    session_.Raise(e, sql_);
}

FbStatement::~FbStatement() {
    if (!stmt_) return;
    // Uses the statement's own master_, so that destruction does not reach into the session.
    StatusGuard g(master_);
    try {
        stmt_->free(g.get());
        stmt_.released();
    } catch (const FbException&) {
    }
}

unsigned FbStatement::InputCount() const {
    return static_cast<unsigned>(declaredTypes_.size());
}
unsigned FbStatement::OutputCount() const {
    return static_cast<unsigned>(outCols_.size());
}

bool FbStatement::HasCursor() const {
    StatusGuard g(session_.master());
    // Such a statement is read with FetchAll. One without a cursor goes through Execute, and a row
    // it returns is read with OutputRow or OutputInteger.
    return (stmt_->getFlags(g.get()) & IStatement::FLAG_HAS_CURSOR) != 0;
}

// A statement with parameters must be bound first, since inBuf_ is empty until then. A returned
// row stays in outBuf_ until the next Execute or fetch overwrites it.
unsigned FbStatement::Execute(ITransaction* tra, bool countRows) {
    StatusGuard g(session_.master());
    try {
        stmt_->execute(g.get(), tra, inMeta_.get(), inBuf_.empty() ? nullptr : inBuf_.data(),
                       outCols_.empty() ? nullptr : outMeta_.get(),
                       outBuf_.empty() ? nullptr : outBuf_.data());
        // The count takes a further call to the client and is made only on request, so 0 can also
        // mean that nobody asked.
        return countRows ? static_cast<unsigned>(stmt_->getAffectedRecords(g.get())) : 0;
    } catch (const FbException& e) {
        raise(e);
    }
}

// Describes the result columns in the order of outCols_, which decodeRow relies on. For a table
// not yet in the cache, FindColumnFacts reads the system tables here, through statements and a
// transaction of its own.
std::vector<FieldDef> FbStatement::ResultFields() const {
    StatusGuard g(session_.master());
    std::vector<FieldDef> defs;
    std::unordered_map<std::string, int> seen;
    try {
        for (unsigned i = 0; i < outCols_.size(); ++i) {
            const OutCol& c = outCols_[i];
            FieldDef d;
            // Names come in the connection's set too.
            std::string alias = localeText(outMeta_->getAlias(g.get(), i));
            std::string field = localeText(outMeta_->getField(g.get(), i));
            std::string relation = outMeta_->getRelation(g.get(), i);
            d.Name = !alias.empty() ? alias : field;
            // A repeated name gets "_1", "_2", ... in order.
            std::string base = d.Name;
            auto upper = [](const std::string& s) { return UpperAscii(s); };
            // Names are compared without regard to ASCII case, and a number already taken is
            // passed over: ID, ID_1, ID gives ID, ID_1, ID_2.
            if (seen.count(upper(d.Name))) {
                int k = 1;
                while (seen.count(upper(base + "_" + std::to_string(k))))
                    ++k;
                d.Name = base + "_" + std::to_string(k);
            }
            seen[upper(d.Name)] = 1;
            d.Required = !outMeta_->isNullable(g.get(), i);
            // Expressions belong to no table and cannot be written back.
            d.ReadOnly = relation.empty();
            SetFieldType(d, {c.type, c.subType, c.length, c.scale, c.charSet, c.bytesPerChar});
            // A COMPUTED BY column has a table but takes no value from anyone.
            if (!d.ReadOnly)
                if (const ColumnFacts* f = FindColumnFacts(session_, relation, field); f && f->computed)
                    d.ReadOnly = true;
            defs.push_back(std::move(d));
        }
    } catch (const FbException& e) {
        raise(e);
    }
    return defs;
}

void FbStatement::putText(RowEncoder& enc, size_t i, const OutCol& c, std::string_view bytes) {
    if (!c.text) {
        enc.putBytes(i, bytes);
        return;
    }
    // A false result means that some characters were replaced. The text is stored all the same,
    // and the session counts it and warns once.
    if (!c.text->FromServer(bytes, textBuf_)) session_.NoteReplacedText();
    enc.putBytes(i, textBuf_);
}

// Used for aliases and field names, which have no column converter of their own. Without a
// converter the name is returned unchanged.
std::string FbStatement::localeText(const std::string& serverText) const {
    const TextConverter* conv = session_.TextFor(kCsNone);
    if (!conv) return serverText;
    std::string out;
    conv->FromServer(serverText, out);
    return out;
}

// Turns one row of the server's message into the encoder's packed form. Columns and definitions
// are paired by position, so defs must come from this statement's ResultFields. The caller takes
// the finished row from the encoder.
void FbStatement::decodeRow(ITransaction* tra, const std::vector<FieldDef>& defs, RowEncoder& enc,
                            const unsigned char* buf) {
    enc.begin();
    for (size_t i = 0; i < outCols_.size() && i < defs.size(); ++i) {
        const OutCol& c = outCols_[i];
        // The flag is a short, and any value other than zero means null. The column's own bytes
        // are then not looked at.
        if (Load<short>(buf + c.nullOffset)) {
            enc.setNull(i);
            continue;
        }
        const unsigned char* p = buf + c.offset;
        switch (c.type) {
        case SQL_TEXT: {
            // Starts from the capacity in bytes. A CHAR(5) in UTF8 has 20 bytes at 4 per
            // character, so 20 / 4 = 5 characters are kept and the padding beyond them goes.
            size_t len = c.length;
            // Multi-byte sets pad CHAR to its byte capacity; keep the declared characters.
            if (c.bytesPerChar > 1)
                len = ServerCharPrefix(std::string_view(reinterpret_cast<const char*>(p), len),
                                       len / c.bytesPerChar, c.charSet);
            // OCTETS pad with zero bytes, and a blank among them is a byte like any other.
            if (session_.settings().TrimChar && (c.charSet & 0xFF) != kCsOctets)
                while (len && p[len - 1] == ' ')
                    --len;
            putText(enc, i, c, std::string_view(reinterpret_cast<const char*>(p), len));
            break;
        }
        case SQL_VARYING: {
            // The text follows its own 2-byte length. c.length is only the capacity and is not
            // used here.
            uint16_t len = Load<uint16_t>(p);
            putText(enc, i, c, std::string_view(reinterpret_cast<const char*>(p + 2), len));
            break;
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64: {
            int64_t v = c.type == SQL_SHORT  ? Load<int16_t>(p)
                        : c.type == SQL_LONG ? Load<int32_t>(p)
                                             : Load<int64_t>(p);
            if (defs[i].DataType == FieldType::Fixed) {
                // Fixed fields hold four decimals: 12.34 arrives as 1234 at scale -2, the loop
                // runs twice, and 123400 is stored. Decimal fields keep the number as it came.
                for (int s = -c.scale; s < 4; ++s)
                    v *= 10;
                enc.putInt64(i, v);
            } else if (defs[i].DataType == FieldType::Decimal || defs[i].DataType == FieldType::LargeInt) {
                enc.putInt64(i, v);
            } else {
                enc.putInt32(i, static_cast<int32_t>(v));
            }
            break;
        }
        case SQL_FLOAT:
            enc.putDouble(i, Load<float>(p));
            break;
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            enc.putDouble(i, Load<double>(p));
            break;
        case SQL_TYPE_DATE:
            enc.putInt32(i, Load<int32_t>(p));
            break;
        case SQL_TYPE_TIME:
            enc.putInt32(i, static_cast<int32_t>(Load<uint32_t>(p)));
            break;
        case SQL_TIMESTAMP:
            // The date lies in the first four bytes and the time of day in the next four.
            enc.putTimeStamp(i, {Load<int32_t>(p), Load<uint32_t>(p + 4)});
            break;
        case SQL_BOOLEAN:
            enc.putBool(i, *p != 0);
            break;
        case SQL_ARRAY: {
            StatusGuard g(session_.master());
            std::string relation = outMeta_->getRelation(g.get(), static_cast<unsigned>(i));
            std::string field = outMeta_->getField(g.get(), static_cast<unsigned>(i));
            const ColumnFacts* f = FindColumnFacts(session_, relation, field);
            // The row carries only the array's id. Without its bounds and element type the value
            // cannot be read, and an error is raised so that it does not pass for a null.
            if (!f || !f->array)
                throw TabwellError("Field '" + defs[i].Name + "' is an array whose layout cannot be read");
            enc.putBytes(i, ReadArrayText(session_, tra, Load<ISC_QUAD>(p), relation, field, *f));
            break;
        }
        case SQL_BLOB: {
            // The row holds only an id. The contents are fetched here with calls of their own, in
            // the given transaction.
            ISC_QUAD id = Load<ISC_QUAD>(p);
            std::string data;
            StatusGuard g(session_.master());
            FbRef<IBlob> blob(session_.attachment()->openBlob(g.get(), tra, &id, 0, nullptr));
            char seg[32768];
            for (;;) {
                unsigned got = 0;
                int r = blob->getSegment(g.get(), sizeof seg, seg, &got);
                // Only the end of the BLOB stops the loop. A segment larger than the buffer comes
                // in several pieces, and each adds just the bytes it brought.
                if (r == IStatus::RESULT_NO_DATA) break;
                data.append(seg, got);
            }
            blob->close(g.get());
            blob.released();
            // The limit counts units of 1024 bytes, so 32 keeps 32768, and -1 stands for no limit.
            // It is applied before conversion and so measures the server's bytes, not those of the
            // converted text.
            long long limit = session_.WholeBlobs() ? -1 : session_.settings().BlobSize;
            if (limit >= 0 && static_cast<long long>(data.size()) > limit * 1024)
                data.resize(static_cast<size_t>(limit * 1024));
            putText(enc, i, c, data);
            break;
        }
        default: {
            // A type not handled above is stored as its raw bytes, without conversion.
            enc.putBytes(i, std::string_view(reinterpret_cast<const char*>(p), c.length));
            break;
        }
        }
    }
}

// Packs the row that Execute left in outBuf_. The result is copied into a string because the
// encoder that built it ends with this call.
std::string FbStatement::OutputRow(ITransaction* tra, const std::vector<FieldDef>& defs) {
    RowEncoder enc(&defs);
    try {
        decodeRow(tra, defs, enc, outBuf_.data());
    } catch (const FbException& e) {
        raise(e);
    }
    return std::string(enc.finish());
}

// Reads one value straight from the output buffer, without packing the row. A column out of range,
// a null and a type other than an integer all give nullopt. The scale is not applied: 12.34 stored
// at scale -2 answers 1234.
std::optional<long long> FbStatement::OutputInteger(unsigned i) const {
    if (i >= outCols_.size()) return std::nullopt;
    const OutCol& c = outCols_[i];
    const unsigned char* buf = outBuf_.data();
    if (Load<short>(buf + c.nullOffset)) return std::nullopt;
    switch (c.type) {
    case SQL_SHORT:
        return Load<int16_t>(buf + c.offset);
    case SQL_LONG:
        return Load<int32_t>(buf + c.offset);
    case SQL_INT64:
        return Load<int64_t>(buf + c.offset);
    default:
        return std::nullopt;
    }
}

// Runs the bound statement through a cursor and adds its rows behind those already in the store,
// which is not emptied first. When a fetch fails, the rows added so far remain.
void FbStatement::FetchAll(ITransaction* tra, const std::vector<FieldDef>& defs, RowStore& rows) {
    StatusGuard g(session_.master());
    try {
        FbRef<IResultSet> rs(stmt_->openCursor(g.get(), tra, inMeta_.get(),
                                               inBuf_.empty() ? nullptr : inBuf_.data(), outMeta_.get(), 0));
        RowEncoder enc(&defs);
        while (rs->fetchNext(g.get(), outBuf_.data()) == IStatus::RESULT_OK) {
            // Each fetch overwrites the same buffer, so a row has to be decoded and appended
            // before the next one is asked for.
            decodeRow(tra, defs, enc, outBuf_.data());
            rows.append(enc.finish());
        }
        rs->close(g.get());
        rs.released();
    } catch (const FbException& e) {
        raise(e);
    }
}

} // namespace tabwell
