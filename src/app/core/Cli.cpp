/*
 * Runs one command line: picks the command, checks its arguments, carries it out on a fresh set of
 * components and turns the outcome into an exit status. Run first strips the CSV options, then
 * each branch validates its arguments and hands the work to shared command functions, which ask
 * for file names and confirmations through a Prompts object filled from the arguments. Result rows
 * go to the output stream as CSV, while messages, questions and progress go to the error stream,
 * so piped output holds data only. Misuse travels as a UsageError and ends in status 2; other
 * standard exceptions end in status 1.
 */
#include "app/core/Cli.h"

#include <cstdlib>
#include <ostream>
#include <string_view>
#include <unistd.h>

#include "app/core/Commands.h"
#include "base/Errors.h"
#include "base/SettingsFiles.h"
#include "base/TabwellConfig.h"
#include "firebird/Components.h"
#include "firebird/SQLConnection.h"
#include "shops/PushCommand.h"
#include "sync/core/SyncRun.h"

namespace tabwell {

// The push part comes from PushUsageText as a std::string, which is what lets the literal blocks
// before and after it be joined with +. Help prints this text on the output stream, usage errors
// on the error stream.
std::string UsageText() {
    return "usage: tabwell [command]\n"
           "  (no command)                 start the window\n"
           "  query SQL                    run SQL and print its rows as CSV\n"
           "  export SQL FILE              run SQL and save the rows to a snapshot file\n"
           "  import FILE                  load a snapshot, XLSX or CSV file and print its rows\n"
           "                               as CSV (a null as nothing, an empty text as \"\")\n"
           "  sync FILE --table T [--key K]... [--no-compare] [--yes]\n"
           "       [--dry-run] [--rejects FILE] [--undo FILE] [--commit-every N]\n"
           "                               write a snapshot into table T, matching rows on\n"
           "                               1 to 3 key fields, or inserting every row\n"
           "  revert UNDOFILE              put a table back as it was before a sync --undo\n"
           "  revert R.json [--shop NAME]... undo a push on every shop of its report (or those named)\n" +
           PushUsageText() +
           "  xls (--sql SQL | --snapshot FILE) OUT\n"
           "                               write the rows to an XLS worksheet, or to an\n"
           "                               XLSX workbook with typed cells when OUT ends in .xlsx\n"
           "  discount FILE                update PRODUCT's monthly discounts from a snapshot\n"
           "  FILE may be a snapshot, an XLSX workbook (first worksheet) or a CSV file\n"
           "  (names ending in .xlsx or .csv); the first row names the fields.\n"
           "  --encoding NAME              the character set of a CSV file that is not UTF-8\n"
           "  --separator C                what separates a CSV file's fields: \";\", tab, ...\n"
           "  --help                       show this text and the settings files\n"
           "  --version                    show the version and the Firebird client's\n"
           "exit status: 0 success, 1 error (message on stderr), 2 usage error\n";
}

namespace {

// Deliberately apart from std::exception as a type: handlers for std::exception do not catch it,
// so RunCommandLine can tell misuse (status 2, usage shown) from a failed command (status 1).
struct UsageError {
    std::string what;
};

/// Answers the dialogs from the command's arguments.
class CliPrompts : public Prompts {
public:
    CliPrompts(std::ostream& err, std::string file, bool yes)
        : err_(err), file_(std::move(file)), yes_(yes) {}
    // Saving and opening get the same answer, file_. A command that opens one file and saves
    // another must call SetFile in between, as xls does.
    std::optional<std::string> AskSaveFile(const std::string&) override { return file_; }
    std::optional<std::string> AskOpenFile(const std::string&) override { return file_; }
    void ShowMessage(const std::string& text) override { err_ << text << "\n"; }
    // Nobody is asked: the question is echoed with the answer already decided, so the error stream
    // records what was agreed to or declined.
    bool Confirm(const std::string& question) override {
        err_ << question << " " << (yes_ ? "Yes" : "No") << "\n";
        return yes_;
    }
    void ShowError(const std::string& message) override { err_ << message << "\n"; }
    void SetFile(std::string f) { file_ = std::move(f); }

protected:
    // Protected rather than private because CliSyncPrompts writes a line break to it before a
    // message.
    std::ostream& err_;

private:
    std::string file_;
    bool yes_;
};

/// The run's progress on stderr when that is a terminal.
class CliSyncUi : public SyncUi {
public:
    CliSyncUi(std::ostream& err, bool tty) : err_(err), tty_(tty) {}
    void SetProgressMax(int max) override { max_ = max; }
    int ProgressPosition() const override { return pos_; }
    void SetProgressPosition(int pos) override {
        pos_ = pos;
        // The carriage return redraws the same terminal line, and drawing only at multiples of 100
        // and at the end keeps output small. With a maximum of 250 the line is redrawn at 100, 200
        // and 250. The position is stored even when nothing is drawn, since ProgressPosition
        // reports it.
        if (tty_ && (pos_ == max_ || pos_ % 100 == 0)) err_ << "\r" << pos_ << "/" << max_ << std::flush;
    }
    void SetMemoText(const std::string&) override {}
    void AppendMemoLine(const std::string&) override {}
    /// Whether a progress line may stand unfinished on the terminal.
    bool Shown() const { return tty_ && max_ > 0; }

private:
    std::ostream& err_;
    bool tty_;
    int max_ = 0, pos_ = 0;
};

/// The run's question, answered by --yes, and its closing message, on a line
/// of its own after the progress.
class CliSyncPrompts : public CliPrompts {
public:
    // No file name is given, so a file question would be answered with an empty name. The progress
    // object is held by reference and must outlive this one.
    CliSyncPrompts(std::ostream& err, bool yes, const CliSyncUi& progress)
        : CliPrompts(err, std::string(), yes), progress_(progress) {}
    void ShowMessage(const std::string& text) override {
        // Progress leaves the cursor on its unfinished line; without this break the message would
        // be glued to the counter, as in "250/250" followed by text.
        if (progress_.Shown()) err_ << "\n";
        CliPrompts::ShowMessage(text);
    }

private:
    const CliSyncUi& progress_;
};

// RFC 4180, with null and the empty text told apart as PostgreSQL's CSV
// does: a null is nothing between the separators, an empty text is "".
// Other values are quoted only when they hold a separator, a quote or a
// line break, so what is printed here loads back unchanged as a CSV file.
void WriteCsvField(std::string& out, std::string_view value, bool isNull) {
    if (isNull) return;
    // An empty value fails this test on purpose and falls through to the quoting below, which
    // yields "" and keeps it apart from a null. A value such as a"b also falls through and comes
    // out as "a""b".
    if (!value.empty() && value.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += value;
        return;
    }
    out += '"';
    for (char ch : value) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
}

// Walks the dataset with its own cursor, so the current row is moved and ends up past the last
// one. Lines end in CR LF, and the header is printed even when there are no rows.
void PrintCsv(TClientDataSet& ds, std::ostream& out) {
    int n = ds.FieldCount();
    std::string line;
    for (int i = 0; i < n; ++i) {
        if (i) line += ',';
        WriteCsvField(line, ds.Fields(i).FieldName(), false);
    }
    line += "\r\n";
    out << line;
    std::string text;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        line.clear();
        for (int i = 0; i < n; ++i) {
            if (i) line += ',';
            TField& f = ds.Fields(i);
            // AppendText adds to the string, so without clearing it a field would also carry the
            // text of the one before it.
            text.clear();
            bool isNull = f.IsNull();
            if (!isNull) f.AppendText(text);
            WriteCsvField(line, text, isNull);
        }
        line += "\r\n";
        out << line;
    }
}

/// Takes "--encoding NAME" and "--separator C" out of the arguments of a
/// command that reads a CSV file; any other command refuses them.
SheetOptions TakeEncoding(std::vector<std::string>& args) {
    // Starts from the defaults and is filled as options are found; when an option is repeated, the
    // last one wins. Scanning begins at 1 because args[0] is the command.
    SheetOptions o;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option != "--encoding" && option != "--separator") continue;
        const std::string& cmd = args[0];
        // For xls the options count only after "--snapshot FILE", hence the index above 2; with
        // --sql there is no CSV file to apply them to.
        bool reads = cmd == "import" || cmd == "sync" || cmd == "push" || cmd == "discount" ||
                     (cmd == "xls" && args.size() > 1 && args[1] == "--snapshot" && i > 2);
        if (!reads)
            throw UsageError{option + " applies to the CSV file of import, sync, discount or xls --snapshot"};
        if (option == "--separator") {
            // One character, or "tab" for the one a shell makes hard to type.
            const std::string v = i + 1 < args.size() ? args[i + 1] : std::string();
            // A zero character stands for "not usable" and covers a missing value, an empty one
            // and longer text. A non-ASCII character in UTF-8 takes several bytes and is refused
            // by its length; a lone high byte is refused by the 0x80 test.
            const char c = v == "tab" ? '\t' : v.size() == 1 ? v[0] : '\0';
            if (c == '\0' || c == '"' || c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x80)
                throw UsageError{"--separator needs one character (\";\", \",\", tab, ...) other than a "
                                 "double quote or a line break"};
            o.Separator = c;
        } else if (i + 1 >= args.size() || args[i + 1].empty()) {
            throw UsageError{"--encoding needs a character set name"};
        } else {
            o.Encoding = args[i + 1];
        }
        // Both checks above guarantee that a value follows the option, so removing two elements
        // stays within the vector.
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                   args.begin() + static_cast<std::ptrdiff_t>(i + 2));
        // The next argument has moved into this place, so the index steps back to meet it. For
        // import --encoding X f.csv, the removal at index 1 leaves f.csv there, and the loop looks
        // at 1 again. As i is at least 1, it cannot wrap below zero.
        --i;
    }
    return o;
}

