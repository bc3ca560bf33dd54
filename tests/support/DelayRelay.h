#pragma once
// A shop's slow link on the loopback: a TCP relay that listens on
// 127.0.0.1, connects each client to a server port on 127.0.0.1 and copies
// the bytes of each direction after a set delay, in the order they came.
// It also counts the conversation's turns, which is what a link's latency
// is paid for (see RoundTrips).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tabwell::test {

class DelayRelay {
public:
    /// Listens on an ephemeral port of 127.0.0.1 and relays to 127.0.0.1:`serverPort`,
    /// each direction delayed by `delay`. Throws std::runtime_error when it cannot listen.
    DelayRelay(int serverPort, std::chrono::microseconds delay);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    /// The port clients connect to ("127.0.0.1/PORT:/path/db.fdb" for Firebird).
    int Port() const { return port_; }

    /// The round trips so far, over every connection: a round trip is a
    /// turn of the conversation, counted when a client sends bytes after
    /// the server has answered (or for the first time). The client then
    /// waits for the answer: a request sent without waiting, followed by
    /// another, is one turn, and an answer in many packets is one answer.
    /// So it counts the latencies a link makes the client wait for,
    /// whatever the packets' sizes and the client's deferred messages.
    long RoundTrips() const { return turns_.load(); }
    /// Bytes the clients sent.
    long long ClientBytes() const { return clientBytes_.load(); }
    void ResetCounts();

private:
    struct Link;
    void acceptLoop();
    void pump(const std::shared_ptr<Link>& link, bool fromClient);

    int listenFd_ = -1;
    int port_ = 0;
    int serverPort_;
    std::chrono::microseconds delay_;
    std::atomic<bool> closing_{false};
    std::atomic<long> turns_{0};
    std::atomic<long long> clientBytes_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
    std::vector<std::shared_ptr<Link>> links_;
};

} // namespace tabwell::test
