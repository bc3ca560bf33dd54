// `tabwell push` to eight shops, each a database on the local Firebird server
// (localhost:) behind a relay of its own on 127.0.0.1 that delays each
// direction (a shop's link), against the same push to one shop alone.
//
//   push_bench [rows] [rounds] [delay_ms] [timeout_s] [dry_rows]
//       defaults: 20000 keyed rows, 3 rounds, 25 ms each way, a connect
//       timeout of 5 s for the unreachable shops, 20000 rows for the dry
//       runs. The machine this runs on may be slow and shared: a few
//       hundred rows finish in minutes.
//
// Each shop's table ITEMS holds every other key of the snapshot ("old"
// values): the push updates half the rows and inserts the other half. Each
// push is the `tabwell` program in a process of its own (so its peak memory
// is its own), the snapshot a .cds file, each shop a fresh copy of one
// database made once by isql-fb, copied off the clock. Per round, in turn:
//   single   one shop alone (a different shop each round);
//   all      the eight with --jobs 8 (target: <= 1.5 x single's median);
//   closed   the eight and a shop whose port is closed, --jobs 9;
//   silent   the eight and a shop that accepts the connection and never
//            answers, --jobs 9 (target for both: the push's extra time over
//            all's median no more than the shop's connect timeout);
//   buffers  a one-row snapshot to one shop and to all eight: their peak
//            memories' difference over seven is what each further shop
//            costs whatever the rows (connection, thread, buffers); and
//            the same of a 400-row snapshot (fewer when `rows` is), which
//            fills every buffer a shop's run keeps (two lookup statements
//            of 200 rows, write blocks of 80) and so costs what a shop
//            costs whatever the rows beyond them.
//   dry      --dry-run pushes of `dry_rows` rows to one shop and to all
//            eight: each shop still takes its copy of the rows it will
//            write and looks every key up, at a row count too large to
//            write through the links here.
// Memory target: all's peak RSS <= 1.2 x single's + 7 x that per-shop cost
// (and the same of the dry runs); printed with either per-shop cost.
// Round trips are the relays' counts (see tests/support/DelayRelay.h).
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "support/DelayRelay.h"
#include "support/Snapshot.h"

using namespace tabwell;
using namespace tabwell::bench;

namespace {

constexpr int kShops = 8;

std::string ServerPassword() {
    if (const char* p = std::getenv("ISC_PASSWORD"); p && *p) return p;
    std::ifstream f("/etc/firebird/3.0/SYSDBA.password");
    std::string line;
    std::regex re("^ISC_PASSWORD=\"?([^\"]*)\"?");
    std::smatch m;
    while (std::getline(f, line))
        if (std::regex_search(line, m, re)) return m[1];
    Die("no SYSDBA password for the local server (ISC_PASSWORD or /etc/firebird/3.0/SYSDBA.password)");
}

std::string Key(long i) {
    char id[16];
    std::snprintf(id, sizeof id, "K%07ld", i);
    return id;
}

// The shops' database, once per row count: every even key of 1..rows with "old" values.
fs::path EnsureMaster(const fs::path& dir, long rows) {
    fs::path db = dir / ("push_master_" + std::to_string(rows) + ".fdb");
    if (fs::exists(db)) return db;
    fs::path work = dir / "push_master_work.fdb";
    std::error_code ec;
    fs::remove(work, ec);
    WriteText(
        dir / "push_master.sql",
        "CREATE DATABASE '" + work.string() +
            "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8;\n"
            "CREATE TABLE ITEMS (ID VARCHAR(12) NOT NULL PRIMARY KEY, NAME VARCHAR(20), PRICE INTEGER);\n"
            "COMMIT;\nSET TERM ^ ;\nEXECUTE BLOCK AS DECLARE i INTEGER = 2; BEGIN\n"
            "  WHILE (i <= " +
            std::to_string(rows) +
            ") DO BEGIN\n"
            "    INSERT INTO ITEMS VALUES ('K' || LPAD(:i, 7, '0'), 'old', 0); i = i + 2;\n"
            "  END\nEND^\nSET TERM ; ^\nCOMMIT;\n");
    RunIsql(dir / "push_master.sql");
    fs::rename(work, db);
    return db;
}

void WriteSnapshot(const fs::path& file, long rows) {
    std::vector<std::vector<Variant>> data;
    data.reserve(rows);
    for (long i = 1; i <= rows; ++i)
        data.push_back({Variant::FromString(Key(i)), Variant::FromString("n" + std::to_string(i)),
                        Variant::FromInteger(i * 10)});
    TClientDataSet ds("ClientDataSet2");
    test::FillTable(ds,
                    {test::Def("ID", FieldType::String, 12), test::Def("NAME", FieldType::String, 20),
                     test::Def("PRICE", FieldType::Integer)},
                    data);
    ds.SaveToFile(file.string());
}

// A 127.0.0.1 port nobody listens on: bound, then closed again.
int ClosedPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        Die("cannot bind a port on 127.0.0.1");
    ::close(s);
    return ntohs(a.sin_port);
}

