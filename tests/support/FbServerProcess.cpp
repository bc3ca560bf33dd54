/*
 * Runs a private Firebird server as a child process, out of a throwaway folder under /tmp. The
 * constructor's order matters: the folder and its links come first, then the port and the
 * configuration naming it, then the security database made by isql-fb, and last the server, which
 * needs all of these. It then polls the port until a connection succeeds. The destructor stops and
 * reaps the child before it deletes the folder the child works in.
 */
#include "support/FbServerProcess.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tabwell::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "/usr/sbin/firebird";
constexpr const char* kInstalled = "/usr/lib/x86_64-linux-gnu/firebird/3.0";

sockaddr_in LoopbackPort(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port of 127.0.0.1 that nothing listens on now.
int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 has the kernel pick an unused port, which getsockname writes into a. The socket is
    // closed again before the return, so the port is not reserved for the server.
    sockaddr_in a = LoopbackPort(0);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// Tries a real connection and drops it at once without sending anything.
bool Accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = LoopbackPort(port);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The environment that makes the server programs use the root folder.
std::string RootEnv(const std::string& root) {
    // The trailing space lets the text stand directly before a command. The single quotes hold
    // because the root path comes from a fixed pattern that contains none.
    return "FIREBIRD='" + root + "' FIREBIRD_LOCK='" + root + "/lock' FIREBIRD_TMP='" + root + "/tmp' ";
}

} // namespace

bool FbServerProcess::Installed() {
    return ::access(kServer, X_OK) == 0 && fs::exists(fs::path(kInstalled) / "plugins");
}

FbServerProcess::FbServerProcess() {
    // An array rather than a pointer to a literal, since mkdtemp overwrites the X characters in
    // place.
    char pattern[] = "/tmp/tabwell-fbserver-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder for the server");
    root_ = pattern;
    fs::create_directories(root_ + "/lock");
    fs::create_directories(root_ + "/tmp");
    // Linked, not copied: the server reads the installed files, while what differs for this server
    // is written into the root itself.
    for (const char* item : {"firebird.msg", "intl", "lib", "plugins", "UDF", "plugins.conf"})
        fs::create_symlink(fs::path(kInstalled) / item, fs::path(root_) / item);
    // Opening the stream is what creates the file; it stays empty.
    std::ofstream(root_ + "/databases.conf").flush();
    port_ = FreePort();
    {
        // The block closes the file, and so writes it out, before any program is started on this
        // root.
        std::ofstream conf(root_ + "/firebird.conf");
        // The port is the one Accepts polls below, and the Srp settings match the plugin under
        // which the script creates SYSDBA.
        conf << "RemoteServicePort = " << port_ << "\nRemoteBindAddress = 127.0.0.1\n"
             << "SecurityDatabase = " << root_ << "/security3.fdb\nServerMode = Super\n"
             << "AuthServer = Srp\nAuthClient = Srp\nUserManager = Srp\n";
    }
    {
        std::ofstream script(root_ + "/security.sql");
        script << "CREATE DATABASE '" << root_ << "/security3.fdb';\nCREATE USER SYSDBA PASSWORD '"
               << Password() << "' USING PLUGIN Srp;\nCOMMIT;\n";
    }
    const std::string made = "cd '" + root_ + "' && " + RootEnv(root_) + "isql-fb -q -i '" + root_ +
                             "/security.sql' > '" + root_ + "/security.log' 2>&1";
    // A zero exit status is not enough; the database file must be there too.
    if (std::system(made.c_str()) != 0 || !fs::exists(root_ + "/security3.fdb"))
        throw std::runtime_error("the server's security database was not made");
    // The child reopens stdout: whatever the test printed and the buffer still
    // holds would be written a second time from the child's copy.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("no process for the server");
    // The child ends in execl or, if that fails, in _exit, which skips the exit handlers and
    // stream flushing inherited from the test program.
    if (pid_ == 0) {
        ::setenv("FIREBIRD", root_.c_str(), 1);
        ::setenv("FIREBIRD_LOCK", (root_ + "/lock").c_str(), 1);
        ::setenv("FIREBIRD_TMP", (root_ + "/tmp").c_str(), 1);
        std::freopen((root_ + "/server.log").c_str(), "w", stdout);
        // Opened for appending because a second "w" would truncate the log again.
        std::freopen((root_ + "/server.log").c_str(), "a", stderr);
        ::execl(kServer, kServer, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Up to 200 rounds with a 50 ms pause, so about 10 seconds before giving up.
    for (int i = 0; i < 200 && !Accepts(port_); ++i) {
        int status;
        // With WNOHANG the pid comes back only once the child has ended, which includes a failed
        // execl. This reports an early end at once instead of after the full wait.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the server ended at its start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Asked again because the loop ends both on success and when its rounds run out.
    if (!Accepts(port_)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the server does not accept connections");
    }
}

FbServerProcess::~FbServerProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        // Gives the server about 5 seconds (100 pauses of 50 ms) to end by itself. The waitpid
        // that sees it end also reaps it.
        for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Returns 0 only while the child still runs. If the loop has already reaped it, the call
        // gives -1 and no signal goes to a pid that may belong to another process.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    // The error_code form keeps a failed removal from throwing out of the destructor. remove_all
    // deletes the symlinks themselves and does not follow them, so the installed files stay.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

} // namespace tabwell::test
