#include "firebird/FbErrors.h"

#include <firebird/Interface.h>

namespace tabwell {

FailureKind Classify(const DatabaseError& e) {
    if (dynamic_cast<const ConnectionLostError*>(&e)) return FailureKind::ConnectionLost;
    // The codes after the first tell what lies under a general one ("Dynamic
    // SQL Error" over "string right truncation"), so every code is looked at.
    for (long code : {isc_arith_except, isc_string_truncation, isc_convert_error, isc_transliteration_failed,
                      isc_date_range_exceeded})
        if (e.hasCode(code)) return FailureKind::ValueRefused;
    switch (e.gdsCode()) {
    case isc_deadlock:
    case isc_update_conflict:
    case isc_lock_conflict:
    case isc_lock_timeout:
        return FailureKind::Conflict;
    case isc_unique_key_violation:
    case isc_no_dup:
        return FailureKind::DuplicateKey;
    default:
        return FailureKind::Structural;
    }
}

bool ServerUnreachable(const DatabaseError& e) {
    // A connect timeout ends as the client's rejection of a connection that
    // never answered.
    return Classify(e) == FailureKind::ConnectionLost || e.hasCode(isc_connect_reject) ||
           e.hasCode(isc_net_connect_err) || e.hasCode(isc_net_connect_listen_err);
}

} // namespace tabwell
