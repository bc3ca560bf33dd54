#pragma once
// Reads a query's rows through a connection of its own, as another user of
// the database would see them.
#include <string>

#include "app/core/Commands.h"
#include "firebird/Components.h"

namespace tabwell::test {

/// The rows of `sql` as "a,b;c,d;" (text forms, fields by ",", rows by ";").
inline std::string QueryRows(const std::string& sql) {
    TabwellComponents other;
    OpenCommand(other, sql);
    std::string out;
    auto& d = other.ClientDataSet1;
    for (d.First(); !d.Eof(); d.Next()) {
        for (int i = 0; i < d.FieldCount(); ++i)
            out += (i ? "," : "") + d.Fields(i).AsString();
        out += ";";
    }
    return out;
}

} // namespace tabwell::test