// The count includes the command itself, so "query SQL" needs 2. Callers run it before indexing
// args, which makes the later args[1] to args[3] valid.
void Need(const std::vector<std::string>& args, size_t count) {
    if (args.size() != count) throw UsageError{"wrong number of arguments for " + args[0]};
}

/// A file name argument: an empty one would name a hidden file in the current folder.
const std::string& FileArgument(const std::string& name, const char* what) {
    if (name.empty()) throw UsageError{std::string(what) + " must not be empty"};
    return name;
}

/// "Wrote N rows to PATH" on stderr: what an export wrote, where.
void PrintWritten(std::ostream& err, const std::string& path, uint64_t records) {
    err << "Wrote " << records << (records == 1 ? " row" : " rows") << " to " << path << "\n";
}

// Takes its own copy of the arguments because TakeEncoding removes elements from it. Returns 0 or
// 1 for a command that ran and throws UsageError for a command line it cannot accept.
int Run(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
    // Has to come first: the branches below count arguments and read them by position, which would
    // be off if the CSV options were still among them.
    const SheetOptions sheet = TakeEncoding(args);
    const std::string& cmd = args[0];
    TabwellComponents c;
    std::string lastSave, lastOpen;
    if (cmd == "query") {
        Need(args, 2);
        OpenCommand(c, args[1]);
        PrintCsv(c.ClientDataSet1, out);
        return 0;
    }
    if (cmd == "export") {
        Need(args, 3);
        // The name is checked before the query runs, so an empty one is reported without touching
        // the database.
        CliPrompts p(err, FileArgument(args[2], "FILE"), false);
        OpenCommand(c, args[1]);
        // The result is empty when no file was written, and then no "Wrote" line appears.
        if (auto path = ExportCommand(c, p, lastSave))
            PrintWritten(err, *path, static_cast<uint64_t>(c.ClientDataSet1.RecordCount()));
        return 0;
    }
    if (cmd == "import") {
        Need(args, 2);
        CliPrompts p(err, FileArgument(args[1], "FILE"), false);
        ImportCommand(c, p, lastOpen, sheet);
        PrintCsv(c.ClientDataSet2, out);
        return 0;
    }
    if (cmd == "discount") {
        Need(args, 2);
        CliPrompts p(err, FileArgument(args[1], "FILE"), false);
        ImportCommand(c, p, lastOpen, sheet);
        DiscountCommand(c);
        return 0;
    }
    if (cmd == "sync") {
        if (args.size() < 2) throw UsageError{"sync needs a snapshot file"};
        FileArgument(args[1], "FILE");
        SyncOptions o;
        bool yes = false, haveTable = false;
        std::vector<std::string> keys;
        for (size_t i = 2; i < args.size(); ++i) {
            // This reference stays on the option itself when ++i below moves on to its value,
            // which is why later lines can still compare and print a.
            const std::string& a = args[i];
            // An empty table or key name would end the run at once, silently.
            if ((a == "--table" || a == "--key") && i + 1 < args.size() && args[i + 1].empty())
                throw UsageError{a + " must not be empty"};
            if (a == "--table" && i + 1 < args.size()) {
                o.Table = args[++i];
                haveTable = true;
            } else if (a == "--key" && i + 1 < args.size()) {
                keys.push_back(args[++i]);
            } else if (a == "--no-compare") {
                o.NoCompare = true;
            } else if (a == "--yes") {
                yes = true;
            } else if (a == "--dry-run") {
                o.DryRun = true;
            } else if ((a == "--rejects" || a == "--undo") && i + 1 < args.size()) {
                std::string f = args[++i];
                if (f.empty()) throw UsageError{a + " needs a file name"};
                (a == "--rejects" ? o.RejectsFile : o.UndoFile) = f;
            } else if (a == "--commit-every" && i + 1 < args.size()) {
                const std::string& v = args[++i];
                // strtol leaves end at the first character it did not use, so "12x" is refused
                // because *end is 'x'. A number too large for long comes back as the largest or
                // smallest long and fails the range test.
                char* end = nullptr;
                long n = std::strtol(v.c_str(), &end, 10);
                if (v.empty() || *end || n < 1 || n > 1000000)
                    throw UsageError{"--commit-every needs a number of rows from 1"};
                o.CommitEvery = static_cast<int>(n);
            } else {
                throw UsageError{"unknown sync option '" + a + "'"};
            }
        }
        if (!haveTable) throw UsageError{"sync needs --table"};
        if (keys.size() > 3) throw UsageError{"sync takes at most three --key options"};
        if (keys.empty() && !o.NoCompare) throw UsageError{"sync needs --key or --no-compare"};
        if (keys.size() > 0) o.Key1 = keys[0];
        if (keys.size() > 1) o.Key2 = keys[1];
        if (keys.size() > 2) o.Key3 = keys[2];
        // The two flags exclude each other: two keys set DoubleKey, three set ThreeKey, and a
        // single key or none leaves both false.
        o.DoubleKey = keys.size() == 2;
        o.ThreeKey = keys.size() == 3;
        // These prompts serve the import alone and answer No to any question; the value of --yes
        // reaches only the prompts given to RunSync.
        CliPrompts p(err, args[1], false);
        ImportCommand(c, p, lastOpen, sheet);
        // Redirected error output gets no carriage-return counters. It is declared before asked,
        // which keeps a reference to it.
        CliSyncUi ui(err, isatty(STDERR_FILENO) == 1);
        CliSyncPrompts asked(err, yes, ui);
        SyncResult r = RunSync(c, o, ui, asked);
        if (o.DryRun) {
            out << DryRunReport(r, o.NoCompare);
            return 0;
        }
        if (o.NoCompare && !r.Reached) {
            // The confirmation was answered No: saying nothing would read as success.
            err << "nothing written: the destination table has rows; add --yes to insert every snapshot row "
                   "anyway\n";
            return 1;
        }
        // Refused rows make the status 1 even though the run completed, so a script can notice
        // them.
        return r.Refused > 0 ? 1 : 0;
    }
    if (cmd == "push") {
        PushCommandLine pl;
        // Push reports misuse with its own exception types; they are converted here so that they
        // too end in status 2 with the usage text. Left alone, they would not reach the UsageError
        // handler.
        try {
            pl = ParsePushArguments(args);
        } catch (const PushUsageError& e) {
            throw UsageError{e.what()};
        }
        CliPrompts p(err, pl.File, false);
        ImportCommand(c, p, lastOpen, sheet);
        try {
            return RunPushCommand(pl, c.ClientDataSet2, out, err);
        } catch (const ShopSelectionError& e) {
            throw UsageError{e.what()};
        }
    }
    // Must stand before the plain revert below, which takes any other file as an undo file.
    // Without a file name this test is false and the argument count there reports the mistake.
    if (cmd == "revert" && args.size() >= 2 && IsPushReport(args[1])) {
        try {
            return RunRevertReport(args, out, err);
        } catch (const PushUsageError& e) {
            throw UsageError{e.what()};
        } catch (const ShopSelectionError& e) {
            throw UsageError{e.what()};
        }
    }
    if (cmd == "revert") {
        Need(args, 2);
        if (args[1].empty()) throw UsageError{"revert needs an undo file"};
        RevertResult r = RevertSync(c, args[1]);
        err << RevertMessage(r) << "\n";
        return r.Refused > 0 ? 1 : 0;
    }
    if (cmd == "xls") {
        Need(args, 4);
        if (args[1] != "--sql" && args[1] != "--snapshot")
            throw UsageError{"xls needs --sql SQL or --snapshot FILE"};
        if (args[1] == "--snapshot") FileArgument(args[2], "FILE");
        FileArgument(args[3], "OUT");
        CliPrompts p(err, args[2], false);
        if (args[1] == "--sql")
            OpenCommand(c, args[2]);
        else
            ImportCommand(c, p, lastOpen, sheet);
        // The import, if there was one, has already used the snapshot name; from here the same
        // prompts answer with the output file. For --sql the earlier value was the statement, not
        // a file name.
        p.SetFile(args[3]);
        if (auto r = ExcelCommand(c, p, lastSave)) PrintWritten(err, r->Path, r->Records);
        return 0;
    }
    throw UsageError{"unknown command '" + cmd + "'"};
}

