/*
 * Turns a push's report into JSON text and back, and keeps two processes from working on the same
 * report at once. ReportJson builds the text by hand through the small quoting helpers, so keys
 * keep a fixed order and each shop sits on its own line, while ReadReport parses it with Qt. The
 * two must agree on key names and on the state words, both of which go through ShopStateName.
 * WriteReport puts the text in place through a replacement file and a rename. ReportLock guards a
 * separate lock file, and has to be held by the caller, since neither reading nor writing takes
 * it.
 */
#include "shops/PushReport.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "base/Errors.h"
#include "base/Files.h"

namespace tabwell {

namespace {

void Quote(std::string& out, const std::string& s) {
    out += '"';
    for (char ch : s) {
        // Unsigned, because a plain char may be signed: a UTF-8 byte such as 0xC3 would then be
        // negative, pass the test below 0x20 and be escaped instead of copied.
        auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            out += b;
        } else {
            out += ch;
        }
    }
    out += '"';
}

// The name goes out unescaped, so it must be a literal with nothing to quote; only the value
// passes through Quote.
void Field(std::string& out, const char* name, const std::string& value) {
    out += '"';
    out += name;
    out += "\": ";
    Quote(out, value);
}

void Field(std::string& out, const char* name, long long value) {
    out += '"';
    out += name;
    out += "\": " + std::to_string(value);
}

// One write may take only part of the text: of 10000 bytes it may accept 4096, and the next call
// then starts at offset 4096 with 5904 left. A call interrupted by a signal is repeated; any other
// error throws.
void WriteAll(int fd, const std::string& text, const std::string& path) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw TabwellError(FileErrorText("Cannot write file", path, SystemText(errno)));
        done += static_cast<size_t>(n);
    }
}

} // namespace

// These words are also the file format: ReadReport matches them to get the state back. If one is
// renamed, reports already on disk read as Pending, and a resume would push those shops again even
// when they were done.
const char* ShopStateName(ShopState s) {
    switch (s) {
    case ShopState::Pending:
        return "pending";
    case ShopState::Done:
        return "done";
    case ShopState::Failed:
        return "failed";
    case ShopState::Unreachable:
        return "unreachable";
    case ShopState::Stopped:
        return "stopped";
    }
    return "pending";
}

/// `"name": ["a", "b"]`.
void TextList(std::string& out, const char* name, const std::vector<std::string>& items) {
    out += std::string("\"") + name + "\": [";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        Quote(out, items[i]);
    }
    out += "]";
}

