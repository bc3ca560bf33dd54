// Binding a statement's parameters: each value becomes a field of the input
// message, in three steps. The shape gives each parameter the message type
// its value needs; the metadata lays that shape out (again only when it
// differs from the last one); the encoding writes the values into it.
#include <firebird/Interface.h>

#include <algorithm>
#include <cstring>

#include "base/Errors.h"
#include "firebird/FbMessage.h"
#include "firebird/FbSession.h"

using namespace Firebird;

namespace tabwell {

using message::Store;

namespace {

// The most bytes a VARCHAR in a message carries.
constexpr size_t kMaxMessageText = 32765;

// The room a text parameter gets in the message: its length rounded up to a
// power of two (at least 32 bytes), so that texts of similar length share one
// message layout and the metadata is not rebuilt for every row.
unsigned TextRoom(size_t size) {
    size_t room = 32;
    while (room < size)
        room *= 2;
    return static_cast<unsigned>(std::min(room, kMaxMessageText));
}

} // namespace

void FbStatement::Bind(const std::vector<const TParam*>& params, ITransaction* tra) {
    for (const TParam* p : params)
        if (p->DataType == Variant::Kind::Null)
            throw TabwellError(Fmt("No value for parameter '%s'", p->Name));
    StatusGuard g(session_.master());
    try {
        if (declaredTypes_.empty()) {
            inBuf_.clear();
            return;
        }
        // Every text as it will be sent, checked before anything is written.
        prepareTexts(params);
        shapeMessage(params, tra);
        if (nextShape_ != inShape_) layOutMessage(g);
        encodeValues(params, tra, g);
    } catch (const FbException& e) {
        raise(e);
    }
}

void FbStatement::prepareTexts(const std::vector<const TParam*>& params) {
    const auto n = static_cast<unsigned>(declaredTypes_.size());
    texts_.assign(n, nullptr);
    for (unsigned i = 0; i < n && i < params.size(); ++i)
        if (params[i]->Value.kind() == Variant::Kind::String) texts_[i] = &textToSend(i, *params[i]);
}

const std::string& FbStatement::textToSend(unsigned i, const TParam& p) {
    const std::string& value = p.Value.str();
    const DeclaredText& d = declaredText_[i];
    const unsigned type = declaredTypes_[i];
    const bool textColumn = type == SQL_TEXT || type == SQL_VARYING;
    // Binary BLOBs and OCTETS are bytes, never text.
    if ((type == SQL_BLOB && d.subType != 1) || (textColumn && d.charSet == kCsOctets)) return value;
    const std::string* sent = &value;
    const TextConverter* conv = session_.TextFor(textColumn || type == SQL_BLOB ? d.charSet : kCsNone);
    if (conv) {
        if (!conv->ToServer(value, sent_[i]))
            throw TextConversionError(Fmt("Invalid value for field '%s'", p.Name) +
                                      ": the text has characters that " + conv->Server().Name +
                                      " cannot hold");
        sent = &sent_[i];
    }
    if (textColumn) {
        // Measured as the server measures it: characters of the column's set.
        // Its room in the message is larger than the text, so the server's
        // own refusal would give that room as the text's length.
        const CharSetInfo* cs = CharSetById(d.charSet);
        const long long room = d.length / (cs ? cs->MaxBytes : 1);
        std::string_view text(*sent);
        while (!text.empty() && text.back() == ' ')
            text.remove_suffix(1); // the server drops excess blanks
        // The converter counts in its own set with the descriptor it holds.
        auto count = [&](std::string_view bytes) {
            return conv && conv->Server().Id == d.charSet ? conv->Chars(bytes)
                                                          : ServerCharCount(bytes, d.charSet);
        };
        const long long chars = count(text);
        if (chars > room) {
            const std::string msg = "arithmetic exception, numeric overflow, or string truncation\n"
                                    "-string right truncation\n-expected length " +
                                    std::to_string(room) + ", actual " + std::to_string(count(*sent));
            throw DatabaseError("SQL Server Error: " + msg, msg, isc_arith_except, sql_);
        }
    }
    return *sent;
}

void FbStatement::shapeMessage(const std::vector<const TParam*>& params, ITransaction* tra) {
    using K = Variant::Kind;
    const auto n = static_cast<unsigned>(declaredTypes_.size());
    // A parameter without a value keeps the declared type (it is sent as null).
    std::vector<InCol>& shape = nextShape_;
    shape.assign(n, InCol{});
    for (unsigned i = 0; i < n && i < params.size(); ++i) {
        const TParam& p = *params[i];
        const Variant& v = p.Value;
        K kind = v.isNull() ? p.DataType : v.kind();
        InCol& s = shape[i];
        switch (kind) {
        case K::String: {
            size_t size = texts_[i] ? texts_[i]->size() : 0;
            // A text longer than a message's VARCHAR can hold (its length is 16 bits)
            // goes as a BLOB too: the server converts it, or refuses it as too long.
            if ((declaredTypes_[i] == SQL_BLOB || size > kMaxMessageText) && tra) {
                s = {SQL_BLOB + 1, static_cast<unsigned>(sizeof(ISC_QUAD)), 0};
            } else {
                s = {SQL_VARYING + 1, TextRoom(size), 0};
            }
            break;
        }
        case K::Integer:
            s = {SQL_LONG + 1, 4, 0};
            break;
        case K::LargeInt:
            s = {SQL_INT64 + 1, 8, 0};
            break;
        case K::Float:
            s = {SQL_DOUBLE + 1, 8, 0};
            break;
        case K::Currency:
        case K::Decimal:
            s = {SQL_INT64 + 1, 8, -(kind == K::Currency ? 4 : v.scale())};
            break;
        case K::Date:
            s = {SQL_TYPE_DATE + 1, 4, 0};
            break;
        case K::Time:
            s = {SQL_TYPE_TIME + 1, 4, 0};
            break;
        case K::TimeStamp:
            s = {SQL_TIMESTAMP + 1, 8, 0};
            break;
        case K::Boolean:
            s = {SQL_BOOLEAN + 1, 1, 0};
            break;
        case K::Null:
            break;
        }
    }
}

void FbStatement::layOutMessage(StatusGuard& g) {
    const auto n = static_cast<unsigned>(declaredTypes_.size());
    const std::vector<InCol>& shape = nextShape_;
    FbRef<IMetadataBuilder> b(declaredIn_->getBuilder(g.get()));
    for (unsigned i = 0; i < n; ++i) {
        const InCol& s = shape[i];
        if (!s.type) continue; // no value: as declared
        b->setType(g.get(), i, s.type);
        b->setLength(g.get(), i, s.length);
        if (s.type != SQL_VARYING + 1 && s.type != SQL_BLOB + 1) b->setScale(g.get(), i, s.scale);
    }
    inMeta_.reset(b->getMetadata(g.get()));
    inOffsets_.resize(n);
    inNullOffsets_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
        inOffsets_[i] = inMeta_->getOffset(g.get(), i);
        inNullOffsets_[i] = inMeta_->getNullOffset(g.get(), i);
    }
    inBuf_.assign(inMeta_->getMessageLength(g.get()), 0);
    inShape_.swap(nextShape_);
}

