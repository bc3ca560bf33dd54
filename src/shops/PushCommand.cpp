/*
 * Turns the arguments of the push command into a PushCommandLine, runs the push over the chosen
 * shops, and reverts a finished push from its report. Parsing comes first and already takes the
 * report's lock, which travels inside the command line so that it is still held when
 * RunPushCommand uses the report. Progress and warnings go to err, results to out, and the
 * returned status is 0 or 1. Wrong usage is thrown as PushUsageError.
 */
#include "shops/PushCommand.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "base/Errors.h"
#include "base/Strings.h"

namespace tabwell {

namespace {

// Accepts 1 to max. A rest such as the x of "12x" leaves end before the terminator and is refused;
// a number too large for long comes back as LONG_MAX and fails the max test. The callers' limits,
// 256 and 1000000, keep the cast to int exact.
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
    // endl flushes, so a shop's line shows as soon as it is done, even when err is a buffered
    // stream.
    void ShopFinished(const ShopOutcome& s) override { err_ << ShopLine(s, dryRun_) << std::endl; }

private:
    std::ostream& err_;
    bool dryRun_;
};

} // namespace

// Written by hand: an option added to ParsePushArguments or ParseResume has to be added here as
// well.
std::string PushUsageText() {
    return "  push FILE --table T [--key K]... [--no-compare] [--shops FILE] [--shop NAME]...\n"
           "       [--group G]... [--jobs N] [--dry-run] [--commit-every N] [--report R.json]\n"
           "       [--yes] [--force] [--log FILE]\n"
           "  push --resume R.json [--yes] [--jobs N] [--log FILE] [--shops FILE]\n"
           "                               write a snapshot into table T of every shop of the\n"
           "                               shops file (or those named), N shops at once;\n"
           "                               --resume goes on with the shops a report has not done\n";
}

namespace {

/// `push --resume R.json [--yes] [--jobs N] [--log FILE] [--shops FILE]`: the rest from the report.
PushCommandLine ParseResume(const std::vector<std::string>& args) {
    // Reads the command line first and the report second, so bad arguments are refused before the
    // report is locked.
    PushCommandLine cl;
    if (args.size() < 3 || args[2].empty()) throw PushUsageError("--resume needs a report file");
    cl.Resume = args[2];
    PushOptions& o = cl.Options;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--yes") {
            o.Yes = true;
        } else if ((a == "--jobs" || a == "--log" || a == "--shops") && i + 1 < args.size()) {
            // An option that lacks its value does not get here; it falls to the error below.
            const std::string& v = args[++i];
            if (v.empty()) throw PushUsageError(a + " must not be empty");
            if (a == "--jobs")
                o.Jobs = Number(a, v, 256);
            else
                (a == "--log" ? o.LogFile : cl.ShopsFile) = v;
        } else {
            throw PushUsageError("push --resume takes only --yes, --jobs, --log and --shops, not '" + a +
                                 "'");
        }
    }
    // Locked before reading, so that the values below do not come from a report another push is
    // changing. The shared pointer in cl keeps the lock for the run.
    cl.Lock = std::make_shared<ReportLock>(cl.Resume);
    PushReport r = ReadReport(cl.Resume);
    // What is written, and how, comes from the report, so the remaining shops are treated like
    // those already done; Yes, Jobs and LogFile are left to the command line.
    cl.File = r.File;
    o.Table = r.Table;
    o.Keys = r.Keys;
    o.NoCompare = r.NoCompare;
    o.DryRun = r.DryRun;
    o.Force = r.Force;
    o.CommitEvery = r.CommitEvery;
    o.ReportFile = cl.Resume;
    // A --shops given now wins over the file the report names.
    if (cl.ShopsFile.empty()) cl.ShopsFile = r.ShopsFile;
    return cl;
}

} // namespace

PushCommandLine ParsePushArguments(const std::vector<std::string>& args) {
    // Recognized as the first argument only; further on, --resume ends as an unknown option.
    if (args.size() >= 2 && args[1] == "--resume") return ParseResume(args);
    PushCommandLine cl;
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) throw PushUsageError("push needs a snapshot file");
    if (args[1].empty()) throw PushUsageError("FILE must not be empty");
    cl.File = args[1];
    PushOptions& o = cl.Options;
    bool haveTable = false;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Must agree with the chain below: its last branch takes whatever is left as the log file,
        // so an option added here without a branch would land there.
        const bool valued = a == "--table" || a == "--key" || a == "--shops" || a == "--shop" ||
                            a == "--group" || a == "--jobs" || a == "--commit-every" || a == "--report" ||
                            a == "--log";
        if (valued) {
            if (i + 1 >= args.size()) throw PushUsageError(a + " needs a value");
            // The next argument is taken as the value whatever it looks like. A repeated --key,
            // --shop or --group adds to its list; for the others the last one counts.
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
        } else if (a == "--force") {
            o.Force = true;
        } else {
            throw PushUsageError("unknown push option '" + a + "'");
        }
    }
    if (!haveTable) throw PushUsageError("push needs --table");
    // Together these checks leave two forms: one to three keys, or --no-compare without a key.
    if (o.Keys.size() > 3) throw PushUsageError("push takes at most three --key options");
    if (o.Keys.empty() && !o.NoCompare) throw PushUsageError("push needs --key or --no-compare");
    if (!o.Keys.empty() && o.NoCompare) throw PushUsageError("--no-compare takes no --key");
    // Comes last, so a command line refused above has taken no lock.
    if (!o.ReportFile.empty()) cl.Lock = std::make_shared<ReportLock>(o.ReportFile);
    return cl;
}

