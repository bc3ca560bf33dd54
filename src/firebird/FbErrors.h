#pragma once
// What a database failure means to a caller that goes on after it: the one
// place that reads Firebird's error codes, so nothing above this layer names one.
#include "base/Errors.h"

namespace tabwell {

enum class FailureKind {
    None,           // no failure
    Structural,     // about the statement or the table (an unknown field, no rights, ...)
    ValueRefused,   // one row's values: a wrong kind or length, out of range, not in the character set
    Conflict,       // another transaction's work, for the moment: deadlock, update or lock conflict
    DuplicateKey,   // a unique or primary key that already exists
    RowGone,        // an update found no row: changed or deleted since it was read
    ConnectionLost, // the attachment is gone
};

/// The kind of a failure the database reported.
FailureKind Classify(const DatabaseError& e);

/// Whether a failed connect means the server was not there to answer: no
/// listener, the network down, or no answer within the connect timeout.
bool ServerUnreachable(const DatabaseError& e);

} // namespace tabwell
