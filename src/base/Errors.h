#pragma once
// Errors carry the exact message text the operator sees.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tabwell {

/// An error raised by an operation; what() is the message shown in the error box.
class TabwellError : public std::runtime_error {
public:
    explicit TabwellError(const std::string& msg) : std::runtime_error(msg) {}
};

/// A value that its field cannot take: a required value missing, a value of
/// the wrong kind or out of range. It depends on one row's values, not on the
/// table's structure, so a run over many rows refuses that row and goes on.
class ValueError : public TabwellError {
public:
    explicit ValueError(const std::string& msg) : TabwellError(msg) {}
};

/// An error about one component: "<Name>: <text>".
inline TabwellError ComponentError(const std::string& component, const std::string& text) {
    return TabwellError(component + ": " + text);
}

/// A failure reported by the database client or server. The message is the
/// full operator text ("SQL Server Error: ..."); serverText holds the server's own words.
class DatabaseError : public TabwellError {
public:
    /// `codes`: every error code of the status, the first one included.
    DatabaseError(const std::string& msg, std::string serverText, long gdsCode, std::string statement = {},
                  std::vector<long> codes = {})
        : TabwellError(msg), serverText_(std::move(serverText)), gdsCode_(gdsCode),
          statement_(std::move(statement)), codes_(std::move(codes)) {}
    const std::string& serverText() const { return serverText_; }
    long gdsCode() const { return gdsCode_; }
    /// The text of the statement that failed, as it was prepared; empty when
    /// the failure belongs to no statement (a connect, a transaction's start or commit).
    /// It is not part of the message: the operator sees the server's words only.
    const std::string& Statement() const { return statement_; }
    /// Every error code of the status, the first one included.
    const std::vector<long>& codes() const { return codes_; }
    bool hasCode(long code) const {
        return gdsCode_ == code || std::find(codes_.begin(), codes_.end(), code) != codes_.end();
    }

private:
    std::string serverText_;
    long gdsCode_;
    std::string statement_;
    std::vector<long> codes_;
};

/// A failure that shows the attachment is gone (the server stopped, the
/// network failed, the database was shut down): no later call on it can work,
/// so it ends the command, and the connection's next use connects again.
class ConnectionLostError : public DatabaseError {
public:
    using DatabaseError::DatabaseError;
};

/// Formats like the platform's Format with %s and %d only.
std::string Fmt(const char* pattern, const std::string& a);
std::string Fmt(const char* pattern, long long a);

} // namespace tabwell
