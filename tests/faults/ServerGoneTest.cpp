// The server goes away in the middle of a keyed run: the run stops with the
// connection's error, every row applied before is in the table, no row is
// half-written, and once the server is back running again gives the table an
// uninterrupted run gives.
//
// Each test runs a Firebird server of its own (its own configuration root,
// port, lock folder and security database), kills that process by the pid it
// started it with and starts it again: the machine's server and whoever else
// uses it are never touched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/Errors.h"
#include "faults/FaultSupport.h"
#include "firebird/FbSession.h"
#include "support/CaseName.h"
#include "support/Snapshot.h"
#include "support/TestSupport.h"
#include "sync/core/Journal.h"

extern char** environ;

using namespace tabwell;
using namespace tabwell::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* kServerProgram = "/usr/sbin/firebird";
const char* kInstalledRoot = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

bool PortOpen(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return open;
}

/// A loopback port nobody listens on now (the kernel's pick).
int FreePort() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

/// A SuperServer of the test's own, run as the test's user: the installed
/// program pointed (FIREBIRD, FIREBIRD_LOCK) at a root folder holding its own
/// firebird.conf (a free loopback port; a security database made here with a
/// SYSDBA password of its own, never the machine's) and lock files. It is a child
/// of the test, ended by its pid, and dies with the test's process too.
class OwnServer {
public:
    OwnServer() : password_("gone" + std::to_string(::getpid())) {
        lock_ = root_.file("lock");
        fs::create_directory(lock_);
        fs::create_symlink(fs::path(kInstalledRoot) / "firebird.msg", root_.path() / "firebird.msg");
        WriteFile(root_.file("plugins.conf"), ReadFile(std::string(kInstalledRoot) + "/plugins.conf"));
        WriteFile(root_.file("databases.conf"), "security.db = " + root_.file("security3.fdb") + "\n");
        writeConfig();
        // The security database through the embedded engine under the same
        // root. Users go to the security database firebird.conf names, the
        // machine's own without that line; CREATE USER (not CREATE OR ALTER)
        // could not change a password there even then.
        const std::string env = "FIREBIRD='" + root_.path().string() + "' FIREBIRD_LOCK='" + lock_ + "' ";
        int rc = 0;
        std::string out = CommandOutput("echo \"CREATE DATABASE '" + root_.file("security3.fdb") +
                                            "' USER SYSDBA;\" | " + env + "isql-fb -q 2>&1",
                                        &rc);
        if (rc == 0)
            out += CommandOutput("echo \"CREATE USER SYSDBA PASSWORD '" + password_ +
                                     "' USING PLUGIN Srp; COMMIT;\" | " + env +
                                     "isql-fb -q -b -user SYSDBA security.db 2>&1",
                                 &rc);
        if (rc != 0) error_ = "cannot make the own server's security database: " + out;
    }

    ~OwnServer() { Kill(); }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    /// Starts the server (on the port of its first start when it ran before)
    /// and waits until it accepts connections; "" or what went wrong.
    std::string Start() {
        if (!error_.empty()) return error_;
        if (pid_ > 0) return "the own server already runs";
        // Again after a kill: on the port the connection file names.
        if (port_ != 0) return spawn();
        // A port picked free may be taken before the server binds it: the
        // server ends at once then, and another port is tried.
        std::string why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreePort();
            writeConfig();
            why = spawn();
            if (why.empty()) return {};
        }
        return why;
    }

    /// Ends the server at once, as a crash or a pulled plug would, and waits
    /// until the process is gone.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    bool Running() const { return pid_ > 0; }
    int Port() const { return port_; }
    const std::string& Password() const { return password_; }
    /// The connection string of `file` through this server.
    std::string Database(const std::string& file) const {
        return "127.0.0.1/" + std::to_string(port_) + ":" + file;
    }

