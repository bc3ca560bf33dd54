#pragma once
// The report of a push: what was pushed where, and each shop's state, counts
// and journal. It is written when the push starts and replaced whole (a new
// file renamed over the old) each time a shop finishes, so a reader, or a
// resume after a crash, always finds one complete report.
#include <string>
#include <vector>

namespace tabwell {

enum class ShopState { Pending, Done, Failed, Unreachable, Stopped };

/// The report's word for a state ("done", "failed", ...).
const char* ShopStateName(ShopState s);

/// What a push did at one shop.
struct ShopOutcome {
    std::string Shop;
    ShopState State = ShopState::Pending;
    int Inserted = 0, Updated = 0, Unchanged = 0, Refused = 0, Conflicts = 0;
    double Seconds = 0;
    std::string Journal; ///< the undo journal of the shop's last run, "" when nothing was written
    /// Every journal of the shop's runs in this push, oldest first (a resumed shop has several).
    std::vector<std::string> Journals;
    std::string Rejects; ///< the refused rows' snapshot file, "" when none were refused
    std::string Message; ///< why it failed, what was refused; "" when all went well
    /// The keys of the rows left as conflicts (the shop changed them since the last push to it).
    std::vector<std::string> ConflictKeys;
};

struct PushReport {
    std::string Run;  ///< the push's identifier, also in its journals' names
    std::string File; ///< the snapshot pushed, as a full path
    std::string Table;
    std::vector<std::string> Keys;
    bool NoCompare = false;
    bool DryRun = false;
    /// Rows the shops changed since the last push are written over; a resume writes them so too.
    bool Force = false;
    int CommitEvery = 1;
    std::string ShopsFile;
    std::vector<ShopOutcome> Shops;
};

/// The report as JSON text.
std::string ReportJson(const PushReport& r);

/// Writes the report to `path`, replacing what is there only once the new
/// text is whole on disk.
void WriteReport(const std::string& path, const PushReport& r);

/// Reads a report; one that is not a push's report is refused with a message saying so.
PushReport ReadReport(const std::string& path);

/// Holds a report's lock (an advisory lock on "R.json.lock") while it lives:
/// two pushes, or a push and a revert, of one report never run at once.
class ReportLock {
public:
    /// Takes the lock or throws, naming the report, when another process holds it.
    explicit ReportLock(const std::string& reportPath);
    ~ReportLock();
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;

private:
    int fd_ = -1;
};

/// Whether every shop is done, with nothing refused and no conflict.
bool AllClean(const PushReport& r);

} // namespace tabwell
