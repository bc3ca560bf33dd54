#pragma once
// Helpers shared by the fault tests: the destination table's snapshot and
// run, and reading tables back through a connection of their own.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/core/Commands.h"
#include "app/core/Prompts.h"
#include "firebird/Components.h"
#include "support/QueryRows.h"
#include "support/RecordingUi.h"
#include "support/ScriptedPrompts.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/SyncRun.h"

namespace tabwell::test {

/// Every row of a query as "a,b,c;", as another user sees them.
inline std::string Rows(const std::string& sql) {
    return QueryRows(sql);
}

/// Loads `rows` of (ID, NAME, QTY) into the snapshot table: the layout of
/// DEST, the destination table of the run's fault tests.
inline void FillDestSnapshot(TClientDataSet& snapshot, const std::vector<std::vector<Variant>>& rows) {
    FillTable(snapshot,
              {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
               Def("QTY", FieldType::Integer)},
              rows);
}

/// A run into DEST keyed on ID, or without comparison.
inline SyncOptions DestRun(bool noCompare = false) {
    SyncOptions o;
    o.Table = "DEST";
    o.Key1 = "ID";
    o.NoCompare = noCompare;
    return o;
}

/// The row numbers a run's closing message names ("row N: ...").
inline std::vector<int> RowsNamedIn(const std::string& message) {
    std::vector<int> rows;
    // "row 3: reason" or, with the row's key, "row 3 (ID R3): reason".
    std::regex re("(^|\r\n)row ([0-9]+)( \\([^\r\n]*?\\))?: ");
    for (auto it = std::sregex_iterator(message.begin(), message.end(), re); it != std::sregex_iterator();
         ++it)
        rows.push_back(std::stoi((*it)[2]));
    return rows;
}

} // namespace tabwell::test
