/*
 * Joins the terms in list order, so values for "?" markers must be bound in that order.
 */
#include "firebird/KeyWhere.h"

namespace tabwell {

std::string KeyWhere(const std::vector<KeyTerm>& terms) {
    std::string where;
    for (const KeyTerm& t : terms) {
        // Empty only before the first term.
        if (!where.empty()) where += " AND ";
        where += t.Column;
        where += " IS NOT DISTINCT FROM ";
        where += t.Marker;
    }
    return where;
}

} // namespace tabwell