// A 127.0.0.1 port that takes connections (the kernel completes them) and
// never reads or answers: a server that hangs.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            Die("cannot listen on 127.0.0.1");
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1, port_ = 0;
};

struct PushRun {
    double wall = 0;
    long rssKiB = 0;
    int status = 0;
    std::string report;
};

// Runs `tabwell push` in a process of its own; its wall time and peak RSS.
// A push still running after `limit` seconds is ended and dies here.
PushRun RunPushProcess(std::vector<std::string> args, const fs::path& log, double limit, bool dryRun) {
    if (dryRun) args.push_back("--dry-run");
    std::vector<char*> argv;
    const std::string program = (fs::path(TABWELL_BINARY_DIR) / "tabwell").string();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) Die("cannot fork");
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    PushRun r;
    int status = 0;
    rusage u{};
    for (;;) {
        pid_t w = ::wait4(pid, &status, WNOHANG, &u);
        if (w == pid) break;
        if (Seconds(Clock::now() - t0) > limit) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &u);
            Die("the push ran past " + std::to_string(static_cast<int>(limit)) + " s: see " + log.string());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    r.wall = Seconds(Clock::now() - t0);
    r.rssKiB = u.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct ShopFigures {
    std::string state;
    long inserted = 0, updated = 0;
    double seconds = 0;
};

// Each shop's state, counts and seconds from the push's report.
std::map<std::string, ShopFigures> ReportShops(const std::string& json) {
    std::map<std::string, ShopFigures> shops;
    std::regex re("\\{\"shop\": \"([^\"]+)\", \"state\": \"([a-z]+)\", \"inserted\": ([0-9]+), "
                  "\"updated\": ([0-9]+),[^}]*?\"seconds\": ([0-9.]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        shops[m[1]] = {m[2], std::atol(m[3].str().c_str()), std::atol(m[4].str().c_str()),
                       std::atof(m[5].str().c_str())};
    }
    return shops;
}

} // namespace