void FbStatement::encodeValues(const std::vector<const TParam*>& params, ITransaction* tra, StatusGuard& g) {
    using K = Variant::Kind;
    const auto n = static_cast<unsigned>(declaredTypes_.size());
    for (unsigned i = 0; i < n; ++i) {
        unsigned nullOff = inNullOffsets_[i];
        if (i >= params.size() || params[i]->Value.isNull()) {
            Store<short>(inBuf_.data() + nullOff, -1);
            continue;
        }
        const Variant& v = params[i]->Value;
        unsigned char* p = inBuf_.data() + inOffsets_[i];
        Store<short>(inBuf_.data() + nullOff, 0);
        switch (v.kind()) {
        case K::String:
            if (inShape_[i].type == SQL_BLOB + 1) {
                Store<ISC_QUAD>(p, writeBlob(*texts_[i], tra, g));
            } else {
                const std::string& data = *texts_[i];
                Store<uint16_t>(p, static_cast<uint16_t>(data.size()));
                std::memcpy(p + 2, data.data(), data.size());
            }
            break;
        case K::Integer:
            Store<int32_t>(p, static_cast<int32_t>(v.i64()));
            break;
        case K::LargeInt:
        case K::Currency:
        case K::Decimal:
            Store<int64_t>(p, v.i64());
            break;
        case K::Float:
            Store<double>(p, v.f64());
            break;
        case K::Date:
            Store<int32_t>(p, v.date());
            break;
        case K::Time:
            Store<uint32_t>(p, v.time());
            break;
        case K::TimeStamp:
            Store<int32_t>(p, v.timestamp().date);
            Store<uint32_t>(p + 4, v.timestamp().time);
            break;
        case K::Boolean:
            *p = v.boolean() ? 1 : 0;
            break;
        case K::Null:
            break;
        }
    }
}

ISC_QUAD FbStatement::writeBlob(const std::string& data, ITransaction* tra, StatusGuard& g) {
    ISC_QUAD id{};
    FbRef<IBlob> blob(session_.attachment()->createBlob(g.get(), tra, &id, 0, nullptr));
    for (size_t off = 0; off < data.size(); off += 32768) {
        unsigned len = static_cast<unsigned>(std::min<size_t>(32768, data.size() - off));
        blob->putSegment(g.get(), len, data.data() + off);
    }
    blob->close(g.get());
    blob.released();
    return id;
}

} // namespace tabwell
