#pragma once
// `tabwell push`: its arguments, and the run as the command line shows it.
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "shops/PushRun.h"

namespace tabwell {

/// Arguments that do not make a push; the command line answers with its usage.
class PushUsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PushCommandLine {
    std::string File;      ///< the snapshot (or XLSX/CSV file) to push
    std::string ShopsFile; ///< --shops, "" to look for shops.ini
    std::vector<std::string> Shops, Groups;
    PushOptions Options;
    /// --resume: the report of the push to go on with; File and the options come from it.
    std::string Resume;
    /// The report's lock, taken as the arguments are read: before the report
    /// or the snapshot is read, and held until the push ends.
    std::shared_ptr<ReportLock> Lock;
};

/// The usage lines of push.
std::string PushUsageText();

/// Reads `push ...` (args[0] is "push"); throws PushUsageError.
PushCommandLine ParsePushArguments(const std::vector<std::string>& args);

/// Whether a file is a push's report rather than an undo journal (its first
/// non-blank byte opens a JSON object).
bool IsPushReport(const std::string& path);

/// `revert R.json [--shop NAME]...`: every shop's (or each named shop's)
/// runs of the push reverted. Gives the exit status: 0 when every shop was
/// reverted with no row left, 1 otherwise.
int RunRevertReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

/// Pushes the loaded `snapshot` to the chosen shops: a line on `err` as each
/// shop ends, the summary on `out`. Gives the exit status: 0 when every shop
/// is done with nothing refused and no conflict, 1 otherwise. A shop or group
/// the shops file lacks throws ShopSelectionError.
int RunPushCommand(const PushCommandLine& cl, const TClientDataSet& snapshot, std::ostream& out,
                   std::ostream& err);

} // namespace tabwell
