#include "shops/PushCommand.h"

#include <cstdlib>

#include "base/Errors.h"

namespace tabwell {

namespace {

int Number(const std::string& option, const std::string& v, long max) {
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    if (v.empty() || *end || n < 1 || n > max) throw PushUsageError(option + " needs a number from 1");
    return static_cast<int>(n);
}

/// Says each shop's end as it comes, on a line (or a few) of its own.
class CliPushEvents : public PushEvents {
public:
    CliPushEvents(std::ostream& err, bool dryRun) : err_(err), dryRun_(dryRun) {}
    void ShopFinished(const ShopOutcome& s) override { err_ << ShopLine(s, dryRun_) << std::endl; }

private:
    std::ostream& err_;
    bool dryRun_;
};

} // namespace

std::string PushUsageText() {
    return "  push FILE --table T [--key K]... [--no-compare] [--shops FILE] [--shop NAME]...\n"
           "       [--group G]... [--jobs N] [--dry-run] [--commit-every N] [--report R.json]\n"
           "       [--yes] [--log FILE]\n"
           "                               write a snapshot into table T of every shop of the\n"
           "                               shops file (or those named), N shops at once\n";
}

PushCommandLine ParsePushArguments(const std::vector<std::string>& args) {
    PushCommandLine cl;
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) throw PushUsageError("push needs a snapshot file");
    if (args[1].empty()) throw PushUsageError("FILE must not be empty");
    cl.File = args[1];
    PushOptions& o = cl.Options;
    bool haveTable = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool valued = a == "--table" || a == "--key" || a == "--shops" || a == "--shop" ||
                            a == "--group" || a == "--jobs" || a == "--commit-every" || a == "--report" ||
                            a == "--log";
        if (valued) {
            if (i + 1 >= args.size()) throw PushUsageError(a + " needs a value");
            const std::string& v = args[++i];
            if (v.empty()) throw PushUsageError(a + " must not be empty");
            if (a == "--table") {
                o.Table = v;
                haveTable = true;
            } else if (a == "--key") {
                o.Keys.push_back(v);
            } else if (a == "--shops") {
                cl.ShopsFile = v;
            } else if (a == "--shop") {
                cl.Shops.push_back(v);
            } else if (a == "--group") {
                cl.Groups.push_back(v);
            } else if (a == "--jobs") {
                o.Jobs = Number(a, v, 256);
            } else if (a == "--commit-every") {
                o.CommitEvery = Number(a, v, 1000000);
            } else if (a == "--report") {
                o.ReportFile = v;
            } else {
                o.LogFile = v;
            }
        } else if (a == "--no-compare") {
            o.NoCompare = true;
        } else if (a == "--dry-run") {
            o.DryRun = true;
        } else if (a == "--yes") {
            o.Yes = true;
        } else {
            throw PushUsageError("unknown push option '" + a + "'");
        }
    }
    if (!haveTable) throw PushUsageError("push needs --table");
    if (o.Keys.size() > 3) throw PushUsageError("push takes at most three --key options");
    if (o.Keys.empty() && !o.NoCompare) throw PushUsageError("push needs --key or --no-compare");
    if (!o.Keys.empty() && o.NoCompare) throw PushUsageError("--no-compare takes no --key");
    return cl;
}

int RunPushCommand(const PushCommandLine& cl, const TClientDataSet& snapshot, std::ostream& out,
                   std::ostream& err) {
    SettingsFile found = FindShopsFile(cl.ShopsFile);
    if (!found.Found) throw TabwellError("Shops file '" + found.Path + "' not found");
    ShopsFile file = LoadShopsFile(found.Path);
    if (!file.Warning.empty()) err << "WARNING: " << file.Warning << "\n";
    std::vector<Shop> shops = SelectShops(file, cl.Shops, cl.Groups);
    if (snapshot.FieldDefs().empty()) throw TabwellError("the snapshot " + cl.File + " has no fields");
    PushSnapshot snap{cl.File, &snapshot.FieldDefs(), &snapshot.Rows()};
    PushReport report = NewPushReport(shops, snap, cl.Options, file.Path);
    CliPushEvents events(err, cl.Options.DryRun);
    report = RunPush(std::move(report), shops, snap, cl.Options, events);
    out << PushSummary(report);
    if (!cl.Options.ReportFile.empty()) err << "report: " << cl.Options.ReportFile << "\n";
    return AllClean(report) ? 0 : 1;
}

} // namespace tabwell
