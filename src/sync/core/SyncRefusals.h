#pragma once
// Refused rows as an operator acts on them: which row (its key), which field
// and why, and the rows themselves saved to a snapshot file.
#include <string>
#include <vector>

#include "sync/core/SyncRun.h"
#include "table/ClientDataSet.h"

namespace tabwell {

/// The first fields of a snapshot, which name a row in a run without keys.
std::vector<std::string> FirstFieldNames(TClientDataSet& snap);

/// "PROD_ID P000004, SHOP 7": the named fields of the snapshot's current row.
std::string RowKeyText(TClientDataSet& snap, const std::vector<std::string>& names);

/// Fills the refusal's field and short reason where its text or the row
/// tells them: a text too long for its column, a missing or invalid value.
/// `keys`: the run's key fields, which a refused lookup of the row concerns.
void ExplainRefusal(SyncRefusal& f, TClientDataSet& snap, const TClientDataSet& dest,
                    const std::vector<std::string>& keys = {});

/// A text of the snapshot's current row longer than its column in `dest`
/// holds, as a refusal's text ("Invalid value for field 'X': 74 characters,
/// at most 60 (...)"); "" when every text fits. Blanks past the column's
/// length are no refusal: the engine drops them as it stores the text.
std::string TextBeyondColumn(TClientDataSet& snap, const std::vector<FieldDef>& dest);

/// One line of the refusal list:
/// "row 4 (PROD_ID P000004): PROD_NAME: 74 characters, at most 60".
std::string RefusalLine(const SyncRefusal& f);

/// Writes the refused rows of `snap` (as they stand in it) to a snapshot
/// file, the form chosen by the name as every snapshot save does.
void SaveRefusedRows(const TClientDataSet& snap, const std::vector<SyncRefusal>& refusals,
                     const std::string& file);

} // namespace tabwell
