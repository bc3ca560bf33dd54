// The server goes away in the middle of a keyed run: the run stops with the
// connection's error, every row applied before is in the table, no row is
// half-written, and once the server is back running again gives the table an
// uninterrupted run gives.
//
// These tests stop the local Firebird server (or shut their database down)
// and start it again; CTest keeps them apart from other server tests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/Errors.h"
#include "faults/FaultSupport.h"
#include "firebird/FbSession.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"

using namespace tabwell;
using namespace tabwell::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* kGuard = "/usr/sbin/fbguard";
const char* kServer = "/usr/sbin/firebird";

bool PortOpen() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3050);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return open;
}

/// Process ids whose program is `exe` (zombies have none and are not listed).
std::vector<pid_t> ProcessesOf(const std::string& exe) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code rc;
        if (fs::read_symlink(e.path() / "exe", rc).string() == exe) pids.push_back(std::stoi(name));
    }
    return pids;
}

/// Stops the server at once, as a crash or a pulled plug would: the guardian
/// first, so that it does not start the server again, then the server.
void KillServer() {
    for (const char* exe : {kGuard, kServer})
        for (pid_t p : ProcessesOf(exe))
            ::kill(p, SIGKILL);
    for (int i = 0; i < 200 && (!ProcessesOf(kServer).empty() || PortOpen()); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ProcessesOf(kServer).empty() && !PortOpen()) << "the server did not stop";
}

void StartServer() {
    std::string cmd = std::string(TABWELL_SOURCE_DIR) + "/scripts/start-server.sh >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "scripts/start-server.sh failed";
}

/// Whatever happens in a test, the server runs again at its end.
struct ServerRestorer {
    ~ServerRestorer() {
        if (!PortOpen()) StartServer();
    }
};

std::string Gfix(const std::string& args, const std::string& db, const std::string& password) {
    std::string cmd =
        "gfix " + args + " -user SYSDBA -password '" + password + "' 'localhost:" + db + "' 2>&1";
    int rc = 0;
    const std::string out = test::CommandOutput(cmd, &rc);
    return rc == 0 ? "" : "gfix " + args + " failed: " + out;
}

enum class Fault { KillBetweenRows, KillInsideApply, ShutDownInsideApply };

struct ServerGoneCase {
    const char* name;
    Fault fault;
};

class ServerGoneTest : public testing::TestWithParam<ServerGoneCase> {
protected:
    void SetUp() override {
        password_ = SysdbaPassword();
        if (password_.empty() || !fs::exists(kGuard)) GTEST_SKIP() << "the Firebird server is not installed";
        StartServer();
        db_ = dir_.file("gone.fdb");
        // Each write of DEST leaves a line in AUDIT in the same transaction and
        // then takes the lock on LOCKER's row: a row is half-written if one is
        // in the database without the other, and a held LOCKER row stops an
        // apply in the middle of its transaction.
        CreateDatabase(db_, R"(
CREATE TABLE DEST (ID VARCHAR(10) NOT NULL PRIMARY KEY, NAME VARCHAR(20), QTY INTEGER);
CREATE TABLE AUDIT (ID VARCHAR(10), NAME VARCHAR(20));
CREATE TABLE LOCKER (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER);
INSERT INTO LOCKER VALUES (1, 0);
INSERT INTO DEST VALUES ('R2', 'old 2', 2);
INSERT INTO DEST VALUES ('R4', 'old 4', 4);
INSERT INTO DEST VALUES ('R6', 'old 6', 6);
SET TERM ^ ;
CREATE TRIGGER DEST_AUDIT FOR DEST AFTER INSERT OR UPDATE AS BEGIN
  INSERT INTO AUDIT VALUES (NEW.ID, NEW.NAME);
  UPDATE LOCKER SET N = N + 1 WHERE ID = 1;
END^
SET TERM ; ^
)");
        // The server runs as its own user and must own the file it opens.
        if (passwd* fb = ::getpwnam("firebird")) (void)::chown(db_.c_str(), fb->pw_uid, fb->pw_gid);
        fs::permissions(db_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write);
        WriteConnectionFile(dir_, "localhost:" + db_, {"Password=" + password_, "WaitOnLocks=True"});
    }

    std::string password_;
    TempDir dir_;
    std::string db_;
};