private:
    void writeConfig() {
        WriteFile(root_.file("firebird.conf"), "SecurityDatabase = " + root_.file("security3.fdb") +
                                                   "\nRemoteServicePort = " + std::to_string(port_) +
                                                   "\nRemoteBindAddress = 127.0.0.1\nUdfAccess = None\n");
    }

    std::string spawn() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("FIREBIRD", 0) != 0) env.emplace_back(*e);
        env.push_back("FIREBIRD=" + root_.path().string());
        env.push_back("FIREBIRD_LOCK=" + lock_);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string log = root_.file("server.log");
        char* argv[] = {const_cast<char*>(kServerProgram), nullptr};
        const pid_t parent = ::getpid();

        pid_t pid = ::fork();
        if (pid < 0) return std::string("fork: ") + std::strerror(errno);
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            // The test's own files and sockets stay the test's.
            ::close_range(3, ~0U, 0);
            ::execve(kServerProgram, argv, envp.data());
            ::_exit(127);
        }
        pid_ = pid;
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "the own server ended at start (status " + std::to_string(status) +
                       "): " + ReadFile(log);
            }
            if (PortOpen(port_)) return {};
            std::this_thread::sleep_for(50ms);
        }
        Kill();
        return "the own server did not accept connections on port " + std::to_string(port_) + " within 30 s";
    }

    TempDir root_;
    std::string lock_;
    std::string password_;
    std::string error_;
    int port_ = 0;
    pid_t pid_ = -1;
};

std::string Gfix(const std::string& args, const OwnServer& server, const std::string& db) {
    std::string cmd = "gfix " + args + " -user SYSDBA -password '" + server.Password() + "' '" +
                      server.Database(db) + "' 2>&1";
    int rc = 0;
    const std::string out = test::CommandOutput(cmd, &rc);
    return rc == 0 ? "" : "gfix " + args + " failed: " + out;
}

enum class Fault { KillBetweenRows, KillInsideApply, ShutDownInsideApply };

struct ServerGoneCase {
    const char* name;
    Fault fault;
    bool undo = false; // the run keeps a journal
};

class ServerGoneTest : public testing::TestWithParam<ServerGoneCase> {
protected:
    void SetUp() override {
        if (!fs::exists(kServerProgram)) GTEST_SKIP() << "the Firebird server is not installed";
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
        // Made through the embedded engine before the server opens the file.
        server_ = std::make_unique<OwnServer>();
        const std::string started = server_->Start();
        ASSERT_EQ(started, "");
        WriteConnectionFile(dir_, server_->Database(db_),
                            {"Password=" + server_->Password(), "WaitOnLocks=True"});
    }

    TempDir dir_;
    std::string db_;
    std::unique_ptr<OwnServer> server_;
};

TEST_P(ServerGoneTest, RunStopsKeepsEveryEarlierRowAndRunsAgainToTheSameTable) {
    constexpr int kRows = 6, kFailAt = 4; // R4 is an update
    TabwellComponents c;
    std::vector<std::vector<Variant>> rows;
    for (int i = 1; i <= kRows; ++i)
        rows.push_back({S("R" + std::to_string(i)), S("new " + std::to_string(i)), I(10 * i)});
    FillDestSnapshot(c.ClientDataSet2, rows);
    SyncOptions o = DestRun();
    if (GetParam().undo) o.UndoFile = dir_.file("gone.undo");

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
            server_->Kill();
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
                server_->Kill();
            } else {
                std::string out = Gfix("-shut full -force 0", *server_, db_);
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
        std::string out = Gfix("-online normal", *server_, db_);
        ASSERT_TRUE(out.empty()) << out;
    } else {
        EXPECT_FALSE(server_->Running());
        const std::string started = server_->Start();
        ASSERT_EQ(started, "");
    }
    // Rows before kFailAt are written with their audit lines; from kFailAt on
    // nothing of the run is in the database.
    EXPECT_EQ(Rows("SELECT ID, NAME, QTY FROM DEST ORDER BY ID"),
              "R1,new 1,10;R2,new 2,20;R3,new 3,30;R4,old 4,4;R6,old 6,6;");
    EXPECT_EQ(Rows("SELECT ID, NAME FROM AUDIT ORDER BY ID"), "R1,new 1;R2,new 2;R3,new 3;");
    EXPECT_EQ(Rows("SELECT N FROM LOCKER"), "3;");
    if (GetParam().undo) {
        // The journal holds the committed rows, each as committed, and nothing of the row the fault struck.
        JournalContents j = ReadJournal(o.UndoFile);
        EXPECT_EQ(j.ChangeCount(), kFailAt - 1);
        for (const auto& b : j.Batches)
            EXPECT_EQ(b.State, JournalBatch::State::Committed);
        o.UndoFile = dir_.file("again.undo");
    }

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
                    ServerGoneCase{"database_shut_down_inside_an_apply", Fault::ShutDownInsideApply},
                    ServerGoneCase{"journalled_server_killed_between_rows", Fault::KillBetweenRows, true},
                    ServerGoneCase{"journalled_server_killed_inside_an_apply", Fault::KillInsideApply, true}),
    tabwell::test::CaseName());

} // namespace
