// The window's synchronisation run (on its own thread, progress sent to the
// dialog) against the command line's run of the same snapshot into the same
// table, each on a fresh copy of the database.
//
//   window_bench [snapshot_rows] [runs] [--journal] [--only window|cli]
//
// Without --journal neither side keeps an undo journal, so the pair measures
// what the window adds to a run; with it the window keeps its journal and the
// command line is given --undo. The dialog's progress bar changes seen while
// the run works are counted: the window repaints during the run. --only runs
// one side alone, to be looked at under a profiler.
#include <QApplication>
#include <QEventLoop>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <unistd.h>

#include "BenchSupport.h"
#include "app/core/Cli.h"
#include "app/gui/FrmTabwell.h"
#include "snapshot/Snapshot.h"
#include "sync/gui/FrmUpdateSet.h"

using namespace tabwell;
using namespace tabwell::bench;

namespace {

const char* const kTable = "WINDOW_BENCH";
constexpr long kTableRows = 1000; // the snapshot's first rows update these; the rest are inserted

fs::path EnsureDatabase(const fs::path& dir) {
    fs::path db = dir / "window_bench.fdb";
    if (fs::exists(db)) return db;
    fs::path part = dir / "window_bench.part.fdb";
    std::error_code ec;
    fs::remove(part, ec);
    WriteText(dir / "window_bench.sql", "CREATE DATABASE '" + part.string() +
                                            "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n" +
                                            "CREATE TABLE " + kTable +
                                            R"( (PROD_ID VARCHAR(20) NOT NULL PRIMARY KEY,
  PROD_NAME VARCHAR(60), QTY INTEGER);
COMMIT;
SET TERM ^ ;
EXECUTE BLOCK AS DECLARE i INTEGER = 0;
BEGIN
  WHILE (i < )" + std::to_string(kTableRows) +
                                            R"() DO BEGIN
    INSERT INTO )" + kTable +
                                            R"( VALUES ('P' || LPAD(:i, 8, '0'), 'item ' || :i, :i);
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
)");
    RunIsql(dir / "window_bench.sql");
    fs::rename(part, db, ec);
    if (ec) Die("cannot rename " + part.string());
    return db;
}

void FreshCopy(const fs::path& master, const fs::path& work) {
    std::error_code ec;
    fs::copy_file(master, work, fs::copy_options::overwrite_existing, ec);
    if (ec) Die("cannot copy " + master.string());
    int fd = ::open(work.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) Die("cannot flush " + work.string());
    ::close(fd);
}

fs::path WriteSnapshot(const fs::path& dir, long rows) {
    std::vector<FieldDef> defs(3);
    defs[0].Name = "PROD_ID", defs[0].DataType = FieldType::String, defs[0].Size = 20;
    defs[1].Name = "PROD_NAME", defs[1].DataType = FieldType::String, defs[1].Size = 60;
    defs[2].Name = "QTY", defs[2].DataType = FieldType::Integer;
    RowStore store;
    RowEncoder enc(&defs);
    char id[16];
    for (long i = 0; i < rows; ++i) {
        std::snprintf(id, sizeof id, "P%08ld", i);
        enc.begin();
        enc.putBytes(0, id);
        enc.putBytes(1, "renamed " + std::to_string(i));
        enc.putInt32(2, static_cast<int32_t>(i * 3));
        store.append(enc.finish());
    }
    fs::path file = dir / ("window_bench_" + std::to_string(rows) + ".cds");
    SaveSnapshot(file.string(), defs, store);
    return file;
}

/// Answers nothing is asked of and records the closing message.
class Quiet : public Prompts {
public:
    std::optional<std::string> AskSaveFile(const std::string&) override { return std::nullopt; }
    std::optional<std::string> AskOpenFile(const std::string&) override { return std::nullopt; }
    void ShowMessage(const std::string& t) override { last = t; }
    bool Confirm(const std::string&) override { return true; }
    void ShowError(const std::string& m) override { last = "error: " + m; }
    std::string last;
};

struct WindowSample {
    Times times;
    int progressSeen;
    double guiCpu; // the GUI thread's part of times.cpu: the displays' cost
};

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

WindowSample WindowRun(const fs::path& snap, bool journal) {
    Quiet prompts;
    TFormUpdateSet* dialog = nullptr;
    struct Shown : UpdateSetPresenter {
        Quiet* p;
        TFormUpdateSet** d;
        TFormUpdateSet* Create() override { return new TFormUpdateSet(*p); }
        void Show(TFormUpdateSet& x) override {
            *d = &x;
            x.show();
        }
    } shown;
    shown.p = &prompts;
    shown.d = &dialog;
    auto form = std::make_unique<TFormTabwell>(&prompts, [&](TFormTabwell& w) { OpenUpdateSet(w, shown); });
    FormTabwell = form.get();
    form->show();
    form->ClientDataSet2.LoadFromFile(snap.string());
    form->SpeedButton4->click(); // connects and lists the tables, off the clock
    if (!dialog) Die("no dialog: " + prompts.last);
    std::unique_ptr<TFormUpdateSet> owned(dialog);
    dialog->KeepJournal = journal;
    dialog->ComboBox1->setEditText(kTable);
    dialog->ComboBox2->setEditText("PROD_ID");
    int seen = 0;
    QObject::connect(dialog->ProgressBar1, &QProgressBar::valueChanged, [&] {
        if (dialog->Running()) ++seen;
    });
    // The GUI thread waits in an event loop, as under the modal dialog: a loop
    // of processEvents(flags, ms) returns at once when nothing is pending and
    // would spin, taking a core from the run it measures.
    QEventLoop loop;
    QObject::connect(dialog, &TFormUpdateSet::RunEnded, &loop, &QEventLoop::quit);
    Stopwatch clock;
    const double gui = ThreadCpuSeconds();
    dialog->Button1->click();
    if (dialog->Running()) loop.exec();
    Times t = clock.elapsed();
    const double guiCpu = ThreadCpuSeconds() - gui;
    if (prompts.last != "update success..!") Die("the window's run ended with \"" + prompts.last + "\"");
    owned.reset();
    FormTabwell = nullptr;
    form.reset();
    return {t, seen, guiCpu};
}