std::string ReportJson(const PushReport& r) {
    std::string out = "{\n  ";
    Field(out, "run", r.Run);
    out += ",\n  ";
    Field(out, "file", r.File);
    out += ",\n  ";
    Field(out, "table", r.Table);
    out += ",\n  ";
    TextList(out, "keys", r.Keys);
    out += ",\n  \"no_compare\": ";
    out += r.NoCompare ? "true" : "false";
    out += ",\n  \"dry_run\": ";
    out += r.DryRun ? "true" : "false";
    out += ",\n  \"force\": ";
    out += r.Force ? "true" : "false";
    out += ",\n  ";
    Field(out, "commit_every", r.CommitEvery);
    out += ",\n  ";
    Field(out, "shops_file", r.ShopsFile);
    out += ",\n  \"shops\": [";
    // The separator is written before each shop but the first, so no comma trails the last one,
    // which JSON would not allow.
    for (size_t i = 0; i < r.Shops.size(); ++i) {
        const ShopOutcome& s = r.Shops[i];
        out += i ? ",\n    {" : "\n    {";
        Field(out, "shop", s.Shop);
        out += ", ";
        Field(out, "state", ShopStateName(s.State));
        out += ", ";
        Field(out, "inserted", s.Inserted);
        out += ", ";
        Field(out, "updated", s.Updated);
        out += ", ";
        Field(out, "unchanged", s.Unchanged);
        out += ", ";
        Field(out, "refused", s.Refused);
        out += ", ";
        Field(out, "conflicts", s.Conflicts);
        out += ", ";
        char secs[32];
        // Formatted here because Field takes only text and whole numbers; a double would lose its
        // fraction. Three decimals are kept, so 1.23456 reads back as 1.235.
        std::snprintf(secs, sizeof secs, "%.3f", s.Seconds);
        out += std::string("\"seconds\": ") + secs + ", ";
        Field(out, "journal", s.Journal);
        out += ", ";
        TextList(out, "journals", s.Journals);
        out += ", ";
        Field(out, "rejects", s.Rejects);
        out += ", ";
        Field(out, "message", s.Message);
        out += ", ";
        TextList(out, "conflict_keys", s.ConflictKeys);
        out += "}";
    }
    out += r.Shops.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

void WriteReport(const std::string& path, const PushReport& r) {
    const std::string full = FullPath(path);
    ReplacementFile file(full, "Cannot create file");
    WriteAll(file.Fd(), ReportJson(r), full);
    // Must follow the complete write: when WriteAll throws, this is not reached and the earlier
    // report stays in place.
    file.Commit("Cannot write file");
    // The rename itself on disk: a crash after it finds the new report, not the old.
    SyncDirectoryOf(full);
}

namespace {

// A key that is absent or not a string gives "", so optional text needs no check of its own.
std::string Text(const QJsonValue& v) {
    return v.toString().toStdString();
}

} // namespace

PushReport ReadReport(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw TabwellError(FileErrorText("Cannot open file", path, SystemText(errno)));
    std::string text;
    char buf[8192];
    for (;;) {
        long n = ReadFully(fd, buf, sizeof buf);
        if (n < 0) {
            // Saved before the close, which may set errno itself.
            int e = errno;
            ::close(fd);
            throw TabwellError(FileErrorText("Cannot read file", path, SystemText(e)));
        }
        text.append(buf, static_cast<size_t>(n));
        // A short count marks the end of the file. One of exactly 8192 bytes takes a second pass,
        // which reads 0.
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    ::close(fd);
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    QJsonObject o = doc.object();
    // Only these three keys are demanded; the others fall back to a default when absent, such as
    // an empty list, false or a commit interval of 1.
    if (error.error != QJsonParseError::NoError || !o["run"].isString() || !o["table"].isString() ||
        !o["shops"].isArray())
        throw TabwellError("\"" + path + "\" is not the report of a push");
    PushReport r;
    r.Run = Text(o["run"]);
    r.File = Text(o["file"]);
    r.Table = Text(o["table"]);
    for (const QJsonValue& k : o["keys"].toArray())
        r.Keys.push_back(Text(k));
    r.NoCompare = o["no_compare"].toBool();
    r.DryRun = o["dry_run"].toBool();
    // Reports written before the key was kept were of pushes without --force.
    r.Force = o["force"].toBool(false);
    r.CommitEvery = o["commit_every"].toInt(1);
    r.ShopsFile = Text(o["shops_file"]);
    for (const QJsonValue& v : o["shops"].toArray()) {
        QJsonObject j = v.toObject();
        ShopOutcome s;
        s.Shop = Text(j["shop"]);
        const std::string state = Text(j["state"]);
        // A word that matches no state leaves the outcome Pending, so a resume takes that shop up
        // again rather than skipping it.
        for (ShopState st : {ShopState::Pending, ShopState::Done, ShopState::Failed, ShopState::Unreachable,
                             ShopState::Stopped})
            if (state == ShopStateName(st)) s.State = st;
        s.Inserted = j["inserted"].toInt();
        s.Updated = j["updated"].toInt();
        s.Unchanged = j["unchanged"].toInt();
        s.Refused = j["refused"].toInt();
        s.Conflicts = j["conflicts"].toInt();
        s.Seconds = j["seconds"].toDouble();
        s.Journal = Text(j["journal"]);
        for (const QJsonValue& k : j["journals"].toArray())
            s.Journals.push_back(Text(k));
        s.Rejects = Text(j["rejects"]);
        s.Message = Text(j["message"]);
        for (const QJsonValue& k : j["conflict_keys"].toArray())
            s.ConflictKeys.push_back(Text(k));
        r.Shops.push_back(std::move(s));
    }
    return r;
}

ReportLock::ReportLock(const std::string& reportPath) {
    // The lock is on a file beside the report, not on the report itself: WriteReport renames a new
    // file over the report, and a lock on the old one would no longer stop anybody opening the
    // path.
    const std::string lock = FullPath(reportPath) + ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw TabwellError(FileErrorText("Cannot create file", lock, SystemText(errno)));
    // The system lets go of it when the process ends, however it ends.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        throw TabwellError("another push or revert of the report \"" + FullPath(reportPath) +
                           "\" is running (it holds " + lock + ")");
    }
}

// Closing the descriptor releases the lock. The lock file stays on disk, and its mere presence
// does not mean that a push is running.
ReportLock::~ReportLock() {
    ::close(fd_);
}

// A shop that is Done with one refused row still makes this false, as does one left Pending. A
// report without shops gives true.
bool AllClean(const PushReport& r) {
    for (const ShopOutcome& s : r.Shops)
        if (s.State != ShopState::Done || s.Refused > 0 || s.Conflicts > 0) return false;
    return true;
}

} // namespace tabwell
