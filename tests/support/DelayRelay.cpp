/*
 * Relays TCP connections on the loopback and holds back what it reads until a due time. An
 * acceptor thread pairs each client with a new server connection and starts two pump threads for
 * it; each pump reads one direction and runs a writer thread, so a live link uses four threads.
 * Reader and writer share a queue of timed chunks, in which an empty chunk means the end of the
 * stream. The lists of links and pumps are guarded by mu_, and the record of who spoke last by the
 * link's turnMu.
 */
#include "support/DelayRelay.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tabwell::test {

using Clock = std::chrono::steady_clock;

// One client's connection and its server side. Each direction has a reader
// (pump) that stamps what it reads and a writer that sends it on once due.
struct DelayRelay::Link {
    // The link owns both descriptors and closes them when its last shared_ptr goes. links_ keeps
    // one until the relay is destroyed, so a descriptor number is not reused while a pump or the
    // destructor may still use it.
    int client = -1, server = -1;
    // Who spoke last: a client's bytes after the server's start a new turn.
    std::mutex turnMu;
    // Starts as true so that the first bytes of a client count as a turn.
    bool serverSpokeLast = true;
    struct Chunk {
        Clock::time_point due;
        std::string bytes; // empty: the sender closed its side
    };
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Chunk> chunks;
    } toServer, toClient;
    ~Link() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

namespace {

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Turns off Nagle's algorithm, which could hold back small writes and add waiting on top of the
// set delay.
void NoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

} // namespace

DelayRelay::DelayRelay(int serverPort, std::chrono::microseconds delay)
    : serverPort_(serverPort), delay_(delay) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("relay: no socket");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel choose; getsockname below reads back which port it took.
    sockaddr_in a = Loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        throw std::runtime_error(std::string("relay: cannot listen: ") + std::strerror(errno));
    }
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses listenFd_ from its first step.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
    // The flag is set before the acceptor is woken, so its loop ends. Once it is joined, no link
    // or pump can be added, which is why pumps_ is walked below without the lock.
    closing_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard<std::mutex> l(mu_);
        for (auto& link : links_) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->server, SHUT_RDWR);
            for (auto* q : {&link->toServer, &link->toClient}) {
                std::lock_guard<std::mutex> ql(q->mu);
                // The shutdowns wake readers blocked in recv; this empty chunk wakes a writer
                // waiting on its queue. It goes in at the back, so chunks already queued are still
                // taken first, each at its due time.
                q->chunks.push_back({Clock::now(), {}});
                q->cv.notify_all();
            }
        }
    }
    for (auto& t : pumps_)
        t.join();
}

void DelayRelay::ResetCounts() {
    turns_ = 0;
    clientBytes_ = 0;
    std::lock_guard<std::mutex> l(mu_);
    for (auto& link : links_) {
        std::lock_guard<std::mutex> tl(link->turnMu);
        // The next client bytes then open a new turn even if the client was also the last to speak
        // before the reset.
        link->serverSpokeLast = true;
    }
}

void DelayRelay::acceptLoop() {
    while (!closing_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 200 ms limit makes the loop look at closing_ again even when no client comes.
        if (::poll(&p, 1, 200) <= 0) continue;
        int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Until it is put in links_, this is the only reference, so leaving the round early closes
        // both sockets through ~Link.
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(serverPort_);
        if (link->server < 0 || ::connect(link->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            continue; // the client sees its connection closed
        NoDelay(client);
        NoDelay(link->server);
        std::lock_guard<std::mutex> l(mu_);
        links_.push_back(link);
        pumps_.emplace_back([this, link] { pump(link, true); });
        pumps_.emplace_back([this, link] { pump(link, false); });
    }
}

// Reads one direction and hands each read to a writer thread of its own,
// which sends it once its delay has passed: reads never wait for the delay,
// so bytes read together arrive together, and in order.
void DelayRelay::pump(const std::shared_ptr<Link>& link, bool fromClient) {
    int from = fromClient ? link->client : link->server;
    int to = fromClient ? link->server : link->client;
    Link::Queue& q = fromClient ? link->toServer : link->toClient;
    // The writer may hold q by reference because pump keeps the link and joins the writer before
    // it returns.
    std::thread writer([&q, to] {
        for (;;) {
            Link::Chunk c;
            {
                std::unique_lock<std::mutex> l(q.mu);
                q.cv.wait(l, [&] { return !q.chunks.empty(); });
                c = std::move(q.chunks.front());
                q.chunks.pop_front();
            }
            // Slept without the lock, so the reader can go on queueing meanwhile.
            std::this_thread::sleep_until(c.due);
            if (c.bytes.empty() || !SendAll(to, c.bytes)) {
                ::shutdown(to, SHUT_WR);
                return;
            }
        }
    });
    std::string buf(64 * 1024, '\0');
    for (;;) {
        ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // The due time counts from the read, so delays overlap: with a delay of 5 ms, reads at 0
        // and 2 ms go out at 5 and 7 ms, not 5 and 10. An error is passed on like a close, as an
        // empty chunk.
        Link::Chunk c{Clock::now() + delay_, n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string()};
        if (n > 0) {
            std::lock_guard<std::mutex> tl(link->turnMu);
            if (fromClient) {
                clientBytes_ += n;
                // For the reads client, client, server, client this counts 2 turns: the second
                // read follows the client's own bytes and adds none.
                if (link->serverSpokeLast) ++turns_;
            }
            link->serverSpokeLast = !fromClient;
        }
        {
            std::lock_guard<std::mutex> l(q.mu);
            q.chunks.push_back(std::move(c));
            q.cv.notify_all();
        }
        // Left only after the empty chunk is queued; without it the writer would wait forever and
        // the join below would hang.
        if (n <= 0) break;
    }
    writer.join();
}

} // namespace tabwell::test