Times CliRun(const fs::path& snap, const fs::path& dir, bool journal) {
    std::vector<std::string> args{"sync", snap.string(), "--table", kTable, "--key", "PROD_ID"};
    fs::path undo = dir / "window_bench_cli.undo";
    std::error_code ec;
    fs::remove(undo, ec);
    if (journal) args.insert(args.end(), {"--undo", undo.string()});
    std::ostringstream out, err;
    Stopwatch clock;
    int rc = RunCommandLine(args, out, err);
    Times t = clock.elapsed();
    if (rc != 0) Die("the command line's run failed: " + err.str());
    return t;
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bool journal = false;
    std::string only; // "window" or "cli": that side alone, for a profiler
    std::vector<long> nums;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--journal") == 0)
            journal = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else
            nums.push_back(std::atol(argv[i]));
    }
    long rows = nums.size() > 0 ? nums[0] : 20000;
    int runs = static_cast<int>(nums.size() > 1 ? nums[1] : 3);
    if (rows <= 0 || runs <= 0 || (!only.empty() && only != "window" && only != "cli")) {
        std::fprintf(stderr, "usage: window_bench [snapshot_rows] [runs] [--journal] [--only window|cli]\n");
        return 2;
    }
    QApplication app(argc, argv);
    try {
        fs::path dir = DataDir();
        fs::path master = EnsureDatabase(dir), work = dir / "window_bench_work.fdb";
        fs::path conn = dir / "window_bench_connections.ini";
        WriteText(conn, "[Larvex]\nDriverName=Interbase\nDatabase=" + work.string() +
                            "\nUser_Name=SYSDBA\nServerCharSet=UTF8\nSQLDialect=3\n");
        setenv("TABWELL_CONNECTION_FILE", conn.c_str(), 1);
        setenv("TABWELL_DRIVER_FILE", (fs::path(TABWELL_BINARY_DIR) / "dbxdrivers.ini").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir / "window_bench_data").c_str(), 1);
        fs::path snap = WriteSnapshot(dir, rows);
        std::printf("%ld snapshot rows (%ld updates, the rest inserts), keyed run, %d rounds, journal %s\n",
                    rows, std::min(rows, kTableRows), runs, journal ? "on" : "off");
        std::vector<double> window, cli, paired, windowCpu, cliCpu;
        for (int i = 0; i < runs; ++i) {
            // The order alternates, so that drift in the machine's load falls on both alike.
            WindowSample w{};
            Times c{};
            for (int side = 0; side < 2; ++side) {
                const bool windowSide = (side == 0) == (i % 2 == 0);
                if (!only.empty() && (only == "window") != windowSide) continue;
                FreshCopy(master, work);
                if (windowSide)
                    w = WindowRun(snap, journal);
                else
                    c = CliRun(snap, dir, journal);
            }
            if (!only.empty()) {
                const Times t = only == "window" ? w.times : c;
                std::printf("  round %d: %s %7.2f s, cpu %7.2f s", i + 1, only.c_str(), t.wall, t.cpu);
                if (only == "window")
                    std::printf(" (GUI thread %.2f s, %d progress changes)", w.guiCpu, w.progressSeen);
                std::printf("\n");
                continue;
            }
            window.push_back(w.times.wall);
            cli.push_back(c.wall);
            windowCpu.push_back(w.times.cpu);
            cliCpu.push_back(c.cpu);
            paired.push_back(w.times.wall / c.wall);
            std::printf(
                "  round %d: window %7.2f s, cpu %6.2f s (GUI thread %.2f s; %d progress changes seen "
                "during the run)   command line %7.2f s, cpu %6.2f s   x%.3f\n",
                i + 1, w.times.wall, w.times.cpu, w.guiCpu, w.progressSeen, c.wall, c.cpu,
                w.times.wall / c.wall);
            std::fflush(stdout);
        }
        if (!only.empty()) return 0;
        Stats w = Summarise(window), c = Summarise(cli), p = Summarise(paired);
        Stats wc = Summarise(windowCpu), cc = Summarise(cliCpu);
        std::printf("\n  window       median %7.2f s (min %.2f, max %.2f), cpu median %.2f s\n", w.median,
                    w.min, w.max, wc.median);
        std::printf("  command line median %7.2f s (min %.2f, max %.2f), cpu median %.2f s\n", c.median,
                    c.min, c.max, cc.median);
        std::printf("  ratio window / command line (medians) %.3f, of each round's pair: median %.3f  "
                    "(target <= 1.1)\n",
                    w.median / c.median, p.median);
    } catch (const std::exception& e) {
        Die(e.what());
    }
    return 0;
}