/// Which settings file a command would read, and where it was looked for.
void PrintSettingsFile(std::ostream& out, const char* what, const char* variable, const char* fileName) {
    SettingsFile f = FindSettingsFile(SettingsPlaces::OfProcess(variable), fileName);
    out << what << ": " << f.Path << (f.Found ? "" : " (not found)") << "\n  looked for";
    // An unset variable and an empty one are treated alike: the text then mentions that the
    // variable could name the file.
    if (const char* named = std::getenv(variable); !named || !*named)
        out << " where " << variable << " names it, else";
    out << " in this order:";
    for (const std::string& c : f.Candidates)
        out << "\n    " << c;
    out << "\n";
}

/// The program's version, then the client library's, loaded as a connect loads it.
int PrintVersion(std::ostream& out, std::ostream& err) {
    // Printed before the client library is tried, so the program's version appears even if loading
    // the library fails and the status is 1.
    out << "tabwell " << TABWELL_VERSION << "\n";
    TSQLConnection connection;
    std::string client;
    try {
        client = connection.ClientVersion();
    } catch (const std::exception& e) {
        err << "Firebird client: " << e.what() << "\n";
        return 1;
    }
    out << "Firebird client " << client << "\n";
    return 0;
}

} // namespace

// Entry point for a command line without the program name: args[0] is the command. Help and
// version are answered before Run, so they work without its components being created.
int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << UsageText();
        return 2;
    }
    if (args[0] == "--help" || args[0] == "-h") {
        out << UsageText();
        PrintSettingsFile(out, "connections file", "TABWELL_CONNECTION_FILE", "dbxconnections.ini");
        PrintSettingsFile(out, "drivers file", "TABWELL_DRIVER_FILE", "dbxdrivers.ini");
        PrintSettingsFile(out, "shops file", kShopsFileVariable, kShopsFileName);
        return 0;
    }
    if (args[0] == "--version") return PrintVersion(out, err);
    try {
        return Run(args, out, err);
    } catch (const UsageError& u) {
        err << "tabwell: " << u.what << "\n" << UsageText();
        return 2;
    } catch (const std::exception& e) {
        err << ErrorBoxText(e.what()) << "\n";
        return 1;
    }
}

} // namespace tabwell
