#include "sync/core/Journal.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <unistd.h>

#include <xxhash.h>

#include "base/ByteOrder.h"
#include "base/Errors.h"
#include "base/Files.h"
#include "table/ClientDataSet.h"

namespace tabwell {

namespace {

// The file: the magic, the format version, then records. A record is its
// payload's length (u32), its kind (one byte), the payload, and an XXH3 of
// the three before it (u64); all numbers little-endian.
constexpr char kJournalMagic[8] = {'T', 'W', 'U', 'N', 'D', 'O', '\r', '\n'};
// Form 3 names the database's identity and the run's start in its header;
// form 2 is still read.
constexpr uint32_t kJournalVersion = 3;
constexpr uint32_t kJournalOldestRead = 2;
constexpr size_t kJournalFrame = 4 + 1 + 8;

enum RecordKind : char {
    kRecHeader = 'H',
    kRecInsert = 'I',
    kRecUpdate = 'U',
    kRecPending = 'P', // the changes since the last mark are on disk; their commit comes next
    kRecCommitted = 'C',
    kRecReverted = 'R', // appended by revert once its transaction committed
};

void FrameRecord(std::string& out, char kind, std::string_view payload) {
    const size_t start = out.size();
    AppendLE<uint32_t>(out, static_cast<uint32_t>(payload.size()));
    out += kind;
    out.append(payload);
    AppendLE<uint64_t>(out, XXH3_64bits(out.data() + start, out.size() - start));
}

void PutJournalText(std::string& out, std::string_view s) {
    AppendVarint(out, s.size());
    out.append(s);
}

std::string JournalHeaderPayload(const JournalHeader& h) {
    std::string p;
    PutJournalText(p, h.Database);
    PutJournalText(p, h.Identity.Created);
    PutJournalText(p, h.Identity.Path);
    AppendLE<int64_t>(p, h.Started);
    PutJournalText(p, h.Table);
    AppendVarint(p, h.Keys.size());
    for (const auto& k : h.Keys)
        PutJournalText(p, k);
    AppendVarint(p, h.Columns.size());
    for (const FieldDef& d : h.Columns) {
        PutJournalText(p, d.Name);
        p += static_cast<char>(d.DataType);
        AppendLE<int32_t>(p, d.Size);
        AppendLE<int32_t>(p, d.Scale);
        AppendLE<int32_t>(p, d.Precision);
        p += static_cast<char>((d.FixedChar ? 1 : 0) | (d.ReadOnly ? 2 : 0) | (d.SinglePrecision ? 4 : 0) |
                               (d.Array ? 8 : 0));
    }
    return p;
}

/// Reads a payload field by field; any overrun makes ok() false.
class PayloadReader {
public:
    explicit PayloadReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return p_ == end_; }
    uint64_t varint() {
        uint64_t v = 0;
        if (!ok_ || !GetVarint(p_, end_, v)) ok_ = false;
        return v;
    }
    std::string_view bytes(uint64_t n) {
        if (!ok_ || n > static_cast<uint64_t>(end_ - p_)) {
            ok_ = false;
            return {};
        }
        std::string_view s(p_, n);
        p_ += n;
        return s;
    }
    std::string text() { return std::string(bytes(varint())); }
    template <typename T> T le() {
        std::string_view b = bytes(sizeof(T));
        return ok_ ? GetLE<T>(b.data()) : T{};
    }
    std::string_view rest() { return bytes(static_cast<uint64_t>(end_ - p_)); }

private:
    const char* p_;
    const char* end_;
    bool ok_ = true;
};

bool ReadJournalHeader(std::string_view payload, JournalHeader& h, uint32_t form) {
    PayloadReader r(payload);
    h.Database = r.text();
    if (form >= 3) {
        h.Identity.Created = r.text();
        h.Identity.Path = r.text();
        h.Started = r.le<int64_t>();
    }
    h.Table = r.text();
    uint64_t keys = r.varint();
    for (uint64_t k = 0; r.ok() && k < keys; ++k)
        h.Keys.push_back(r.text());
    uint64_t cols = r.varint();
    for (uint64_t c = 0; r.ok() && c < cols; ++c) {
        FieldDef d;
        d.Name = r.text();
        d.DataType = static_cast<FieldType>(r.le<uint8_t>());
        d.Size = r.le<int32_t>();
        d.Scale = r.le<int32_t>();
        d.Precision = r.le<int32_t>();
        uint8_t flags = r.le<uint8_t>();
        d.FixedChar = flags & 1;
        d.ReadOnly = flags & 2;
        d.SinglePrecision = flags & 4;
        d.Array = flags & 8;
        if (d.DataType > FieldType::Boolean || d.Name.empty()) return false;
        h.Columns.push_back(d);
    }
    return r.ok() && r.atEnd() && !h.Table.empty() && !h.Columns.empty();
}

[[noreturn]] void NotAJournal(const std::string& file) {
    throw TabwellError("\"" + file + "\" is not an undo file of a synchronisation run");
}

// An undo file of the earlier form was a snapshot whose first field was TW_ACTION.
bool EarlierUndoForm(const std::string& file) {
    try {
        TClientDataSet ds("Undo");
        ds.LoadFromFile(file);
        return ds.FieldCount() > 0 && ds.FieldDefs()[0].Name == "TW_ACTION";
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

void JournalKillPoint(const char* point) {
    // Read at every call: a test sets it in the child it is about to run.
    const char* v = std::getenv("TABWELL_TEST_KILL_AT");
    if (!v || !*v) return;
    std::string s = v;
    size_t colon = s.find(':');
    if (s.compare(0, colon, point) != 0) return;
    long at = colon == std::string::npos ? 1 : std::atol(s.c_str() + colon + 1);
    // The shops of a push reach their points on threads of their own: the
    // n-th time is counted over the process.
    static std::mutex m;
    static std::map<std::string, long> seen;
    std::lock_guard lock(m);
    if (++seen[point] == at) std::raise(SIGKILL);
}

// ------------------------------------------------------------------ writer

JournalWriter::JournalWriter(const std::string& file, const JournalHeader& header) : full_(FullPath(file)) {
    fd_ = ::open(full_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw TabwellError(FileErrorText("Cannot create file", full_, SystemText(errno)));
    std::string head(kJournalMagic, sizeof kJournalMagic);
    AppendLE<uint32_t>(head, kJournalVersion);
    FrameRecord(head, kRecHeader, JournalHeaderPayload(header));
    append(head);
    flush();
    // The file's name is on disk too, before any change it records is committed.
    SyncDirectoryOf(full_);
}

JournalWriter::~JournalWriter() {
    if (fd_ >= 0) {
        if (unflushed_ && !Failed()) ::fdatasync(fd_);
        ::close(fd_);
    }
}

size_t JournalWriter::Note(bool insert, std::string_view newRow, std::string_view oldRow) {
    const size_t mark = notes_.size();
    if (insert) {
        FrameRecord(notes_, kRecInsert, newRow);
    } else {
        std::string p;
        PutJournalText(p, newRow);
        p.append(oldRow);
        FrameRecord(notes_, kRecUpdate, p);
    }
    return mark;
}

void JournalWriter::Drop(size_t mark) {
    if (mark < notes_.size()) notes_.resize(mark);
}

void JournalWriter::BeforeCommit(long long transaction) {
    JournalKillPoint("write");
    // Once a write or flush failed, what reached the file is unknown: no
    // transaction commits on its word any more.
    if (Failed()) throw JournalWriteError(failure_);
    if (notes_.empty()) return; // nothing written in this transaction: nothing to record
    int changes = 0;
    for (size_t at = 0; at < notes_.size(); ++changes)
        at += kJournalFrame + GetLE<uint32_t>(notes_.data() + at);
    std::string mark;
    AppendLE<uint32_t>(mark, ++batch_);
    AppendLE<int64_t>(mark, transaction);
    FrameRecord(notes_, kRecPending, mark);
    append(notes_);
    notes_.clear();
    flush();
    pendingMarked_ = true;
    pendingChanges_ = changes;
    JournalKillPoint("flush");
}

void JournalWriter::AfterCommit() {
    if (!pendingMarked_) return;
    JournalKillPoint("commit");
    pendingMarked_ = false;
    committedChanges_ += pendingChanges_;
    pendingChanges_ = 0;
    if (Failed()) return;
    std::string mark;
    AppendLE<uint32_t>(mark, batch_);
    std::string rec;
    FrameRecord(rec, kRecCommitted, mark);
    // No flush of its own: lost with a power cut, the batch reads as pending
    // and revert asks the database whether it was committed. A failure here
    // leaves the batch pending on record, which revert settles the same way;
    // the next batch's BeforeCommit reports it.
    try {
        append(rec);
    } catch (const JournalWriteError&) {
    }
    unflushed_ = true;
}

void JournalWriter::RolledBack() {
    notes_.clear();
    pendingMarked_ = false;
    pendingChanges_ = 0;
}

void JournalWriter::Close() {
    // What is left to flush are commit marks: every change is already on
    // disk under its pending mark, which revert settles by asking the
    // database. Losing them costs revert a question, not a change.
    if (fd_ < 0 || Failed() || !unflushed_) return;
    try {
        flush();
    } catch (const JournalWriteError&) {
    }
}

void JournalWriter::fail(const std::string& text) {
    if (failure_.empty()) failure_ = text;
    throw JournalWriteError(failure_);
}

void JournalWriter::append(const std::string& bytes) {
    if (Failed()) throw JournalWriteError(failure_);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(FileErrorText("Cannot write file", full_, SystemText(n < 0 ? errno : ENOSPC)));
        done += static_cast<size_t>(n);
    }
}

void JournalWriter::flush() {
    if (Failed()) throw JournalWriteError(failure_);
    if (::fdatasync(fd_) != 0) fail(FileErrorText("Cannot write file", full_, SystemText(errno)));
    unflushed_ = false;
}

// ------------------------------------------------------------------ reader

namespace {

// Whether a whole record starts at `pos`: a length that fits and a checksum that holds.
bool FrameAt(const std::string& data, size_t pos) {
    if (data.size() - pos < kJournalFrame) return false;
    const uint32_t len = GetLE<uint32_t>(data.data() + pos);
    if (len > data.size() - pos - kJournalFrame) return false;
    return XXH3_64bits(data.data() + pos, 5 + len) == GetLE<uint64_t>(data.data() + pos + 5 + len);
}

// A whole record of a kind that follows the header.
bool RecordAt(const std::string& data, size_t pos) {
    if (data.size() - pos < kJournalFrame) return false;
    switch (data[pos + 4]) {
    case kRecInsert:
    case kRecUpdate:
    case kRecPending:
    case kRecCommitted:
    case kRecReverted:
        break;
    default:
        return false;
    }
    return FrameAt(data, pos);
}

} // namespace

int JournalContents::ChangeCount() const {
    int n = 0;
    for (const auto& b : Batches)
        n += static_cast<int>(b.Changes.size());
    return n;
}

JournalContents ReadJournal(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TabwellError(FileErrorText("Cannot open file", FullPath(file), SystemText(errno)));
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < sizeof kJournalMagic ||
        std::memcmp(data.data(), kJournalMagic, sizeof kJournalMagic) != 0) {
        if (EarlierUndoForm(file))
            throw TabwellError(
                "\"" + file +
                "\" is an undo file of an earlier version of tabwell (undo file form 1, a "
                "snapshot), which may list rows its run never wrote; this version reverts only "
                "undo files of forms 2 and 3, and leaves the table as it is");
        NotAJournal(file);
    }
    if (data.size() < sizeof kJournalMagic + 4) NotAJournal(file);
    uint32_t version = GetLE<uint32_t>(data.data() + sizeof kJournalMagic);
    if (version < kJournalOldestRead || version > kJournalVersion)
        throw TabwellError("\"" + file + "\" is an undo file of form " + std::to_string(version) +
                           ", which this version of tabwell does not read (it reads forms " +
                           std::to_string(kJournalOldestRead) + " to " + std::to_string(kJournalVersion) +
                           ")");

    JournalContents j;
    j.Form = version;
    bool haveHeader = false;
    std::vector<JournalChange> open; // changes since the last mark
    size_t pos = sizeof kJournalMagic + 4;
    while (pos < data.size()) {
        if (!(haveHeader ? RecordAt(data, pos) : FrameAt(data, pos))) {
            // Every record before the last was flushed before the next was
            // appended, so damage can only be a tail that a power cut left
            // unwritten: zeros, or whatever the disk held there. A whole
            // record anywhere after it says the damage is elsewhere.
            for (size_t at = pos + 1; at < data.size(); ++at)
                if (RecordAt(data, at))
                    throw TabwellError("\"" + file + "\" is damaged at byte " + std::to_string(pos) +
                                       "; nothing was reverted");
            j.TornTail = true;
            break;
        }
        const uint32_t len = GetLE<uint32_t>(data.data() + pos);
        const char kind = data[pos + 4];
        const std::string_view payload(data.data() + pos + 5, len);
        pos += kJournalFrame + len;
        if (!haveHeader) {
            if (kind != kRecHeader || !ReadJournalHeader(payload, j.Header, version)) NotAJournal(file);
            haveHeader = true;
            continue;
        }
        const auto& cols = j.Header.Columns;
        switch (kind) {
        case kRecInsert: {
            if (!ValidateRow(cols, payload)) NotAJournal(file);
            open.push_back({true, std::string(payload), {}});
            break;
        }
        case kRecUpdate: {
            PayloadReader r(payload);
            std::string_view now = r.bytes(r.varint());
            std::string_view old = r.rest();
            if (!r.ok() || !ValidateRow(cols, now) || !ValidateRow(cols, old)) NotAJournal(file);
            open.push_back({false, std::string(now), std::string(old)});
            break;
        }
        case kRecPending: {
            JournalBatch b;
            b.State = JournalBatch::State::Pending;
            PayloadReader r(payload);
            r.le<uint32_t>();
            b.Transaction = r.le<int64_t>();
            if (!r.ok()) NotAJournal(file);
            b.Changes = std::move(open);
            open.clear();
            j.Batches.push_back(std::move(b));
            break;
        }
        case kRecCommitted: {
            PayloadReader r(payload);
            if (r.le<uint32_t>() == j.Batches.size() && r.ok() && !j.Batches.empty())
                j.Batches.back().State = JournalBatch::State::Committed;
            break;
        }
        case kRecReverted: {
            PayloadReader r(payload);
            j.RevertedAt = r.le<int64_t>();
            if (!r.ok()) NotAJournal(file);
            j.Reverted = true;
            break;
        }
        default:
            NotAJournal(file);
        }
        j.ValidEnd = pos;
    }
    if (!haveHeader) {
        if (j.TornTail)
            throw TabwellError("\"" + file +
                               "\" was cut short before its header was complete: its run "
                               "recorded no change, and nothing was reverted");
        NotAJournal(file);
    }
    // Changes after the last pending mark were never committed: their
    // transaction commits only once the mark is on disk.
    return j;
}

JournalHeader ReadJournalHeaderOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TabwellError(FileErrorText("Cannot open file", FullPath(file), SystemText(errno)));
    // The magic, the form, and the header record's length and kind.
    const size_t start = sizeof kJournalMagic + 4;
    std::string data(start + 5, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (static_cast<size_t>(in.gcount()) != data.size() ||
        std::memcmp(data.data(), kJournalMagic, sizeof kJournalMagic) != 0 || data[start + 4] != kRecHeader)
        NotAJournal(file);
    const uint32_t version = GetLE<uint32_t>(data.data() + sizeof kJournalMagic);
    const uint32_t len = GetLE<uint32_t>(data.data() + start);
    // A header names a table and its columns: far less than this.
    if (version < kJournalOldestRead || version > kJournalVersion || len > (16u << 20)) NotAJournal(file);
    data.resize(start + kJournalFrame + len);
    in.read(data.data() + start + 5, static_cast<std::streamsize>(len + 8));
    JournalHeader h;
    if (static_cast<size_t>(in.gcount()) != len + 8 || !FrameAt(data, start) ||
        !ReadJournalHeader(std::string_view(data.data() + start + 5, len), h, version))
        NotAJournal(file);
    return h;
}

void MarkJournalReverted(const std::string& file, const JournalContents& j, long long when) {
    const std::string full = FullPath(file);
    int fd = ::open(full.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw TabwellError(FileErrorText("Cannot write file", full, SystemText(errno)));
    std::string mark;
    AppendLE<int64_t>(mark, when);
    std::string rec;
    FrameRecord(rec, kRecReverted, mark);
    // A torn tail holds nothing of the run's: the mark takes its place, so
    // that no whole record follows damage.
    bool ok = ::ftruncate(fd, static_cast<off_t>(j.ValidEnd)) == 0 &&
              ::pwrite(fd, rec.data(), rec.size(), static_cast<off_t>(j.ValidEnd)) ==
                  static_cast<ssize_t>(rec.size()) &&
              ::fdatasync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) throw TabwellError(FileErrorText("Cannot write file", full, SystemText(error)));
}

} // namespace tabwell
