#pragma once
// A Firebird server of a test's own: the installed server program run with a
// root folder of its own (configuration, security database with a known
// SYSDBA password, lock and temporary folders), listening on a free port of
// 127.0.0.1. It serves database files the test made; it is stopped by its
// process id when the object goes.
#include <string>
#include <sys/types.h>

namespace tabwell::test {

class FbServerProcess {
public:
    /// Starts the server and waits until it accepts connections; throws
    /// std::runtime_error when it cannot (the reason in the text).
    FbServerProcess();
    ~FbServerProcess();
    FbServerProcess(const FbServerProcess&) = delete;
    FbServerProcess& operator=(const FbServerProcess&) = delete;

    int Port() const { return port_; }
    /// The SYSDBA password of this server's security database.
    static const char* Password() { return "Tw_link1"; }
    /// Whether the installed server program is there to be started.
    static bool Installed();

private:
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace tabwell::test