TEST_P(ServerGoneTest, RunStopsKeepsEveryEarlierRowAndRunsAgainToTheSameTable) {
    ServerRestorer restorer;
    constexpr int kRows = 6, kFailAt = 4; // R4 is an update
    TabwellComponents c;
    std::vector<std::vector<Variant>> rows;
    for (int i = 1; i <= kRows; ++i)
        rows.push_back({S("R" + std::to_string(i)), S("new " + std::to_string(i)), I(10 * i)});
    FillDestSnapshot(c.ClientDataSet2, rows);
    SyncOptions o = DestRun();

    // A second user holds LOCKER's row from row kFailAt on, so that the apply
    // of that row waits inside its transaction until the fault strikes.
    std::unique_ptr<TabwellComponents> holder;
    std::unique_ptr<FbTransaction> held;
    std::thread fault;
    std::atomic<bool> runEnded{false};
    RecordingUi ui;
    const Fault kind = GetParam().fault;
    ui.onRow = [&](int row) {
        if (row != kFailAt) return;
        if (kind == Fault::KillBetweenRows) {
            KillServer();
            return;
        }
        holder = std::make_unique<TabwellComponents>();
        FbSession& s = holder->SQLConnection1.Session();
        held = std::make_unique<FbTransaction>(s.StartTransaction());
        FbStatement(s, held->get(), "UPDATE LOCKER SET N = N + 1 WHERE ID = 1").Execute(held->get());
        fault = std::thread([&, kind] {
            std::this_thread::sleep_for(1s);
            EXPECT_FALSE(runEnded) << "the apply did not wait for the held row";
            if (kind == Fault::KillInsideApply) {
                KillServer();
            } else {
                std::string out = Gfix("-shut full -force 0", db_, password_);
                EXPECT_TRUE(out.empty()) << out;
            }
        });
    };

    std::string error = "(the run went on)";
    try {
        RunSync(c, o, ui);
    } catch (const DatabaseError& e) {
        error = e.what();
    }
    runEnded = true;
    if (fault.joinable()) fault.join();
    held.reset();
    holder.reset();
    EXPECT_EQ(error.rfind("SQL Server Error: ", 0), 0u) << error;
    std::cerr << "the run stopped with: " << error << "\n";
    // It stops at the row the fault struck: a lost connection is no refusal
    // of that row after which the run could go on.
    EXPECT_EQ(ui.pos, kFailAt);

    if (kind == Fault::ShutDownInsideApply) {
        std::string out = Gfix("-online normal", db_, password_);
        ASSERT_TRUE(out.empty()) << out;
    } else {
        StartServer();
    }
    // Rows before kFailAt are written with their audit lines; from kFailAt on
    // nothing of the run is in the database.
    EXPECT_EQ(Rows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"),
              "R1,new 1,10;R2,new 2,20;R3,new 3,30;R4,old 4,4;R6,old 6,6;");
    EXPECT_EQ(Rows("SELECT ID, NAME FROM AUDIT ORDER BY ID"), "R1,new 1;R2,new 2;R3,new 3;");
    EXPECT_EQ(Rows("SELECT N FROM LOCKER"), "3;");

    // The operator presses "Begin" again in the same program: the connection
    // the server dropped must not stand in the way of a new one.
    ui.onRow = nullptr;
    ui.pos = 0;
    ui.messages.clear();
    SyncResult again;
    try {
        again = RunSync(c, o, ui);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "running again in the same program after the server came back failed: " << e.what();
        // Still show that a fresh start of the program completes the table.
        TabwellComponents fresh;
        FillTable(fresh.ClientDataSet2,
                  {Def("ID", FieldType::String, 10), Def("NAME", FieldType::String, 20),
                   Def("QTY", FieldType::Integer)},
                  rows);
        ui.messages.clear();
        again = RunSync(fresh, o, ui);
    }
    EXPECT_EQ(again.Written, kRows);
    EXPECT_EQ(ui.messages, std::vector<std::string>{"update success..!"});
    EXPECT_EQ(Rows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"),
              "R1,new 1,10;R2,new 2,20;R3,new 3,30;R4,new 4,40;R5,new 5,50;R6,new 6,60;");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ServerGoneTest,
    testing::Values(ServerGoneCase{"server_killed_between_rows", Fault::KillBetweenRows},
                    ServerGoneCase{"server_killed_inside_an_apply", Fault::KillInsideApply},
                    ServerGoneCase{"database_shut_down_inside_an_apply", Fault::ShutDownInsideApply}),
    tabwell::test::CaseName());

} // namespace
