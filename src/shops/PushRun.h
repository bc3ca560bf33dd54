#pragma once
// A push: one snapshot written into the same table of many shops' databases,
// one synchronisation run per shop, each on its own connection and thread,
// several at once. A shop that fails or cannot be reached holds back no other.
#include <atomic>
#include <string>
#include <vector>

#include "shops/PushReport.h"
#include "shops/ShopsFile.h"
#include "table/ClientDataSet.h"

namespace tabwell {

struct PushOptions {
    std::string Table;
    std::vector<std::string> Keys; ///< 1 to 3 key fields; none with NoCompare
    bool NoCompare = false;
    bool DryRun = false;
    /// Writes rows the shop changed since the last push to it, instead of leaving them as conflicts.
    bool Force = false;
    /// Answers the run's one question (a run without comparison into a table that has rows).
    bool Yes = false;
    int CommitEvery = 1;
    /// Shops run at once.
    int Jobs = 4;
    /// Where the report goes ("" for none).
    std::string ReportFile;
    /// A file each shop's start and end are appended to, a line each ("" for none).
    std::string LogFile;
    /// The folder of the shops' journals; "" for DataFolder()/journal.
    std::string JournalFolder;
    /// Read between rows: once set, each shop's run ends after the row it is writing.
    const std::atomic<bool>* StopFlag = nullptr;
};

/// Told of each shop's progress. Calls come from the shops' threads, one at a time.
class PushEvents {
public:
    virtual ~PushEvents() = default;
    virtual void ShopStarted(const std::string& /*shop*/) {}
    virtual void ShopFinished(const ShopOutcome& /*outcome*/) {}
};

/// The snapshot a push writes: its fields and rows, read by every shop's
/// thread at once and changed by none.
struct PushSnapshot {
    std::string File;
    const std::vector<FieldDef>* Defs = nullptr;
    const RowStore* Rows = nullptr;
};

/// Pushes the snapshot to `shops` as `report` lists them: the shops whose
/// state is not Done run (all of them in a new report); the others keep what
/// the report says. The report is written (when o.ReportFile is set) before
/// the first shop starts and after each shop ends. Gives the report at the end.
PushReport RunPush(PushReport report, const std::vector<Shop>& shops, const PushSnapshot& snapshot,
                   const PushOptions& o, PushEvents& events);

/// A new report for pushing `snapshot` to `shops`: every shop pending.
PushReport NewPushReport(const std::vector<Shop>& shops, const PushSnapshot& snapshot, const PushOptions& o,
                         const std::string& shopsFile);

/// What reverting a push did at one shop.
struct ShopRevert {
    std::string Shop;
    bool Reverted = false; ///< every journal was gone through (rows may still have been left)
    int Restored = 0, Deleted = 0, Left = 0;
    std::string Message;
};

/// Reverts the push's runs at one shop from their journals, the last run
/// first, each with revert's guarantees (rows changed since are left and listed).
ShopRevert RevertShop(const Shop& shop, const ShopOutcome& pushed);

/// The summary table printed at the end: shop, state, counts, seconds.
std::string PushSummary(const PushReport& r);

/// The line said as a shop finishes.
std::string ShopLine(const ShopOutcome& s, bool dryRun);

} // namespace tabwell