// Tells a report from other files by its first character that is not blank, which must be "{". The
// rest is not checked, and a file that is missing or blank gives false.
bool IsPushReport(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    char ch = 0;
    while (f.get(ch))
        if (ch != ' ' && ch != '\n' && ch != '\r' && ch != '\t') return ch == '{';
    return false;
}

// Reads args[1] unchecked, so the caller must have made sure that the path is there.
int RunRevertReport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const std::string& path = args[1];
    std::vector<std::string> names;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--shop" && i + 1 < args.size() && !args[i + 1].empty())
            names.push_back(args[++i]);
        else
            throw PushUsageError("revert of a push's report takes only --shop NAME, not '" + args[i] + "'");
    }
    // Held until the function returns, thus over the reading and every revert.
    ReportLock lock(path);
    PushReport report = ReadReport(path);
    SettingsFile found = FindShopsFile(report.ShopsFile);
    if (!found.Found) throw TabwellError("Shops file '" + found.Path + "' not found");
    ShopsFile file = LoadShopsFile(found.Path);
    if (!file.Warning.empty()) err << "WARNING: " << file.Warning << "\n";
    // Names are checked before the first shop is touched: one mistyped --shop stops the command
    // with nothing reverted.
    for (const std::string& n : names) {
        bool inReport = false;
        for (const ShopOutcome& s : report.Shops)
            inReport = inReport || SameText(s.Shop, n);
        if (!inReport) throw ShopSelectionError("no shop '" + n + "' in the report \"" + path + "\"");
    }
    int status = 0;
    for (const ShopOutcome& pushed : report.Shops) {
        bool chosen = names.empty();
        for (const std::string& n : names)
            chosen = chosen || SameText(pushed.Shop, n);
        if (!chosen) continue;
        // A shop gone from the shops file gets a message of its own, and the loop goes on with the
        // others.
        auto shop = std::find_if(file.Shops.begin(), file.Shops.end(),
                                 [&](const Shop& s) { return s.Name == pushed.Shop; });
        ShopRevert r;
        r.Shop = pushed.Shop;
        if (shop == file.Shops.end())
            r.Message = "shop " + pushed.Shop + " is not in the shops file " + found.Path;
        else
            r = RevertShop(*shop, pushed);
        // Indents the further lines of a message by two blanks: "a\r\nb\nc" becomes "a\n  b\nc",
        // then "a\n  b\n  c". The order matters, as the second loop run first would indent the
        // CRLF lines and the first would then add two more blanks.
        std::string text = r.Message;
        for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at))
            text.replace(at, 2, "\n  ");
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 3))
            if (text.compare(at + 1, 2, "  ") != 0) text.insert(at + 1, "  ");
        err << r.Shop << ": " << (r.Reverted ? "reverted" : "not reverted") << "\n  " << text << "\n";
        out << r.Shop << " " << (r.Reverted ? "reverted" : "failed") << " " << r.Restored << " restored, "
            << r.Deleted << " deleted, " << r.Left << " left\n";
        // One shop not reverted, or with rows left, makes the whole command return 1.
        if (!r.Reverted || r.Left > 0) status = 1;
    }
    return status;
}

int RunPushCommand(const PushCommandLine& cl, const TClientDataSet& snapshot, std::ostream& out,
                   std::ostream& err) {
    SettingsFile found = FindShopsFile(cl.ShopsFile);
    if (!found.Found) throw TabwellError("Shops file '" + found.Path + "' not found");
    ShopsFile file = LoadShopsFile(found.Path);
    if (!file.Warning.empty()) err << "WARNING: " << file.Warning << "\n";
    std::vector<Shop> shops = SelectShops(file, cl.Shops, cl.Groups);
    if (snapshot.FieldDefs().empty()) throw TabwellError("the snapshot " + cl.File + " has no fields");
    // Holds pointers into snapshot, which must stay alive and unchanged until RunPush returns.
    PushSnapshot snap{cl.File, &snapshot.FieldDefs(), &snapshot.Rows()};
    // Shares the lock taken while parsing; one is taken here if the command line names a report
    // but brings no lock.
    std::shared_ptr<ReportLock> lock = cl.Lock;
    if (!lock && !cl.Options.ReportFile.empty()) lock = std::make_shared<ReportLock>(cl.Options.ReportFile);
    PushReport report;
    if (!cl.Resume.empty()) {
        report = ReadReport(cl.Resume); // again, now that no other push can be changing it
        // Replaces the selection made above: which shops remain to be done is read from the
        // report.
        shops = SelectShops(file, {}, {});
    } else {
        // A report names the journals that undo its push: another push's is kept.
        if (!cl.Options.ReportFile.empty() && ::access(cl.Options.ReportFile.c_str(), F_OK) == 0)
            throw TabwellError("the report \"" + cl.Options.ReportFile +
                               "\" exists: go on with its push with --resume, or name another report");
        report = NewPushReport(shops, snap, cl.Options, file.Path);
    }
    CliPushEvents events(err, cl.Options.DryRun);
    report = RunPush(std::move(report), shops, snap, cl.Options, events);
    out << PushSummary(report);
    if (!cl.Options.ReportFile.empty()) err << "report: " << cl.Options.ReportFile << "\n";
    return AllClean(report) ? 0 : 1;
}

} // namespace tabwell