int main(int argc, char** argv) {
    const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int delayMs = argc > 3 ? std::atoi(argv[3]) : 25;
    const int timeout = argc > 4 ? std::atoi(argv[4]) : 5;
    const long dryRows = argc > 5 ? std::atol(argv[5]) : 20000;
    if (rows < 2 || rounds <= 0 || delayMs < 0 || timeout <= 0 || dryRows < 2) {
        std::fprintf(stderr, "usage: push_bench [rows] [rounds] [delay_ms] [timeout_s] [dry_rows]\n");
        return 2;
    }
    if (!fs::exists(fs::path(TABWELL_BINARY_DIR) / "tabwell"))
        Die("build the tabwell program first (cmake --build <dir> --target tabwell)");
    const std::string password = ServerPassword();
    const fs::path dir = DataDir() / "push";
    fs::create_directories(dir);
    // The server's own user opens the shops' files.
    fs::permissions(dir, fs::perms::all);
    const fs::path master = EnsureMaster(dir, rows), dryMaster = EnsureMaster(dir, dryRows);
    const fs::path snapshot = dir / "items.cds", oneRow = dir / "one.cds", drySnapshot = dir / "dry.cds",
                   buffersSnapshot = dir / "buffers.cds";
    const long bufferRows = std::min<long>(rows, 400);
    WriteSnapshot(buffersSnapshot, bufferRows);
    WriteSnapshot(snapshot, rows);
    WriteSnapshot(oneRow, 1);
    WriteSnapshot(drySnapshot, dryRows);
    const std::string journals = (dir / "xdg").string();
    setenv("XDG_DATA_HOME", journals.c_str(), 1);
    setenv("TABWELL_DRIVER_FILE", (fs::path(TABWELL_BINARY_DIR) / "dbxdrivers.ini").c_str(), 1);
    setenv("TABWELL_CONNECTION_FILE", (dir / "no-connections.ini").c_str(), 1);

    std::vector<std::unique_ptr<test::DelayRelay>> relays;
    for (int s = 0; s < kShops; ++s)
        relays.push_back(std::make_unique<test::DelayRelay>(3050, std::chrono::milliseconds(delayMs)));
    SilentPort silent;
    std::printf("push: %ld keyed rows (half updates) to %d shops on the local server, each behind its own "
                "relay, %d ms each way; unreachable shops' connect timeout %d s; %d rounds\n",
                rows, kShops, delayMs, timeout, rounds);

    auto shopName = [](int s) { return "shop" + std::to_string(s + 1); };
    // A shops file naming `shops` (fresh copies of the master) and, when
    // given, one unreachable shop first; the databases are fresh copies.
    auto prepare = [&](const std::vector<int>& shops, const std::string& unreachable, int port,
                       const fs::path& from = {}) {
        std::string ini = "[*]\nUser_Name=SYSDBA\nPassword=" + password + "\nServerCharSet=UTF8\n";
        if (!unreachable.empty())
            ini += "[" + unreachable + "]\nDatabase=127.0.0.1/" + std::to_string(port) + ":" +
                   (dir / "nowhere.fdb").string() + "\nConnection Timeout=" + std::to_string(timeout) + "\n";
        for (int s : shops) {
            fs::path db = dir / (shopName(s) + ".fdb");
            fs::copy_file(from.empty() ? master : from, db, fs::copy_options::overwrite_existing);
            fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                    fs::perms::group_write | fs::perms::others_read |
                                    fs::perms::others_write);
            ini += "[" + shopName(s) + "]\nDatabase=127.0.0.1/" + std::to_string(relays[s]->Port()) + ":" +
                   db.string() + "\n";
        }
        fs::path file = dir / "shops.ini";
        WriteText(file, ini);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        for (auto& r : relays)
            r->ResetCounts();
        return file;
    };
    const double limit = 3600;
    auto push = [&](const fs::path& shopsFile, const fs::path& snap, int jobs, const std::string& side,
                    bool dryRun = false) {
        const fs::path report = dir / ("report-" + side + ".json");
        std::error_code ec;
        fs::remove(report, ec);
        // Each push starts with no journals: the shops are fresh copies, and
        // an earlier push's journal would make their rows conflicts.
        fs::remove_all(journals, ec);
        PushRun r = RunPushProcess({"push", snap.string(), "--table", "ITEMS", "--key", "ID",
                                    "--commit-every", "1000", "--shops", shopsFile.string(), "--jobs",
                                    std::to_string(jobs), "--report", report.string()},
                                   dir / ("push-" + side + ".log"), limit, dryRun);
        r.report = ReadText(report);
        return r;
    };
    // Every pushed shop done with every row written (half inserted, half updated).
    // (A dry run's to insert and to update are its report's.)
    auto check = [&](const PushRun& r, const std::vector<int>& shops, long n, const std::string& side) {
        auto figures = ReportShops(r.report);
        for (int s : shops) {
            auto it = figures.find(shopName(s));
            if (it == figures.end() || it->second.state != "done" || it->second.inserted != (n + 1) / 2 ||
                it->second.updated != n / 2)
                Die(side + ": " + shopName(s) + " was not pushed whole: see " +
                    (dir / ("push-" + side + ".log")).string());
        }
        return figures;
    };
    long trips = 0; // a single shop's round trips
    std::vector<double> single, all, closed, silentWall, silentOwn, closedOwn, rssSingle, rssAll, rssOne,
        rssOneAll, rssBuffers, rssBuffersAll, perShopAll, rssDry, rssDryAll, dry, dryAll;
    std::vector<int> everyShop;
    for (int s = 0; s < kShops; ++s)
        everyShop.push_back(s);
    for (int round = 0; round < rounds; ++round) {
        const int alone = round % kShops;
        PushRun r = push(prepare({alone}, "", 0), snapshot, kShops, "single");
        if (r.status != 0) Die("the single push failed: see " + (dir / "push-single.log").string());
        check(r, {alone}, rows, "single");
        single.push_back(r.wall);
        rssSingle.push_back(double(r.rssKiB));
        trips = relays[alone]->RoundTrips();

        r = push(prepare(everyShop, "", 0), snapshot, kShops, "all");
        if (r.status != 0) Die("the push to all failed: see " + (dir / "push-all.log").string());
        auto f = check(r, everyShop, rows, "all");
        all.push_back(r.wall);
        rssAll.push_back(double(r.rssKiB));
        double slowest = 0;
        for (const auto& [name, fig] : f)
            slowest = std::max(slowest, fig.seconds);
        perShopAll.push_back(slowest);

        r = push(prepare(everyShop, "closed", ClosedPort()), snapshot, kShops + 1, "closed");
        f = check(r, everyShop, rows, "closed");
        if (f["closed"].state != "unreachable") Die("the closed shop was " + f["closed"].state);
        closed.push_back(r.wall);
        closedOwn.push_back(f["closed"].seconds);

        r = push(prepare(everyShop, "silent", silent.Port()), snapshot, kShops + 1, "silent");
        f = check(r, everyShop, rows, "silent");
        if (f["silent"].state != "unreachable") Die("the silent shop was " + f["silent"].state);
        silentWall.push_back(r.wall);
        silentOwn.push_back(f["silent"].seconds);

        r = push(prepare({alone}, "", 0), oneRow, kShops, "one");
        check(r, {alone}, 1, "one");
        rssOne.push_back(double(r.rssKiB));
        r = push(prepare(everyShop, "", 0), oneRow, kShops, "oneall");
        check(r, everyShop, 1, "oneall");
        rssOneAll.push_back(double(r.rssKiB));
        r = push(prepare({alone}, "", 0), buffersSnapshot, kShops, "buffers");
        check(r, {alone}, bufferRows, "buffers");
        rssBuffers.push_back(double(r.rssKiB));
        r = push(prepare(everyShop, "", 0), buffersSnapshot, kShops, "buffersall");
        check(r, everyShop, bufferRows, "buffersall");
        rssBuffersAll.push_back(double(r.rssKiB));

        r = push(prepare({alone}, "", 0, dryMaster), drySnapshot, kShops, "dry", true);
        check(r, {alone}, dryRows, "dry");
        rssDry.push_back(double(r.rssKiB));
        dry.push_back(r.wall);
        r = push(prepare(everyShop, "", 0, dryMaster), drySnapshot, kShops, "dryall", true);
        check(r, everyShop, dryRows, "dryall");
        rssDryAll.push_back(double(r.rssKiB));
        dryAll.push_back(r.wall);
        std::printf("round %d: single %.2f s, all %.2f s, +closed %.2f s, +silent %.2f s\n", round + 1,
                    single.back(), all.back(), closed.back(), silentWall.back());
        std::fflush(stdout);
    }
    for (int s = 0; s < kShops; ++s)
        std::filesystem::remove(dir / (shopName(s) + ".fdb"));

    auto line = [](const char* name, const std::vector<double>& v, const char* unit) {
        Stats st = Summarise(v);
        std::printf("%-44s %10.2f %10.2f %10.2f %s\n", name, st.median, st.min, st.max, unit);
        return st.median;
    };
    std::printf("%-44s %10s %10s %10s\n", "side", "median", "min", "max");
    const double mSingle = line("one shop alone", single, "s");
    const double mAll = line("eight shops, --jobs 8", all, "s");
    line("  its slowest shop's own seconds", perShopAll, "s");
    const double mClosed = line("eight + a closed port, --jobs 9", closed, "s");
    line("  the closed shop's own seconds", closedOwn, "s");
    const double mSilent = line("eight + a silent server, --jobs 9", silentWall, "s");
    line("  the silent shop's own seconds", silentOwn, "s");
    const double kSingle = line("peak RSS, one shop alone", rssSingle, "KiB");
    const double kAll = line("peak RSS, eight shops", rssAll, "KiB");
    const double kOne = line("peak RSS, one row to one shop", rssOne, "KiB");
    const double kOneAll = line("peak RSS, one row to eight shops", rssOneAll, "KiB");
    const double kBuffers = line("peak RSS, buffers' rows to one shop", rssBuffers, "KiB");
    const double kBuffersAll = line("peak RSS, buffers' rows to eight shops", rssBuffersAll, "KiB");
    const double mDry = line("dry run, one shop alone", dry, "s");
    const double mDryAll = line("dry run, eight shops", dryAll, "s");
    const double kDry = line("peak RSS, dry run, one shop", rssDry, "KiB");
    const double kDryAll = line("peak RSS, dry run, eight shops", rssDryAll, "KiB");
    const double perShop = std::max(0.0, (kOneAll - kOne) / (kShops - 1));
    std::printf("round trips of one shop's push: %ld (%.3f a row)\n", trips, double(trips) / double(rows));
    std::printf("eight shops / one alone: x %.2f (target <= 1.5)\n", mAll / mSingle);
    std::printf("closed port: extra %.2f s against a %d s timeout\n", mClosed - mAll, timeout);
    std::printf("silent server: extra %.2f s against a %d s timeout\n", mSilent - mAll, timeout);
    std::printf("per-shop cost %.0f KiB; eight shops' peak / (one shop's + 7 x per-shop): x %.2f "
                "(target <= 1.2; the bound 1.2 x one shop's + 7 x per-shop is %.0f KiB)\n",
                perShop, kAll / (kSingle + (kShops - 1) * perShop), 1.2 * kSingle + (kShops - 1) * perShop);
    std::printf("dry runs of %ld rows: eight / one x %.2f; peak x %.2f of one shop's + 7 x per-shop "
                "(target <= 1.2)\n",
                dryRows, mDryAll / mDry, kDryAll / (kDry + (kShops - 1) * perShop));
    const double perShopBuffers = std::max(0.0, (kBuffersAll - kBuffers) / (kShops - 1));
    std::printf("per-shop cost with every buffer filled (%ld rows) %.0f KiB; eight shops' peak x %.2f of one "
                "shop's + 7 x that; dry runs x %.2f (target <= 1.2)\n",
                bufferRows, perShopBuffers, kAll / (kSingle + (kShops - 1) * perShopBuffers),
                kDryAll / (kDry + (kShops - 1) * perShopBuffers));
    return 0;
}
